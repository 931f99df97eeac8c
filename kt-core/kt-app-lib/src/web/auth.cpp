/*
 * Converts login, registration and password reset messages between JSON or query text and their
 * structs, and decides which usernames are acceptable. The read functions hand a parse error back
 * to the caller in place of the payload, and the to_json functions write the responses. A login
 * response comes from one of two makers, one for a successful login and one for an expired
 * password.
 */
#include "kt_app_lib/web/auth.hpp"

#include <array>
#include <cstdint>

#include "common/text/utf8.hpp"
#include "codec_impl.hpp"
#include "kit/serde.hpp"
#include "query_impl.hpp"

namespace kt_app_lib::web::auth {

namespace {

struct CodeRange {
  std::uint32_t first, last;
};

// Unicode's format characters (category Cf, Unicode 15): invisible marks that make two
// names look alike or turn text around. Small enough to list by hand.
constexpr std::array kFormatCharacters{
    CodeRange{0x00AD, 0x00AD},   CodeRange{0x0600, 0x0605},   CodeRange{0x061C, 0x061C},
    CodeRange{0x06DD, 0x06DD},   CodeRange{0x070F, 0x070F},   CodeRange{0x0890, 0x0891},
    CodeRange{0x08E2, 0x08E2},   CodeRange{0x180E, 0x180E},   CodeRange{0x200B, 0x200F},
    CodeRange{0x202A, 0x202E},   CodeRange{0x2060, 0x2064},   CodeRange{0x2066, 0x206F},
    CodeRange{0xFEFF, 0xFEFF},   CodeRange{0xFFF9, 0xFFFB},   CodeRange{0x110BD, 0x110BD},
    CodeRange{0x110CD, 0x110CD}, CodeRange{0x13430, 0x1343F}, CodeRange{0x1BCA0, 0x1BCA3},
    CodeRange{0x1D173, 0x1D17A}, CodeRange{0xE0001, 0xE0001}, CodeRange{0xE0020, 0xE007F},
};

// Categories Cc (C0, DEL, C1: U+0085 included), Cf, Zl and Zp.
bool is_control_or_format(std::uint32_t cp) {
  // The ranges stop just short of U+0020 and U+00A0, so the plain space and the no-break space do
  // not count as control characters here.
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) return true;
  for (const auto& r : kFormatCharacters)
    if (cp >= r.first && cp <= r.last) return true;
  return false;
}

}  // namespace

// The length limit counts bytes, so a name in non-ASCII letters reaches it with fewer characters.
// White space at either end shows as a difference in size: " bob" has 4 bytes and 3 once trimmed.
bool is_acceptable_username(std::string_view name) {
  if (name.empty() || name.size() > kMaxUsernameBytes) return false;
  if (!common::text::valid_utf8(name) || common::text::trim_whitespace(name).size() != name.size()) return false;
  if (common::text::iequals(name, "admin") || common::text::iequals(name, "guest")) return false;
  for (std::string_view rest = name; !rest.empty();) {
    std::uint32_t cp = 0;
    // The length and code point are used without a check for failure, which is why valid_utf8 has
    // to pass before this loop.
    const std::size_t n = common::text::decode_utf8(rest, cp);
    if (is_control_or_format(cp)) return false;
    rest.remove_prefix(n);
  }
  return true;
}

std::expected<LoginRequestPayload, kit::Error> read_login(std::string_view body) {
  return read_json<LoginRequestPayload>(body);
}
std::expected<RegistrationAccessRequestPayload, kit::Error> read_registration_access(std::string_view body) {
  return read_json<RegistrationAccessRequestPayload>(body);
}
std::expected<ResetPasswordPayload, kit::Error> read_reset_password(std::string_view body) {
  return read_json<ResetPasswordPayload>(body);
}

std::expected<ResetPasswordRequest, query::QueryError> read_reset_password_request(std::string_view query) {
  return query::detail::read<ResetPasswordRequest>(query);
}

LoginResponsePayload LoginResponsePayload::success(const kt_entity::user::Model& user,
                                                   kt_entity::user_permissions::Model permissions,
                                                   kt_entity::user_settings::Model settings) {
  // token is not set here and keeps its default. The permissions and settings arrive by value and
  // are moved in, while user is only read.
  LoginResponsePayload p;
  p.login = true;
  p.user_id = std::to_string(user.id);
  p.username = user.username;
  p.is_admin = user.is_admin();
  p.permissions = std::move(permissions);
  p.settings = std::move(settings);
  return p;
}

LoginResponsePayload LoginResponsePayload::password_expired(std::string username, std::string token) {
  // Only username and token are set, so login and the other members keep their defaults.
  LoginResponsePayload p;
  p.username = std::move(username);
  p.token = std::move(token);
  return p;
}

// The braces fill the members by position, so their order must follow the struct. A user without a
// name gets an empty one.
User User::from(const kt_entity::user::Model& m) { return User{m.id, m.username.value_or(""), m.is_admin(), false}; }
std::string User::to_json() const { return kit::to_json(*this); }
std::expected<User, kit::Error> User::from_json(std::string_view text) { return kit::from_json<User>(text); }

std::string to_json(const LoginResponsePayload& p) { return kit::to_json(p); }
std::string to_json(const ResetPasswordResponsePayload& p) { return kit::to_json(p); }
std::string to_json(const RegistrationAccessResponsePayload& p) { return kit::to_json(p); }

}  // namespace kt_app_lib::web::auth
