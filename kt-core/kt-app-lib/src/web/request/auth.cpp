/*
 * Makes tokens with an absolute expiry time, converts them to and from JSON, and compares texts
 * without stopping at the first difference.
 */
#include "kt_app_lib/web/request/auth.hpp"

#include "kit/serde.hpp"
#include "kt_util/password.hpp"
#include "kt_util/time.hpp"

namespace kt_app_lib::web::request::auth {

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The length is no secret (tokens have one length); the content is compared whole.
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from ending the loop early once a difference is found.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Token Token::make(std::chrono::nanoseconds duration, std::optional<std::string> username) {
  kt_entity::DateTime at = kt_util::time::now();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(duration);
  // The fractions are added apart and carried: 700,000,000 plus the half second of 1.5 s is
  // 1,200,000,000, so one more second and 200,000,000 remain.
  std::int64_t nanos = static_cast<std::int64_t>(at.nanos) + (duration - secs).count();
  at.seconds += secs.count() + nanos / 1'000'000'000;
  at.nanos = static_cast<std::uint32_t>(nanos % 1'000'000'000);
  return Token{kt_util::password::random_string(kTokenLength), std::move(username), at};
}

// The expiry moment itself already counts as expired.
bool Token::expired() const { return kt_util::time::now() >= expires_at; }

std::string Token::to_json() const { return kit::to_json(*this); }

std::expected<Token, kit::Error> Token::from_json(std::string_view text) { return kit::from_json<Token>(text); }

}  // namespace kt_app_lib::web::request::auth
