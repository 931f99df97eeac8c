/*
 * Turns a Cookie header into an Admission, which pairs an account with a Login that can be asked
 * again later, and judges which page origins may connect. One resolver keeps its sessions in
 * memory; the other opens a sealed cookie and has the database judge it. Either way the Login
 * shares state with its resolver, so a session ended after admission can still be noticed. Callers
 * watch ends() for a change and then call check() on the logins they hold.
 */
#include "kt_ws/access.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include "kit/log.hpp"
#include "kit/time.hpp"
#include "kt_app_lib/db/connection.hpp"
#include "kt_app_lib/server/cookie_session.hpp"
#include "kt_app_lib/server/origin.hpp"
#include "kt_app_lib/server/session_check.hpp"
#include "log_targets.hpp"

namespace kt_ws::access {

// ---- the stand-in ----

struct FakeSessionResolver::Sessions {
  mutable std::mutex mutex;
  struct Open {
    SessionUser user;
    std::optional<std::int64_t> expires_at;
  };
  // The transparent comparator lets find() take a string_view without building a string.
  std::map<std::string, Open, std::less<>> open;  // guarded by mutex
  // Kept outside the mutex, so polling the count never waits for a lookup.
  std::atomic<std::uint64_t> ends{0};

  bool stands(std::string_view token) const {
    std::lock_guard lock(mutex);
    auto it = open.find(token);
    // The expiry itself is already too late: with expires_at 1000, a session stands at 999 and no
    // longer at 1000.
    return it != open.end() && !(it->second.expires_at && kit::time::now_ms() >= *it->second.expires_at);
  }
};

namespace {

// Holds the token rather than a verdict and looks it up at each call, so end() or a repeated add()
// shows at once. Only expires_at() stays as it was at admission.
class FakeLogin final : public Login {
 public:
  FakeLogin(std::shared_ptr<const FakeSessionResolver::Sessions> sessions, std::string token,
            std::optional<std::int64_t> expires_at)
      : sessions_(std::move(sessions)), token_(std::move(token)), expires_at_(expires_at) {}
  std::optional<bool> known() const override { return sessions_->stands(token_); }
  bool check() const override { return sessions_->stands(token_); }
  std::optional<std::int64_t> expires_at() const override { return expires_at_; }

 private:
  std::shared_ptr<const FakeSessionResolver::Sessions> sessions_;
  std::string token_;
  const std::optional<std::int64_t> expires_at_;
};

}  // namespace

FakeSessionResolver::FakeSessionResolver() : sessions_(std::make_shared<Sessions>()) {}

void FakeSessionResolver::add(std::string token, SessionUser user, std::optional<std::int64_t> expires_at) {
  std::lock_guard lock(sessions_->mutex);
  // Adding a token again replaces its user and expiry, also for logins already handed out.
  sessions_->open[std::move(token)] = {user, expires_at};
}

void FakeSessionResolver::end(std::string_view token) {
  {
    std::lock_guard lock(sessions_->mutex);
    if (auto it = sessions_->open.find(token); it != sessions_->open.end()) sessions_->open.erase(it);
  }
  // Counted after the erase, so whoever sees the new count finds the session gone. An unknown
  // token moves the count too, which costs only a needless check.
  sessions_->ends.fetch_add(1, std::memory_order_acq_rel);
}

std::optional<Admission> FakeSessionResolver::admit(std::string_view cookie_header) const {
  const auto token = find_cookie(cookie_header, "sessionid");
  if (!token) return std::nullopt;
  // stands() locks the mutex itself and std::mutex is not recursive, so this call must come before
  // the lock below. The session may end between the two locks, hence the second lookup.
  if (!sessions_->stands(*token)) return std::nullopt;
  std::lock_guard lock(sessions_->mutex);
  auto it = sessions_->open.find(*token);
  if (it == sessions_->open.end()) return std::nullopt;
  return Admission{it->second.user,
                   std::make_shared<FakeLogin>(sessions_, std::string(*token), it->second.expires_at)};
}

std::uint64_t FakeSessionResolver::ends() const { return sessions_->ends.load(std::memory_order_acquire); }

// ---- the cookie session ----

namespace {

namespace check = kt_app_lib::server::session_check;

// A verdict from the database: a failure lets nobody in, and is logged.
std::optional<check::Verdict> read_verdict(kt_app_lib::db::ConnectionPool& db, check::Verdicts& verdicts,
                                           const kt_app_lib::server::cookie::Sealed& session) {
  auto conn = db.acquire();
  if (!conn) {
    kit::log::error(kLog, "Session not checked: {}", kit::debug(conn.error()));
    return std::nullopt;
  }
  auto verdict = verdicts.check(**conn, session);
  if (!verdict) {
    kit::log::error(kLog, "Session not checked: {}", verdict.error().debug());
    return std::nullopt;
  }
  return *verdict;
}

class CookieLogin final : public Login {
 public:
  CookieLogin(std::shared_ptr<kt_app_lib::db::ConnectionPool> db, std::shared_ptr<check::Verdicts> verdicts,
              kt_app_lib::server::cookie::Sealed session)
      : db_(std::move(db)), verdicts_(std::move(verdicts)), session_(std::move(session)) {}

