/*
 * Keeps a login session wholly inside an encrypted cookie and finds the key for it. A session is
 * written as JSON with id, issue time and state, sealed with AES-256-GCM and encoded as unpadded
 * base64url; the bytes are nonce, ciphertext, tag. Reading runs the same path backwards, from
 * find_cookie over open_sealed to user_of, and checks the lifetime last. The AES key is derived
 * from the application key, which AppStateInner::cookie_key settles once for each state object.
 */
#include "kt_app_lib/server/cookie_session.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "kit/log.hpp"
#include "kit/serde.hpp"
#include "kit/time.hpp"
#include "kt_app_lib/db/secrets.hpp"
#include "kt_app_lib/state.hpp"

namespace kt_app_lib::server::cookie {

namespace {

// Twelve bytes is the default GCM nonce length, so neither direction sets a length on the context.
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;
// Part of the key derivation: with another label, cookies already issued fail to open.
constexpr std::string_view kDeriveLabel = "kt_app_lib session cookie v1";

using AesKey = std::array<std::uint8_t, 32>;

void random_fill(std::uint8_t* out, std::size_t n) {
  // A predictable nonce or key would give the sessions away: better no server at all.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    kit::log::error("kt_app_lib::server", "the secure random generator failed");
    std::abort();
  }
}

AesKey derive(const CookieKey& key) {
  AesKey out{};
  unsigned len = 0;
  // HMAC-SHA256 yields 32 bytes, just what AesKey holds, so the output needs no cutting or
  // stretching.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(kDeriveLabel.data()), kDeriveLabel.size(), out.data(), &len);
  return out;
}

// What a cookie operation needs besides the key, made once per thread: the AES key
// derived from the last 64-byte key seen there (the HMAC would otherwise run on every
// request), the cipher fetched from the provider once (an implicit fetch takes a
// lock-protected look-up at every init) and a context to reuse.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const EVP_CIPHER* gcm() {
  // Initialised once, thread-safely, and kept for the life of the process. If the fetch fails, the
  // built-in cipher object is used instead.
  static const EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return fetched ? fetched : EVP_aes_256_gcm();
}

struct Prepared {
  // Refers into the calling thread's cache: use it on that thread only, and not after a prepare
  // with another key, which overwrites it.
  const AesKey& aes;
  EVP_CIPHER_CTX* ctx;  // null when OpenSSL could not allocate one
};

