/*
 * Holds the words for each kind of user model, the number parsing shared by the user routes, and
 * the readers for the download and batch requests. One table serves both directions: a path word
 * is searched for to find a kind, and a kind indexes the table to find its words. Number parsing
 * is strict and reports failure as an empty optional, while the request readers return an error
 * the caller can show.
 */
#include "kt_app_lib/web/users/models.hpp"

#include <array>
#include <charconv>
#include <limits>

#include "../codec_impl.hpp"
#include "../query_impl.hpp"
#include "kit/serde.hpp"

namespace kt_app_lib::web::users::models {

namespace {

struct Names {
  std::string_view path, display, file, label;
};
// The position in the table is the numeric value of the UserModel, in both `names` and
// `user_model_from_str`. Rows must therefore stay in the order of the enumerators, and a new
// enumerator needs its row at the same index.
constexpr std::array<Names, 8> kNames{{
    {"info", "Info", "info", "Info"},
    {"layouts", "Layouts", "layout", "Layout"},
    {"logs", "LogEvents", "log", "Log"},
    {"permissions", "Permissions", "permission", "Permission"},
    {"recipe_logs", "RecipeLogs", "recipe_log", "Recipe Log"},
    {"recipes", "Recipes", "recipe", "Recipe"},
    {"settings", "Settings", "setting", "Setting"},
    {"setups", "Setups", "setup", "Setup"},
}};

// The index is not checked, so `m` must be one of the enumerators that has a row.
const Names& names(UserModel m) { return kNames[static_cast<std::size_t>(m)]; }

// The query of the download route, as its reader sees it.
struct UuidQuery {
  std::optional<std::string> uuid;
  static constexpr auto kit_record() { return kit::record("UuidQuery", kit::field("uuid", &UuidQuery::uuid)); }
};

}  // namespace

std::optional<UserModel> user_model_from_str(std::string_view text) {
  // The match is exact and case-sensitive, and uses the path column: "recipes" is found at index
  // 5, "Recipes" and "recipe" are not found.
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i].path == text) return static_cast<UserModel>(i);
  return std::nullopt;
}

std::string_view path_word(UserModel m) { return names(m).path; }
std::string_view display_name(UserModel m) { return names(m).display; }
std::string_view file_word(UserModel m) { return names(m).file; }
std::string_view label(UserModel m) { return names(m).label; }

std::optional<ModelMethod> model_method_from_str(std::string_view text) {
  if (text == "delete") return ModelMethod::Delete;
  if (text == "download") return ModelMethod::Download;
  return std::nullopt;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  // One sign at most: "+-3" and "-+3" are no numbers (from_chars would take the "-" that
  // follows a "+" it was not shown).
  const bool plus = !text.empty() && text.front() == '+';
  // from_chars does not accept a leading "+", so it is removed: "+7" parses as 7.
  if (plus) text.remove_prefix(1);
  const std::string_view digits = !plus && !text.empty() && text.front() == '-' ? text.substr(1) : text;
  // A sign alone leaves `digits` empty and is refused here, as are spaces and decimal points.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t n = 0;
  // The range starts at `text`, not `digits`, so that a "-" takes part in the conversion. A number
  // too large, such as "9223372036854775808", sets `ec`.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<std::int64_t> cast_to_i64(const kit::Value& value) {
  switch (value.kind()) {
    case kit::Value::Kind::Int:
      return value.as_int();
    case kit::Value::Kind::UInt:
      // An unsigned value above the int64 maximum would turn negative in the cast, so it gives no
      // value.
      if (value.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(value.as_uint());
    case kit::Value::Kind::String:
      return parse_i64(value.as_string());
    default:
      return std::nullopt;
  }
}

std::expected<DownloadUsersModelsRequestQuery, std::string> DownloadUsersModelsRequestQuery::make(
    std::optional<std::vector<std::int32_t>> ids, std::optional<std::vector<std::string>> paths) {
  // The limit applies to each list separately, and a list that is absent passes.
  if ((ids && ids->size() > kMaxKeyEntries) || (paths && paths->size() > kMaxKeyEntries))
    return std::unexpected("a download holds at most " + std::to_string(kMaxKeyEntries) + " ids or paths");
  // Each successful call gets a fresh random UUID.
  return DownloadUsersModelsRequestQuery{std::move(ids), std::move(paths), kt_util::uuid::Uuid::v4()};
}

std::expected<std::optional<kt_util::uuid::Uuid>, std::string> read_download_query(std::string_view query) {
  auto q = query::detail::read<UuidQuery>(query);
  if (!q) return std::unexpected(q.error().cause);
  // A query without `uuid` is a success holding an empty optional; only malformed input is an
  // error.
  if (!q->uuid) return std::optional<kt_util::uuid::Uuid>{};
  auto uuid = kt_util::uuid::Uuid::parse(*q->uuid);
  if (!uuid) return std::unexpected("invalid UUID: " + *q->uuid);
  return std::optional<kt_util::uuid::Uuid>(*uuid);
}

std::expected<BatchModifyUsersModelsRequestPayload, kit::Error> read_batch(std::string_view body) {
  return read_json<BatchModifyUsersModelsRequestPayload>(body);
}

}  // namespace kt_app_lib::web::users::models
