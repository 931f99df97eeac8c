/*
 * Reads the paging query, flattens a list and its paging block into one JSON object, and accepts
 * flags sent as 0 or 1 in place of a boolean. The optional flag reader turns every failure of the
 * strict one into nullopt.
 */
#include "kt_app_lib/web/pagination.hpp"

#include "kit/serde.hpp"
#include "query_impl.hpp"

namespace kt_app_lib::web::pagination {

std::expected<PaginationRequestQuery, QueryError> read_query(std::string_view query) {
  return query::detail::read<PaginationRequestQuery>(query);
}

kit::Value paged(std::string_view key, kit::Value list, const PaginationResponsePayload& block) {
  kit::Object o;
  o.emplace_back(std::string(key), std::move(list));
  kit::Value members = kit::to_value(block);
  // The members follow the list in the same object, so the paging fields are not nested.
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
    // A number from 2 to 255 gets the zero-or-one error; 256 or a value of another kind gets the
    // untagged one.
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
