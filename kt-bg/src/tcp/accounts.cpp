#include "kt_bg/tcp/accounts.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <limits>
#include <string>
#include <utility>

#include "kit/epoch_memory.hpp"
#include "kit/log_repeat.hpp"
#include "kt_app_lib/db/connection.hpp"
#include "kt_app_lib/db/user.hpp"

namespace kt_bg::tcp {

namespace {
constexpr std::string_view kAccountsTarget = "kt_bg::tcp::server";
}  // namespace

struct DatabaseAccountBook::Inner {
  explicit Inner(std::filesystem::path path) : database(std::move(path)) {}

  // On the book's thread only.
  bool verdict(std::uint32_t number) {
    // Read before the query: an account written while it runs moves the count past what
    // is kept, so a verdict read from an older row is never given back.
    const auto epoch = kt_app_lib::db::auth_epoch();
    const auto key = std::to_string(number);
    if (auto kept = verdicts.find(key, epoch)) return *kept;
    if (number > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return false;  // no such id
    if (!conn) {
      auto opened = kt_app_lib::db::Connection::open(database);
      if (!opened) {
        failures.fail("Cannot check the accounts of recipes: {}", opened.error().to_string());
        return false;
      }
      conn.emplace(std::move(*opened));
    }
    auto row = kt_app_lib::db::user::get_user_by_id_from_db(*conn, static_cast<std::int32_t>(number));
    if (!row) {
      failures.fail("Cannot check the accounts of recipes: {}", row.error().to_string());
      conn.reset();  // opened afresh at the next check
      return false;
    }
    failures.clear();
    const bool stands = row->has_value() && (*row)->locked != true;
    verdicts.keep(key, epoch, stands);
    return stands;
  }

  const std::filesystem::path database;
  kit::EpochMemory<bool> verdicts{kVerdicts};
  std::optional<kt_app_lib::db::Connection> conn;  // on the book's thread only
  kit::log::Repeated failures{kAccountsTarget};
  // Last: it is joined first, while everything its jobs use is still there.
  boost::asio::thread_pool thread{1};
};

DatabaseAccountBook::DatabaseAccountBook(std::filesystem::path database)
    : inner_(std::make_unique<Inner>(std::move(database))) {}

// Every job posted has run when join() returns, so no job outlives what it uses.
DatabaseAccountBook::~DatabaseAccountBook() { inner_->thread.join(); }

std::optional<bool> DatabaseAccountBook::known(std::uint32_t number) const {
  return inner_->verdicts.find(std::to_string(number), kt_app_lib::db::auth_epoch());
}

void DatabaseAccountBook::check(std::uint32_t number, std::function<void(bool)> done) {
  boost::asio::post(inner_->thread,
                    [inner = inner_.get(), number, done = std::move(done)] { done(inner->verdict(number)); });
}

}  // namespace kt_bg::tcp
