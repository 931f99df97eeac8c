// Reading records from result rows and binding record values to statements: one generic
// codec over the records' field lists, so a column is named only where its record
// declares it. Columns are looked up by name; a missing column, a NULL in a required
// field, an integer out of the field's range or stored text that does not parse is a
// decoding error (DbErr::Type), and no partial record is produced.
//
// Stored forms: booleans 0 and 1, date-times RFC 3339 text ending in "+00:00" (the
// fraction only when not zero), JSON documents their compact text.
//
// Include only from .cpp files: it brings SQLiteCpp in.
#pragma once

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "kit/serde.hpp"
#include "kt_entity/active.hpp"
#include "kt_entity/db_err.hpp"
#include "kt_entity/types.hpp"

namespace kt_entity::row {

// ---- one value ------------------------------------------------------------------------

template <class T>
struct ColumnCodec;

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct ColumnCodec<T> {
  static std::expected<T, std::string> read(const SQLite::Column& c) {
    if (c.getType() != SQLITE_INTEGER) return std::unexpected(std::string("expected an integer"));
    const std::int64_t n = c.getInt64();
    if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (std::is_unsigned_v<T> ? static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()
                               : n > static_cast<std::int64_t>(std::numeric_limits<T>::max())))
      return std::unexpected("integer " + std::to_string(n) + " out of range");
    return static_cast<T>(n);
  }
  static void bind(SQLite::Statement& s, int i, T v) { s.bind(i, static_cast<std::int64_t>(v)); }
};

template <>
struct ColumnCodec<bool> {
  static std::expected<bool, std::string> read(const SQLite::Column& c) {
    if (c.getType() != SQLITE_INTEGER) return std::unexpected(std::string("expected a boolean integer"));
    return c.getInt64() != 0;
  }
  static void bind(SQLite::Statement& s, int i, bool v) { s.bind(i, v ? 1 : 0); }
};

template <>
struct ColumnCodec<std::string> {
  static std::expected<std::string, std::string> read(const SQLite::Column& c) {
    if (c.getType() != SQLITE_TEXT) return std::unexpected(std::string("expected text"));
    return std::string(static_cast<const char*>(c.getBlob()), static_cast<std::size_t>(c.getBytes()));
  }
  static void bind(SQLite::Statement& s, int i, const std::string& v) { s.bind(i, v); }
};

template <>
struct ColumnCodec<DateTime> {
  static std::expected<DateTime, std::string> read(const SQLite::Column& c) {
    auto text = ColumnCodec<std::string>::read(c);
    if (!text) return std::unexpected(std::move(text.error()));
    return kit::time::parse_rfc3339(*text);
  }
  static void bind(SQLite::Statement& s, int i, const DateTime& v) {
    s.bind(i, kit::time::format_rfc3339_auto(v, kit::time::Offset::PlusZero));
  }
};

template <>
struct ColumnCodec<Json> {
  static std::expected<Json, std::string> read(const SQLite::Column& c) {
    auto text = ColumnCodec<std::string>::read(c);
    if (!text) return std::unexpected(std::move(text.error()));
    auto v = kit::parse_json(*text);
    if (!v) return std::unexpected(v.error().message);
    v->normalize();
    return std::move(*v);
  }
  static void bind(SQLite::Statement& s, int i, const Json& v) { s.bind(i, v.dump()); }
};

template <class T>
struct ColumnCodec<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> read(const SQLite::Column& c) {
    if (c.isNull()) return std::optional<T>{};
    auto v = ColumnCodec<T>::read(c);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }
  static void bind(SQLite::Statement& s, int i, const std::optional<T>& v) {
    if (v) ColumnCodec<T>::bind(s, i, *v);
    else s.bind(i);
  }
};

template <class T>
void bind(SQLite::Statement& s, int index, const T& value) {
  ColumnCodec<T>::bind(s, index, value);
}

// ---- records --------------------------------------------------------------------------

// The record from the current row of `s`, each field from the column of its name.
template <kit::Described M>
std::expected<M, DbErr> read(const SQLite::Statement& s) {
  M out{};
  std::optional<DbErr> error;
  kit::all_fields<M>([&](const auto& f, auto) {
    const std::string name(f.name);
    int index = -1;
    for (int i = 0; i < s.getColumnCount(); ++i)
      if (name == s.getColumnName(i)) index = i;
    if (index < 0) {
      error = DbErr::type("no column found for name: " + name);
      return false;
    }
    using T = typename std::remove_cvref_t<decltype(f)>::value_type;
    auto v = ColumnCodec<T>::read(s.getColumn(index));
    if (!v) {
      error = DbErr::type("column " + name + ": " + v.error());
      return false;
    }
    f.get(out) = std::move(*v);
    return true;
  });
  if (error) return std::unexpected(std::move(*error));
  return out;
}

// The field names of a record, quoted and comma-separated: the select list of a query
// that reads it ("id", "name", ...), with a table prefix when given.
template <kit::Described M>
std::string select_list(std::string_view table = {}) {
  std::string out;
  kit::for_each_field<M>([&](const auto& f, auto index) {
    if (index) out += ", ";
    if (!table.empty()) {
      out += '"';
      out += table;
      out += "\".";
    }
    out += '"';
    out += f.name;
    out += '"';
  });
  return out;
}

}  // namespace kt_entity::row
