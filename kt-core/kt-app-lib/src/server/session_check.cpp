#include "kt_app_lib/server/session_check.hpp"

#include "kit/serde.hpp"
#include "kit/time.hpp"
#include "kit/time_serde.hpp"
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
    case Verdict::PasswordChanged:
      return "ended by a password change";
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
  if (auto checked = session.state.find(kPasswordKey); checked != session.state.end()) {
    // Any other date than the one the login read: the password the login checked is no
    // longer the account's, though the reply may have been sealed after the change.
    auto date = kit::from_json<std::optional<kt_entity::DateTime>>(checked->second);
    if (!date || *date != (*row)->password_last_updated) return Verdict::PasswordChanged;
    return Verdict::Stands;
  }
  // A change dated after now (the clock was set back since) cannot be ordered against
  // the session: the session stands rather than every login of the account failing
  // until the clock catches up.
  if (const auto changed = earliest_issue(**row); changed <= kit::time::now_ms() && session.issued_at < changed)
    return Verdict::PasswordChanged;
  return Verdict::Stands;
}

std::int64_t earliest_issue(const kt_entity::user::Model& account) {
  return account.password_last_updated ? account.password_last_updated->to_ms() : 0;
}

void log_in(http::Session& session, const kt_entity::user::Model& account) {
  session.renew(earliest_issue(account));
  session.insert(std::string(cookie::kUserKey), web::auth::User::from(account).to_json());
  session.insert(std::string(kPasswordKey), kit::to_json(account.password_last_updated));
}

void keep_after_password_change(http::Session& session, const kt_entity::user::Model& account) {
  if (const auto& user = session.user(); user && user->id == account.id) log_in(session, account);
}

Verdicts::Verdicts(std::size_t capacity) : kept_(capacity) {}

std::string Verdicts::key_of(std::string_view id, const cookie::SessionState& state) {
  // The id is base64url: a newline cannot be part of it.
  std::string key(id);
  key += '\n';
  if (auto it = state.find(cookie::kUserKey); it != state.end()) key += it->second;
  // JSON texts hold no raw newline.
  key += '\n';
  if (auto it = state.find(kPasswordKey); it != state.end()) key += it->second;
  return key;
}

std::optional<Verdict> Verdicts::find(std::string_view id, const cookie::SessionState& state) const {
  return kept_.find(key_of(id, state), db::auth_epoch());
}

std::expected<Verdict, error::Error> Verdicts::check(db::Connection& conn, const cookie::Sealed& session) {
  // Read before the queries: a write committed after this point moves it past what is
  // kept below, so a verdict read from older rows is never given back.
  const auto epoch = db::auth_epoch();
  auto key = key_of(session.id, session.state);
  if (auto known = kept_.find(key, epoch)) return *known;
  auto verdict = session_check::check(conn, session);
  if (verdict) kept_.keep(std::move(key), epoch, *verdict);
  return verdict;
}

std::size_t Verdicts::size() const { return kept_.size(); }

}  // namespace kt_app_lib::server::session_check
