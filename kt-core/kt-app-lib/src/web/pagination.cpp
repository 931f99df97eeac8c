#include "kt_app_lib/web/pagination.hpp"

#include <array>

#include "common/text/utf8.hpp"
#include "kit/serde.hpp"

namespace kt_app_lib::web::pagination {
namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' is a space and %XX a byte; a '%' not followed by two hex digits stays as it is.
// Bytes that are not UTF-8 become replacement characters.
std::string decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 &&
               hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return common::text::utf8_lossy(out);
}

std::expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::uint64_t n = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) overflow = true;
    else n = n * 10 + d;
  }
  if (overflow) return std::unexpected(std::string("number too large to fit in target type"));
  if (n > UINT32_MAX) return std::unexpected(kit::invalid_value_unsigned(n, "u32").message);
  return static_cast<std::uint32_t>(n);
}

}  // namespace

std::expected<PaginationRequestQuery, QueryError> read_query(std::string_view query) {
  PaginationRequestQuery q;
  std::array<bool, 5> seen{};
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string key = decode(pair.substr(0, eq));
    const std::string value = decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));

    std::optional<std::uint32_t>* number = nullptr;
    std::size_t slot = 0;
    if (key == "page") number = &q.page, slot = 0;
    else if (key == "per_page") number = &q.per_page, slot = 1;
    else if (key == "sort_key") slot = 2;
    else if (key == "sort_order") number = &q.sort_order, slot = 3;
    else if (key == "aged") number = &q.aged, slot = 4;
    else continue;

    if (seen[slot]) return std::unexpected(QueryError{kit::duplicate_field(key).message});
    seen[slot] = true;
    if (!number) {
      q.sort_key = value;
      continue;
    }
    auto n = parse_u32(value);
    if (!n) return std::unexpected(QueryError{std::move(n.error())});
    *number = *n;
  }
  return q;
}

kit::Value paged(std::string_view key, kit::Value list, const PaginationResponsePayload& block) {
  kit::Object o;
  o.emplace_back(std::string(key), std::move(list));
  kit::Value members = kit::to_value(block);
  for (auto& member : members.as_object()) o.push_back(std::move(member));
  return kit::Value(std::move(o));
}

}  // namespace kt_app_lib::web::pagination

namespace kt_app_lib::web::prelude {

namespace {
constexpr std::string_view kUntagged = "data did not match any variant of untagged enum BoolOrInt";
}

std::expected<bool, kit::Error> bool_from_int(const kit::Value& v) {
  if (v.is_bool()) return v.as_bool();
  if (v.kind() == kit::Value::Kind::UInt && v.as_uint() <= 255) {
    if (v.as_uint() <= 1) return v.as_uint() == 1;
    return std::unexpected(kit::invalid_value_unsigned(v.as_uint(), "zero or one"));
  }
  return std::unexpected(kit::Error(std::string(kUntagged)));
}

std::optional<bool> optional_bool_from_int(const kit::Value& v) {
  auto b = bool_from_int(v);
  if (!b) return std::nullopt;
  return *b;
}

}  // namespace kt_app_lib::web::prelude
