// Statements of the data layer: every value bound, every identifier a constant of the
// entity records. Include only from the data layer's .cpp files (brings SQLiteCpp in).
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kt_app_lib/db/connection.hpp"
#include "kt_entity/active.hpp"
#include "kt_entity/row.hpp"

namespace kt_app_lib::db::sql {

using kt_entity::DbErr;

// A list of ids bound as one JSON array and used as `IN (SELECT value FROM json_each(?))`,
// so a list of any length is a single bound value.
struct IdList {
  std::span<const std::int32_t> ids;
};

inline void bind_one(SQLite::Statement& s, int index, const IdList& list) {
  std::string text = "[";
  for (std::size_t i = 0; i < list.ids.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(list.ids[i]);
  }
  text += ']';
  s.bind(index, text);
}
inline void bind_one(SQLite::Statement& s, int index, std::nullptr_t) { s.bind(index); }
template <class T>
void bind_one(SQLite::Statement& s, int index, const T& value) {
  kt_entity::row::bind(s, index, value);
}

template <class... A>
void bind_all(SQLite::Statement& s, const A&... args) {
  int index = 0;
  (bind_one(s, ++index, args), ...);
}

inline std::string quote(std::string_view id) {
  std::string out = "\"";
  out += id;
  out += '"';
  return out;
}

// Every row the query yields, read as M.
template <kit::Described M, class... A>
std::expected<std::vector<M>, DbErr> query_all(Connection& conn, const std::string& text, const A&... args) {
  try {
    auto use = conn.statement(text);
    SQLite::Statement& s = *use;
    bind_all(s, args...);
    std::vector<M> rows;
    while (s.executeStep()) {
      auto row = kt_entity::row::read<M>(s);
      if (!row) return std::unexpected(std::move(row.error()));
      rows.push_back(std::move(*row));
    }
    return rows;
  } catch (const std::exception& e) {
    return std::unexpected(DbErr::query(e.what()));
  }
}

// The first row the query yields, or none.
template <kit::Described M, class... A>
std::expected<std::optional<M>, DbErr> query_one(Connection& conn, const std::string& text, const A&... args) {
  try {
    auto use = conn.statement(text);
    SQLite::Statement& s = *use;
    bind_all(s, args...);
    if (!s.executeStep()) return std::optional<M>{};
    auto row = kt_entity::row::read<M>(s);
    if (!row) return std::unexpected(std::move(row.error()));
    return std::optional<M>(std::move(*row));
  } catch (const std::exception& e) {
    return std::unexpected(DbErr::query(e.what()));
  }
}

// The first column of the first row as a 64-bit integer.
template <class... A>
std::expected<std::int64_t, DbErr> query_scalar(Connection& conn, const std::string& text, const A&... args) {
  try {
    auto use = conn.statement(text);
    SQLite::Statement& s = *use;
    bind_all(s, args...);
    if (!s.executeStep()) return std::unexpected(DbErr::query("no row"));
    const auto c = s.getColumn(0);
    if (c.getType() != SQLITE_INTEGER) return std::unexpected(DbErr::type("expected an integer count"));
    return c.getInt64();
  } catch (const std::exception& e) {
    return std::unexpected(DbErr::query(e.what()));
  }
}

// A statement that writes; the number of rows it changed.
template <class... A>
std::expected<std::int64_t, DbErr> execute(Connection& conn, const std::string& text, const A&... args) {
  try {
    auto use = conn.statement(text);
    SQLite::Statement& s = *use;
    bind_all(s, args...);
    s.exec();
    return static_cast<std::int64_t>(conn.raw().getChanges());
  } catch (const std::exception& e) {
    return std::unexpected(DbErr::exec(e.what()));
  }
}


// INSERT of every slot that is not unset; the stored row, or none when `or_ignore` and
// the row's key exists already (ON CONFLICT DO NOTHING).
template <kit::Described M>
std::expected<std::optional<M>, DbErr> insert_returning(Connection& conn, std::string_view table,
                                                        const kt_entity::ActiveModel<M>& am, bool or_ignore) {
  std::string columns;
  std::string marks;
  kit::for_each_field<M>([&](const auto& f, auto index) {
    if (am.slot_at(index) == kt_entity::Slot::Unset) return;
    if (!columns.empty()) {
      columns += ", ";
      marks += ", ";
    }
    columns += quote(f.name);
    marks += '?';
  });
  std::string text = "INSERT INTO " + quote(table) +
                     (columns.empty() ? std::string(" DEFAULT VALUES") : " (" + columns + ") VALUES (" + marks + ")") +
                     (or_ignore ? " ON CONFLICT DO NOTHING" : "") + " RETURNING *";
  try {
    auto use = conn.statement(text);
    SQLite::Statement& s = *use;
    int bound = 0;
    kit::for_each_field<M>([&](const auto& f, auto index) {
      if (am.slot_at(index) == kt_entity::Slot::Unset) return;
      kt_entity::row::bind(s, ++bound, f.get(am.values()));
    });
    if (!s.executeStep()) return std::optional<M>{};
    auto row = kt_entity::row::read<M>(s);
    if (!row) return std::unexpected(std::move(row.error()));
    return std::optional<M>(std::move(*row));
  } catch (const std::exception& e) {
    return std::unexpected(DbErr::exec(e.what()));
  }
}

template <kit::Described M>
std::expected<M, DbErr> insert(Connection& conn, std::string_view table, const kt_entity::ActiveModel<M>& am) {
  auto row = insert_returning(conn, table, am, false);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(DbErr::exec("the insert returned no row"));
  return std::move(**row);
}

// UPDATE of the set slots of the row whose key is in the `id` slot; the stored row.
template <kit::Described M>
std::expected<M, DbErr> update(Connection& conn, std::string_view table, const kt_entity::ActiveModel<M>& am) {
  std::string sets;
  kit::for_each_field<M>([&](const auto& f, auto index) {
    if (am.slot_at(index) != kt_entity::Slot::Set || f.name == "id") return;
    if (!sets.empty()) sets += ", ";
    sets += quote(f.name) + " = ?";
  });
  const std::int32_t id = am.values().id;
  if (sets.empty()) {
    auto row = query_one<M>(conn, "SELECT * FROM " + quote(table) + " WHERE \"id\" = ?", id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(DbErr::not_updated());
    return std::move(**row);
  }
  std::string text = "UPDATE " + quote(table) + " SET " + sets + " WHERE \"id\" = ? RETURNING *";
  try {
    auto use = conn.statement(text);
    SQLite::Statement& s = *use;
    int bound = 0;
    kit::for_each_field<M>([&](const auto& f, auto index) {
      if (am.slot_at(index) != kt_entity::Slot::Set || f.name == "id") return;
      kt_entity::row::bind(s, ++bound, f.get(am.values()));
    });
    s.bind(++bound, id);
    if (!s.executeStep()) return std::unexpected(DbErr::not_updated());
    return kt_entity::row::read<M>(s);
  } catch (const std::exception& e) {
    return std::unexpected(DbErr::exec(e.what()));
  }
}

}  // namespace kt_app_lib::db::sql
