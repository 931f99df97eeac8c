// Paging of the list routes: the query a list reads from its URL, the parsed paging a
// list query runs with, and the block a list reply carries beside its rows.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kit/error.hpp"
#include "kit/record.hpp"
#include "kit/value.hpp"
#include "kt_app_lib/web/query.hpp"

namespace kt_app_lib::web::pagination {

struct PaginationRequestQuery {
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> per_page;
  std::optional<std::string> sort_key;
  std::optional<std::uint32_t> sort_order;  // 0 ascending, anything else descending
  std::optional<std::uint32_t> aged;        // the system log only: 1 asks for the aged events

  friend bool operator==(const PaginationRequestQuery&, const PaginationRequestQuery&) = default;
  static constexpr auto kit_record() {
    return kit::record("PaginationRequestQuery", kit::field("page", &PaginationRequestQuery::page),
                       kit::field("per_page", &PaginationRequestQuery::per_page),
                       kit::field("sort_key", &PaginationRequestQuery::sort_key),
                       kit::field("sort_order", &PaginationRequestQuery::sort_order),
                       kit::field("aged", &PaginationRequestQuery::aged));
  }
};

// A query string that cannot be read (web/query.hpp).
using QueryError = query::QueryError;

// Reads form-urlencoded pairs ('+' is a space, %XX a byte): unknown keys are skipped, a
// repeated key is "duplicate field `k`", numbers are plain decimal digits
// ("invalid digit found in string", "cannot parse integer from empty string",
// "number too large to fit in target type", "invalid value: integer `n`, expected u32").
std::expected<PaginationRequestQuery, QueryError> read_query(std::string_view query);

enum class Order : std::uint8_t { Asc, Desc };

// The paging of one list after its rules were applied; C names the sort column.
template <class C>
struct PaginationParams {
  Order order = Order::Desc;
  std::uint32_t page = 1;       // at least 1
  std::uint32_t per_page = 20;  // 10..100
  C column{};

  // Rows to skip; 64-bit, so the largest page number cannot wrap.
  std::int64_t offset() const {
    return (static_cast<std::int64_t>(page) - 1) * static_cast<std::int64_t>(per_page);
  }
};

// The list rules shared by every list: page at least 1, per_page 20 or clamped to
// 10..100, ascending only for sort_order 0. `column` has already been chosen.
template <class C>
PaginationParams<C> params(const PaginationRequestQuery& q, C column) {
  PaginationParams<C> p;
  p.page = q.page && *q.page > 1 ? *q.page : 1;
  p.per_page = !q.per_page ? 20 : *q.per_page < 10 ? 10 : *q.per_page > 100 ? 100 : *q.per_page;
  p.order = q.sort_order && *q.sort_order == 0 ? Order::Asc : Order::Desc;
  p.column = column;
  return p;
}

struct PaginationResponsePayload {
  std::optional<std::string> next_url;
  std::optional<std::string> prev_url;
  std::optional<std::uint64_t> next_page;
  std::optional<std::uint64_t> prev_page;
  std::uint32_t page = 1;
  std::uint32_t per_page = 20;
  std::optional<std::string> sort_key;
  std::uint32_t sort_order = 1;
  std::int32_t total_records = 0;
  std::int32_t total_pages = 0;

  template <class C>
  static PaginationResponsePayload from_params(const PaginationParams<C>& p, std::optional<std::string> sort_key,
                                               std::int32_t total_records, std::int32_t total_pages) {
    PaginationResponsePayload b;
    b.next_page = static_cast<std::uint64_t>(p.page) + 1;
    b.prev_page = static_cast<std::uint64_t>(p.page) - 1;
    b.page = p.page;
    b.per_page = p.per_page;
    b.sort_key = std::move(sort_key);
    b.sort_order = p.order == Order::Desc ? 1 : 0;
    b.total_records = total_records;
    b.total_pages = total_pages;
    return b;
  }

  friend bool operator==(const PaginationResponsePayload&, const PaginationResponsePayload&) = default;
  static constexpr auto kit_record() {
    using P = PaginationResponsePayload;
    return kit::record("PaginationResponsePayload", kit::field("next_url", &P::next_url),
                       kit::field("prev_url", &P::prev_url), kit::field("next_page", &P::next_page),
                       kit::field("prev_page", &P::prev_page), kit::field("page", &P::page),
                       kit::field("per_page", &P::per_page), kit::field("sort_key", &P::sort_key),
                       kit::field("sort_order", &P::sort_order), kit::field("total_records", &P::total_records),
                       kit::field("total_pages", &P::total_pages));
  }
};

// A list reply payload: the list under `key`, then the block's ten keys at the same level.
kit::Value paged(std::string_view key, kit::Value list, const PaginationResponsePayload& block);

}  // namespace kt_app_lib::web::pagination

namespace kt_app_lib::web::prelude {

// A boolean that may come as true/false or as the number 0 or 1. Anything else fails:
// 2..255 with "invalid value: integer `n`, expected zero or one", other values with
// "data did not match any variant of untagged enum BoolOrInt".
struct BoolFromInt {
  bool value = false;
  friend bool operator==(BoolFromInt, BoolFromInt) = default;
};
// The same, but every value that would fail reads as absent; it never fails.
struct OptionalBoolFromInt {
  std::optional<bool> value;
  friend bool operator==(const OptionalBoolFromInt&, const OptionalBoolFromInt&) = default;
};

std::expected<bool, kit::Error> bool_from_int(const kit::Value& v);
std::optional<bool> optional_bool_from_int(const kit::Value& v);

}  // namespace kt_app_lib::web::prelude

#include "kit/serde.hpp"

template <>
struct kit::Codec<kt_app_lib::web::prelude::BoolFromInt> {
  static kit::Status read(const kit::Value& v, kt_app_lib::web::prelude::BoolFromInt& out) {
    auto b = kt_app_lib::web::prelude::bool_from_int(v);
    if (!b) return std::unexpected(std::move(b.error()));
    out.value = *b;
    return {};
  }
  static kit::Value write(kt_app_lib::web::prelude::BoolFromInt b) { return kit::Value(b.value); }
  static void debug(std::string& out, kt_app_lib::web::prelude::BoolFromInt b) { out += b.value ? "true" : "false"; }
};
template <>
struct kit::Codec<kt_app_lib::web::prelude::OptionalBoolFromInt> {
  static kit::Status read(const kit::Value& v, kt_app_lib::web::prelude::OptionalBoolFromInt& out) {
    out.value = kt_app_lib::web::prelude::optional_bool_from_int(v);
    return {};
  }
  static kit::Value write(const kt_app_lib::web::prelude::OptionalBoolFromInt& b) {
    return b.value ? kit::Value(*b.value) : kit::Value();
  }
  static void debug(std::string& out, const kt_app_lib::web::prelude::OptionalBoolFromInt& b) {
    kit::debug_to(out, b.value);
  }
};
