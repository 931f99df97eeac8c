// The one transaction helper of the data layer.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#include "kt_app_lib/db/connection.hpp"

namespace kt_app_lib::db {

enum class Begin : unsigned char {
  Deferred,   // BEGIN: a consistent read of several statements
  Immediate,  // BEGIN IMMEDIATE: takes the write lock first, so a read-then-insert of
              // one caller cannot interleave with another's
};

std::expected<void, DbErr> begin(Connection& conn, Begin mode);
std::expected<void, DbErr> commit(Connection& conn);
void rollback(Connection& conn) noexcept;

// Runs `body` (returning std::expected<T, E>, E constructible from DbErr) inside one
// transaction: committed when it succeeds, rolled back when it fails or the commit does.
template <class F>
std::invoke_result_t<F&> transaction(Connection& conn, Begin mode, F&& body) {
  using R = std::invoke_result_t<F&>;
  using E = typename R::error_type;
  if (auto started = begin(conn, mode); !started) return std::unexpected(E(std::move(started.error())));
  R result = body();
  if (!result) {
    rollback(conn);
    return result;
  }
  if (auto done = commit(conn); !done) {
    rollback(conn);
    return std::unexpected(E(std::move(done.error())));
  }
  return result;
}

}  // namespace kt_app_lib::db
