#include "kt_app_lib/server/session_check.hpp"

#include "kt_app_lib/db/revoked_session.hpp"
#include "kt_app_lib/db/user.hpp"
#include "kt_app_lib/web/auth.hpp"

namespace kt_app_lib::server::session_check {

std::string_view to_string(Verdict verdict) {
  switch (verdict) {
    case Verdict::Stands:
      return "stands";
    case Verdict::Revoked:
      return "ended by a logout";
    case Verdict::NoAccount:
      return "no such account";
    case Verdict::AccountChanged:
      return "account changed since the login";
    case Verdict::Locked:
      return "account locked";
  }
  return "?";
}

std::expected<Verdict, error::Error> check(db::Connection& conn, const cookie::Sealed& session) {
  auto revoked = db::revoked_session::is_revoked(conn, session.id);
  if (!revoked) return std::unexpected(error::Error(std::move(revoked.error())));
  if (*revoked) return Verdict::Revoked;
  if (!session.state.contains(cookie::kUserKey)) return Verdict::Stands;

  auto user = cookie::user_of(session.state);
  if (!user) return Verdict::NoAccount;
  auto row = db::user::get_user_by_id_from_db(conn, user->id);
  if (!row) return std::unexpected(error::Error(std::move(row.error())));
  if (!*row) return Verdict::NoAccount;
  if (web::auth::User::from(**row) != *user) return Verdict::AccountChanged;
  if ((*row)->locked == true) return Verdict::Locked;
  return Verdict::Stands;
}

Verdicts::Verdicts(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
  entries_.reserve(capacity_);
  order_.reserve(capacity_);
}

std::string Verdicts::key_of(std::string_view id, const cookie::SessionState& state) {
  // The id is base64url: a newline cannot be part of it.
  std::string key(id);
  key += '\n';
  if (auto it = state.find(cookie::kUserKey); it != state.end()) key += it->second;
  return key;
}

std::optional<Verdict> Verdicts::find_key(const std::string& key, std::uint64_t epoch) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.epoch != epoch) return std::nullopt;
  return it->second.verdict;
}

std::optional<Verdict> Verdicts::find(std::string_view id, const cookie::SessionState& state) const {
  return find_key(key_of(id, state), db::auth_epoch());
}

std::expected<Verdict, error::Error> Verdicts::check(db::Connection& conn, const cookie::Sealed& session) {
  // Read before the queries: a write committed after this point moves it past what is
  // kept below, so a verdict read from older rows is never given back.
  const auto epoch = db::auth_epoch();
  auto key = key_of(session.id, session.state);
  if (auto known = find_key(key, epoch)) return *known;
  auto verdict = session_check::check(conn, session);
  if (verdict) keep(std::move(key), epoch, *verdict);
  return verdict;
}

void Verdicts::keep(std::string key, std::uint64_t epoch, Verdict verdict) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    // A later check may finish first: the verdict of the newer epoch stays.
    if (epoch >= it->second.epoch) it->second = Entry{epoch, verdict};
    return;
  }
  if (order_.size() < capacity_) {
    order_.push_back(key);
  } else {
    entries_.erase(order_[next_]);
    order_[next_] = key;
  }
  next_ = (next_ + 1) % capacity_;
  entries_.emplace(std::move(key), Entry{epoch, verdict});
}

std::size_t Verdicts::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace kt_app_lib::server::session_check
