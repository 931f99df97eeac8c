// The vocabulary of a user's model routes: the kinds of model named by the `{models}`
// path segment, the batch method, and the batch request, reply and one-shot download
// key. Plain values without state; the path readers are in model_paths.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/record.hpp"
#include "kit/value.hpp"
#include "kt_app_lib/web/pagination.hpp"
#include "kt_util/uuid.hpp"

namespace kt_app_lib::web::users::models {

// The discriminants are fixed (the download store keeps them as one byte).
enum class UserModel : std::uint8_t {
  Info = 0,
  Layouts = 1,
  LogEvents = 2,
  Permissions = 3,
  RecipeLogs = 4,
  Recipes = 5,
  Settings = 6,
  Setups = 7,
};

// The kind whose path word is exactly `text` ("setups"); none otherwise.
std::optional<UserModel> user_model_from_str(std::string_view text);
std::string_view path_word(UserModel m);     // "setups"
std::string_view display_name(UserModel m);  // "Setups", "LogEvents"
std::string_view file_word(UserModel m);      // "setup": the suffix of a downloaded file
std::string_view label(UserModel m);          // "Setup", "Recipe Log": the save messages

enum class ModelMethod : std::uint8_t { Delete, Download };
// Exactly "delete" or "download".
std::optional<ModelMethod> model_method_from_str(std::string_view text);

// The id texts of paths and bodies: a signed 64-bit decimal, one optional sign ("+" or
// "-") then digits only, nothing before or after; none otherwise.
std::optional<std::int64_t> parse_i64(std::string_view text);

// A JSON integer that fits in 64 signed bits, or a string holding one in decimal
// (parse_i64); none for anything else, floats included.
std::optional<std::int64_t> cast_to_i64(const kit::Value& value);

// The one-shot key of a prepared download and the selection it stands for. Only the key
// leaves the server, as the query parameter "uuid".
struct DownloadUsersModelsRequestQuery {
  std::optional<std::vector<std::int32_t>> ids;
  std::optional<std::vector<std::string>> paths;
  std::optional<kt_util::uuid::Uuid> uuid;

  // Copies the selection and draws a fresh key. A key is kept for an hour: a selection
  // of more than kMaxKeyEntries ids, or paths, is refused with the text of why.
  static std::expected<DownloadUsersModelsRequestQuery, std::string> make(
      std::optional<std::vector<std::int32_t>> ids, std::optional<std::vector<std::string>> paths);
};
inline constexpr std::size_t kMaxKeyEntries = 10'000;

// The download route's query: only "uuid" is known; a missing one is none. A broken
// query or a key that is no UUID is the text of the failure.
std::expected<std::optional<kt_util::uuid::Uuid>, std::string> read_download_query(std::string_view query);

struct BatchModifyUsersModelsRequestPayload {
  std::optional<std::string> method;
  std::optional<std::vector<std::int32_t>> ids;
  std::optional<std::vector<std::string>> paths;
  std::optional<prelude::BoolFromInt> all;

  static constexpr auto kit_record() {
    using P = BatchModifyUsersModelsRequestPayload;
    return kit::record("BatchModifyUsersModelsRequestPayload", kit::field("method", &P::method),
                       kit::field("ids", &P::ids), kit::field("paths", &P::paths), kit::field("all", &P::all));
  }
};
std::expected<BatchModifyUsersModelsRequestPayload, kit::Error> read_batch(std::string_view body);

// Every key is always written; absent ones as null.
struct BatchModifyUsersModelsResponsePayload {
  std::optional<bool> deleted;
  std::optional<std::uint64_t> deleted_count;
  std::optional<std::string> refresh_url;
  std::optional<std::string> link;
  std::optional<std::vector<std::int32_t>> ids;
  std::optional<std::vector<std::string>> paths;

  static constexpr auto kit_record() {
    using P = BatchModifyUsersModelsResponsePayload;
    return kit::record("BatchModifyUsersModelsResponsePayload", kit::field("deleted", &P::deleted),
                       kit::field("deleted_count", &P::deleted_count), kit::field("refresh_url", &P::refresh_url),
                       kit::field("link", &P::link), kit::field("ids", &P::ids), kit::field("paths", &P::paths));
  }
};

}  // namespace kt_app_lib::web::users::models