Prepared prepare(const CookieKey& key) {
  struct Cache {
    bool valid = false;
    CookieKey key{};
    AesKey aes{};
    Ctx ctx;
  };
  thread_local Cache cache;
  if (!cache.valid || cache.key != key) {
    cache.key = key;
    cache.aes = derive(key);
    cache.valid = true;
  }
  // A failed allocation is tried again at the next call, as the pointer is still null then.
  if (!cache.ctx) cache.ctx.reset(EVP_CIPHER_CTX_new());
  return {cache.aes, cache.ctx.get()};
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string b64url_encode(const std::uint8_t* p, std::size_t n) {
  std::string out;
  // The exact length without padding: 16 bytes give (64 + 2) / 3 = 22 characters, five groups of
  // four and two for the last byte.
  out.reserve((n * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One byte left over takes two characters and two bytes take three; the missing low bits are
  // zero and no '=' is added.
  if (n - i == 1) {
    const std::uint32_t v = p[i] << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
  } else if (n - i == 2) {
    const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
  }
  return out;
}

int b64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::optional<std::string> b64url_decode(std::string_view s) {
  // A single character beyond full groups carries six bits, too few for a byte, so no encoder
  // produces this length.
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(s.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int d = b64_digit(c);
    if (d < 0) return std::nullopt;
    // Old bits are not masked off; they leave at the top of the unsigned value, and & 0xff below
    // picks the byte. For "QUI", the digits 16 and 20 make 1044, which shifted by 4 is 65, 'A';
    // adding 8 gives 'B' with two bits left over.
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

error::Error unreadable(std::string why) { return error::SessionGetError{std::move(why)}; }

}  // namespace

std::optional<CookieKey> key_from_secret(const std::optional<std::string>& secret) {
  // Too short a secret counts as none, so cookie_key goes on to a kept key. Of a longer one only
  // the first kKeyLength bytes matter.
  if (!secret || secret->size() < kKeyLength) return std::nullopt;
  CookieKey key{};
  std::copy_n(reinterpret_cast<const std::uint8_t*>(secret->data()), kKeyLength, key.begin());
  return key;
}

CookieKey generate_key() {
  // Straight from the kernel's generator: the first RAND_bytes of the process sets
  // OpenSSL up (configuration file, providers, generator seeding), tens of milliseconds
  // that the HTTP server would wait for at start before it listens. Both generators are
  // cryptographic; OpenSSL is set up later, by the first cookie sealed or opened.
  CookieKey key{};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until the key is full.
  while (got < key.size()) {
    const auto n = ::getrandom(key.data() + got, key.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      kit::log::error("kt_app_lib::server", "the secure random generator failed");
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  return key;
}

// Starts a session with a random id and the present time. Passing an existing session through here
// would give it a new id and a new lifetime.
Sealed fresh(SessionState state) {
  std::array<std::uint8_t, 16> id{};
  random_fill(id.data(), id.size());
  return Sealed{b64url_encode(id.data(), id.size()), kit::time::now_ms(), std::move(state)};
}

std::string seal(const SessionState& state, const CookieKey& key) { return seal(fresh(state), key); }

std::string seal(const Sealed& session, const CookieKey& key) {
  kit::Object members;
  for (const auto& [k, v] : session.state) members.emplace_back(k, kit::Value(v));
  kit::Object whole;
  whole.emplace_back("id", kit::Value(session.id));
  whole.emplace_back("iat", kit::Value(session.issued_at));
  whole.emplace_back("state", kit::Value(std::move(members)));
  const std::string plain = kit::Value(std::move(whole)).dump_ordered();

  const auto [aes, ctx] = prepare(key);
  // GCM ciphertext is as long as its plaintext, so the buffer can be sized beforehand and the
  // tag's place is known.
  std::string wire(kNonce + plain.size() + kTag, '\0');
  auto* out = reinterpret_cast<std::uint8_t*>(wire.data());
  // A new nonce for every seal: GCM loses its protection when one is used twice with the same key.
  random_fill(out, kNonce);
  int len = 0;
  // The order is fixed: key and nonce, then the cookie name with no output buffer, which makes it
  // authenticated but not encrypted, then the text, and the tag only after the final call.
  // open_sealed must feed the same name or the tag will not match.
  bool ok = ctx && EVP_EncryptInit_ex(ctx, gcm(), nullptr, aes.data(), out) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kCookieName.data()),
                              static_cast<int>(kCookieName.size())) == 1 &&
            EVP_EncryptUpdate(ctx, out + kNonce, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out + kNonce + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, out + kNonce + plain.size()) == 1;
  if (!ok) {
    // Only an allocation failure inside OpenSSL gets here; a cookie that cannot be
    // opened is read as no session, which is what an empty value gives too.
    kit::log::error("kt_app_lib::server", "session cookie could not be encrypted");
    return {};
  }
  return b64url_encode(out, wire.size());
}

namespace {

// Too old, or issued further ahead than a lifetime: a clock set back must not lengthen
// what a cookie is good for.
std::expected<void, error::Error> within_lifetime(const Sealed& session) {
  const std::int64_t now = kit::time::now_ms();
  // The exact moment of expiry already counts as expired. An issue time less than one lifetime
  // ahead is accepted, so clocks that differ a little do no harm.
  if (now >= session.expires_at() || session.issued_at - now >= kSessionLifetimeMs)
    return std::unexpected(unreadable("session expired"));
  return {};
}

}  // namespace

std::expected<Sealed, error::Error> open_sealed(std::string_view value, const CookieKey& key) {
  // Tested before decoding, so an oversized value costs no decoding or decryption.
  if (value.size() > kMaxValueLength) return std::unexpected(unreadable("session cookie too long"));
  auto wire = b64url_decode(value);
  // Nonce and tag alone take 28 bytes, or 38 characters. An empty cookie value ends here too, and
  // the subtraction below cannot wrap.
  if (!wire || wire->size() < kNonce + kTag) return std::unexpected(unreadable("malformed session cookie"));
  const auto* in = reinterpret_cast<const std::uint8_t*>(wire->data());
  const std::size_t n = wire->size() - kNonce - kTag;
  std::string plain(n, '\0');
  const auto [aes, ctx] = prepare(key);
  int len = 0;
  // Copied because the OpenSSL control call takes a pointer to non-const data.
  std::array<std::uint8_t, kTag> tag{};
  std::copy_n(in + kNonce + n, kTag, tag.begin());
  // The tag has to be set before the final call, which compares it. Until that call succeeds,
  // plain holds unverified bytes and must not be read.
  bool ok = ctx && EVP_DecryptInit_ex(ctx, gcm(), nullptr, aes.data(), in) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kCookieName.data()),
                              static_cast<int>(kCookieName.size())) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, in + kNonce,
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  if (!ok) return std::unexpected(unreadable("session cookie failed authentication"));

  const auto not_a_session = [] { return std::unexpected(unreadable("session cookie content is not a session")); };
  // Authentication shows who sealed the text, not its form, so each member is still checked for
  // presence and type.
  auto parsed = kit::parse_json(plain);
  if (!parsed || !parsed->is_object()) return not_a_session();
  const kit::Value* id = parsed->find("id");
  const kit::Value* iat = parsed->find("iat");
  const kit::Value* members = parsed->find("state");
  if (!id || !id->is_string() || id->as_string().size() != kSessionIdLength) return not_a_session();
  // The upper bound keeps the cast to a signed number exact and leaves room for the sums and
  // differences of the lifetime check.
  if (!iat || iat->kind() != kit::Value::Kind::UInt || iat->as_uint() > static_cast<std::uint64_t>(INT64_MAX / 2))
    return not_a_session();
  if (!members || !members->is_object()) return not_a_session();
  Sealed session{id->as_string(), static_cast<std::int64_t>(iat->as_uint()), {}};
  for (const auto& [k, v] : members->as_object()) {
    if (!v.is_string()) return not_a_session();
    session.state.insert_or_assign(k, v.as_string());
  }
  if (auto fresh = within_lifetime(session); !fresh) return std::unexpected(std::move(fresh.error()));
  return session;
}

// Kept sessions are found by the exact cookie text, so a repeated cookie skips decryption and
// parsing. Only successes are kept; a value that failed is worked through again each time.
std::expected<Sealed, error::Error> OpenedCookies::open(std::string_view value) {
  std::string text(value);
  if (auto kept = kept_.find(text, 0)) {
    // A kept session goes on ageing, so the lifetime is checked at every hit as well.
    if (auto fresh = within_lifetime(**kept); !fresh) return std::unexpected(std::move(fresh.error()));
    return **kept;
  }
  auto opened = open_sealed(value, key_);
  if (opened) kept_.keep(std::move(text), 0, std::make_shared<const Sealed>(*opened));
  return opened;
}

// Gives only the state; callers that need the id or the issue time use open_sealed.
std::expected<SessionState, error::Error> open(std::string_view value, const CookieKey& key) {
  auto session = open_sealed(value, key);
  if (!session) return std::unexpected(std::move(session.error()));
  return std::move(session->state);
}

// Returns the first cookie of that name as a view into header, which must therefore outlive the
// result. With "a=1; b=\"x=y\"" and the name b the result is x=y: only the first '=' divides, and
// one pair of quotes is removed.
std::optional<std::string_view> find_cookie(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semi = header.find(';');
    std::string_view item = header.substr(0, semi);
    // Moved on before the item is examined, so the continue statements below cannot loop on the
    // same item.
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = item.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    if (key != name) continue;
    std::string_view v = item.substr(eq + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  return std::nullopt;
}

// A session can be valid without a login: a missing kUserKey gives UserSessionNotFound, unlike a
// cookie that could not be read. The value is itself JSON text.
std::expected<web::auth::User, error::Error> user_of(const SessionState& state) {
  auto it = state.find(kUserKey);
  if (it == state.end()) return std::unexpected(error::Error::response(error::ResponseErrorCode::UserSessionNotFound));
  auto user = web::auth::User::from_json(it->second);
  if (!user) return std::unexpected(error::Error(std::move(user.error())));
  return std::move(*user);
}

std::expected<web::auth::User, error::Error> session_user(std::string_view cookie_header, const CookieKey& key) {
  auto value = find_cookie(cookie_header);
  if (!value) return std::unexpected(unreadable("no session cookie"));
  auto state = open(*value, key);
  if (!state) return std::unexpected(std::move(state.error()));
  return user_of(*state);
}

std::expected<std::string, error::Error> set_cookie_value(const Sealed& session, const CookieKey& key) {
  // The removal form gets the same attributes as the normal one, because a browser replaces a
  // cookie only when its path matches too.
  constexpr std::string_view kAttributes = "; Path=/; HttpOnly; SameSite=Lax";
  std::string out(kCookieName);
  // An empty state means there is nothing to remember, so the browser is told to drop the cookie
  // instead of keeping an empty session.
  if (session.state.empty()) {
    out += "=; Max-Age=0";
  } else {
    const std::string value = seal(session, key);
    // The sealed length is measured, since encryption and base64 make it longer than the state;
    // open_sealed refuses values over the same limit.
    if (value.size() > kMaxValueLength)
      return std::unexpected(error::Error::generic("session cookie of " + std::to_string(value.size()) +
                                                   " bytes, over the " + std::to_string(kMaxValueLength) +
                                                   " a browser keeps"));
    out += '=';
    out += value;
  }
  out += kAttributes;
  return out;
}

std::expected<std::string, error::Error> set_cookie_value(const SessionState& state, const CookieKey& key) {
  // Every call makes a new id and issue time; to keep them, pass the Sealed form.
  return set_cookie_value(fresh(state), key);
}

}  // namespace kt_app_lib::server::cookie

namespace kt_app_lib {

const std::array<std::uint8_t, 64>& AppStateInner::cookie_key() const {
  // The first caller settles the key while others wait; afterwards it does not change, so the
  // returned reference can be read without a lock. A configured secret comes first, then the kept
  // key, then one for this run only.
  std::call_once(cookie_key_once_, [this] {
    if (auto configured = server::cookie::key_from_secret(settings_.secret_key())) {
      cookie_key_ = *configured;
      return;
    }
    // Only a key made now is worth the warning: one kept from an earlier start is read
    // back (and said so at info level by the secrets file reader).
    bool generated = false;
    const auto temporary_key = [&generated] {
      kit::log::warn("kt_app_lib::server::server", "Invalid SECRET_KEY...generating a temporary key.");
      generated = true;
      return server::cookie::generate_key();
    };
    // Generated once and kept under local/, so a restart does not log everyone out.
    const db::Secrets secrets(settings_.app_root() / "local");
    auto kept = secrets.session_key(temporary_key);
    if (kept) {
      cookie_key_ = *kept;
      return;
    }
    kit::log::error("kt_app_lib::server::server", "The session key cannot be kept in {}: {}; logins end at restart",
                    secrets.session_key_file().string(), kept.error().to_string());
    // If the callback already ran before keeping the key failed, the warning has been logged, so a
    // key is made directly and the warning is not repeated.
    cookie_key_ = generated ? server::cookie::generate_key() : temporary_key();
  });
  return cookie_key_;
}

}  // namespace kt_app_lib
