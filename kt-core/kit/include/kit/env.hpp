// .env loading: KEY=value lines applied to the environment without overriding.
#pragma once

#include <filesystem>
#include <optional>

namespace kit::env {

// Looks for `.env` in `start` and then each parent in turn; the first one found is
// applied in file order. A variable already set is never overridden. A line that
// cannot be parsed stops the loading there (earlier entries stay). Returns the file
// used, if any. Never fails.
std::optional<std::filesystem::path> load_dotenv(const std::filesystem::path& start);
// The same from the current working directory.
std::optional<std::filesystem::path> load_dotenv();

}  // namespace kit::env
