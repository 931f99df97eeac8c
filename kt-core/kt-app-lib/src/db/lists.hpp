// What the paged lists share. Include only from the data layer's .cpp files.
#pragma once

#include <climits>
#include <string>

#include "kt_app_lib/db/page.hpp"
#include "sql.hpp"

namespace kt_app_lib::db::lists {

// The list rules for a query; without any query, page 1 of 20 in `no_query_order`.
inline Params params(const Query& q, kt_entity::Column column, web::pagination::Order no_query_order) {
  if (!q) {
    Params p;
    p.order = no_query_order;
    p.column = column;
    return p;
  }
  return web::pagination::params(*q, column);
}

// " ORDER BY <column> ASC|DESC LIMIT ? OFFSET ?": the column is one of the entity
// constants, never request text; limit and offset are bound.
inline std::string order_by(const Params& p, std::string_view table = {}) {
  std::string out = " ORDER BY ";
  if (!table.empty()) out += sql::quote(table) + ".";
  out += sql::quote(p.column.name);
  out += p.order == web::pagination::Order::Asc ? " ASC" : " DESC";
  out += " LIMIT ? OFFSET ?";
  return out;
}

// A count statement's `_count`, which must fit a signed 32-bit number.
template <class... A>
std::expected<std::int32_t, DbErr> count(Connection& conn, const std::string& text, const A&... args) {
  auto n = sql::query_scalar(conn, text, args...);
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n > INT32_MAX) return std::unexpected(DbErr::type("_count out of the i32 range"));
  return static_cast<std::int32_t>(*n);
}

}  // namespace kt_app_lib::db::lists
