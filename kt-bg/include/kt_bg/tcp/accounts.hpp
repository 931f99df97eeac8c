// The accounts that recipes act for, as the recipe port asks about them: a recipe speaks
// for its user only while that user's account exists and is not locked. An administrator
// who locks or deletes an account thereby silences every recipe process of it on its
// next message (and within the server's watch period if it sends none).
//
// AccountBook is the port; DatabaseAccountBook reads the accounts table, FakeAccountBook
// (fake_account_book.hpp) is the in-memory book for tests. The lab is no account: its
// runs are bound by their run alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace kt_bg::tcp {

class AccountBook {
 public:
  virtual ~AccountBook() = default;
  // The verdict on account `number` when it is known without reading anything that may
  // block: true when the account exists and is not locked. Safe on an I/O thread.
  virtual std::optional<bool> known(std::uint32_t number) const = 0;
  // Works the verdict out away from the calling thread and hands it to `done`, on a thread
  // of the book's own (or at once, for a book that never blocks). A verdict that cannot
  // be worked out (the database fails) is false: the recipe is refused, not trusted.
  virtual void check(std::uint32_t number, std::function<void(bool)> done) = 0;
};

// The accounts of the database file at `database`, read on a thread of the book's own
// with a connection of its own (opened at the first check, again after a failure). A
// verdict is kept while no account has been written since it was read (the session
// checks' count, kt_app_lib::db::auth_epoch), so a recipe's messages read the database
// only after an account changed. Holds at most kVerdicts accounts' verdicts.
class DatabaseAccountBook final : public AccountBook {
 public:
  static constexpr std::size_t kVerdicts = 256;
  explicit DatabaseAccountBook(std::filesystem::path database);
  ~DatabaseAccountBook() override;
  DatabaseAccountBook(const DatabaseAccountBook&) = delete;
  DatabaseAccountBook& operator=(const DatabaseAccountBook&) = delete;

  std::optional<bool> known(std::uint32_t number) const override;
  void check(std::uint32_t number, std::function<void(bool)> done) override;

 private:
  struct Inner;
  std::unique_ptr<Inner> inner_;
};

}  // namespace kt_bg::tcp
