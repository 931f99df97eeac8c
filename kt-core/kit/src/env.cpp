/*
 * Loads KEY=value entries from the nearest .env file into the process environment. The search
 * starts in the given or current directory and climbs through its parents; the first regular file
 * found ends it. Each line is trimmed, split and checked by parse_line() before it is set, and
 * variables that already exist keep their values.
 */
#include "kit/env.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

namespace kit::env {
namespace {

bool valid_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// One "KEY=value" line; returns false for a line that is not an entry.
bool parse_line(std::string_view line, std::string& key, std::string& value) {
  line = trim(line);
  if (line.starts_with("export ")) line = trim(line.substr(7));
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  key = std::string(trim(line.substr(0, eq)));
  if (!valid_key(key)) return false;
  std::string_view v = trim(line.substr(eq + 1));
  // A quoted value ends at its closing quote and the rest of the line is dropped; inside the
  // quotes, spaces and # are kept.
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
    const char q = v.front();
    const auto end = v.find(q, 1);
    if (end == std::string_view::npos) return false;
    value = std::string(v.substr(1, end - 1));
    if (q == '"') {  // \n and \" inside double quotes
      std::string out;
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
          const char n = value[++i];
          out += n == 'n' ? '\n' : n;
        } else {
          out += value[i];
        }
      }
      value = std::move(out);
    }
    return true;
  }
  // The space is required, so a#b stays whole while "a #b" gives a.
  if (const auto hash = v.find(" #"); hash != std::string_view::npos) v = trim(v.substr(0, hash));
  value = std::string(v);
  return true;
}

}  // namespace

std::optional<std::filesystem::path> load_dotenv(const std::filesystem::path& start) {
  std::error_code ec;
  for (std::filesystem::path dir = start;; dir = dir.parent_path()) {
    const auto candidate = dir / ".env";
    if (std::filesystem::is_regular_file(candidate, ec)) {
      std::ifstream in(candidate);
      // A file that is found but cannot be opened ends the search too; no parent is tried.
      if (!in) return std::nullopt;
      std::string line, key, value;
      while (std::getline(in, line)) {
        const auto t = trim(line);
        // Skipped before parse_line(), which would report them as bad entries and so end the
        // loading.
        if (t.empty() || t.front() == '#') continue;
        // Entries set before this line stay set, and the path is still returned.
        if (!parse_line(t, key, value)) break;  // a bad entry stops the loading
        ::setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
      }
      return candidate;
    }
    // The root is its own parent, which ends an absolute path; a relative one ends when no parent
    // is left.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
  }
}

std::optional<std::filesystem::path> load_dotenv() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return load_dotenv(cwd);
}

}  // namespace kit::env
