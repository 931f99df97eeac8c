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

}  // namespace kt_app_lib::server::session_check