  // The cookie's age is checked as the HTTP server checks it at every request.
  std::optional<bool> known() const override {
    // Comes first so that a remembered verdict cannot outlive the cookie.
    if (kit::time::now_ms() >= session_.expires_at()) return false;
    auto verdict = verdicts_->find(session_.id, session_.state);
    // None means "not remembered", which is different from false: only check() goes on to ask the
    // database.
    if (!verdict) return std::nullopt;
    return *verdict == check::Verdict::Stands;
  }
  bool check() const override {
    // Tests whether there is an answer, not what it is: a known false returns false here without
    // touching the database.
    if (auto k = known()) return *k;
    const auto verdict = read_verdict(*db_, *verdicts_, session_);
    if (verdict && *verdict != check::Verdict::Stands)
      kit::log::info(kLog, "WebSocket session ended: {}", check::to_string(*verdict));
    // An empty verdict compares unequal to Stands, so a failed database read counts as a login
    // that does not stand.
    return verdict == check::Verdict::Stands;
  }
  std::optional<std::int64_t> expires_at() const override { return session_.expires_at(); }

 private:
  std::shared_ptr<kt_app_lib::db::ConnectionPool> db_;
  std::shared_ptr<check::Verdicts> verdicts_;
  const kt_app_lib::server::cookie::Sealed session_;
};

}  // namespace

// The pool and the verdicts are shared pointers because each CookieLogin keeps using them after
// admit() has returned.
CookieSessions::CookieSessions(const std::array<std::uint8_t, 64>& key, std::filesystem::path database)
    : key_(key),
      db_(std::make_shared<kt_app_lib::db::ConnectionPool>(std::move(database), 1)),
      verdicts_(std::make_shared<check::Verdicts>()) {}

std::optional<Admission> CookieSessions::admit(std::string_view cookie_header) const {
  namespace cookie = kt_app_lib::server::cookie;
  const auto value = cookie::find_cookie(cookie_header);
  if (!value) return std::nullopt;
  auto session = cookie::open_sealed(*value, key_);
  if (!session) return std::nullopt;
  auto user = cookie::user_of(session->state);
  // A negative id must stop here: the cast below would turn -1 into 4294967295, a different
  // account.
  if (!user || user->id < 0) return std::nullopt;

  const auto verdict = read_verdict(*db_, *verdicts_, *session);
  if (!verdict) return std::nullopt;
  if (*verdict != check::Verdict::Stands) {
    kit::log::info(kLog, "WebSocket session refused: {}", check::to_string(*verdict));
    return std::nullopt;
  }
  return Admission{SessionUser{static_cast<std::uint32_t>(user->id), user->is_admin},
                   std::make_shared<CookieLogin>(db_, verdicts_, std::move(*session))};
}

std::uint64_t CookieSessions::ends() const { return kt_app_lib::db::auth_epoch(); }

std::optional<std::string_view> find_cookie(std::string_view cookie_header, std::string_view name) {
  return kt_app_lib::server::cookie::find_cookie(cookie_header, name);
}

HttpPages::HttpPages(std::string_view http_address, std::uint16_t http_port) : hosts_(http_address), port_(http_port) {}

// Browsers send an Origin with a WebSocket handshake, so a request without one is let through as
// not coming from a page. Otherwise the page must be plain http on the configured port and an
// allowed host; the second argument plays no part.
bool HttpPages::operator()(std::optional<std::string_view> origin, std::string_view) const {
  if (!origin) return true;
  const auto page = kt_app_lib::server::origin::url_origin(*origin);
  return page && page->scheme == "http" && page->port == port_ && hosts_.allows(page->host, "");
}

}  // namespace kt_ws::access
