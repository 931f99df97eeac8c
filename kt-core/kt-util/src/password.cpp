/*
 * Hashes and checks passwords and draws random strings on top of OpenSSL. A new record gets a
 * fresh salt and goes through the current hasher's encode; a check hands the stored text to that
 * hasher's verify, which takes it apart and derives the key again with the stored salt and count.
 * The hasher pointer is the one piece of mutable state shared between calls, kept in an atomic so
 * that it can be swapped while other threads read it.
 */
#include "kt_util/password.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <vector>

#include "int_parse.hpp"
#include "kit/log.hpp"

static_assert(OPENSSL_VERSION_NUMBER >= 0x30000000L, "the PBKDF2 call needs OpenSSL 3");

namespace kt_util::password {
namespace {

// Holds neither '$' nor ':', the separators verify splits on, so a generated salt comes back from
// a stored record unchanged.
constexpr std::string_view kSaltAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kKeyBytes = 32;

[[noreturn]] void fatal(std::string_view what) {
  kit::log::error("kt_util::password", "{}; stopping rather than continuing with weak secrets", what);
  std::abort();
}

void fill_random(unsigned char* out, std::size_t size) {
  while (size > 0) {
    // RAND_bytes takes its length as an int, so larger requests are filled in pieces of at most
    // INT_MAX bytes.
    const int chunk = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    if (RAND_bytes(out, chunk) != 1) fatal("the secure random generator failed");
    out += chunk;
    size -= static_cast<std::size_t>(chunk);
  }
}

// Characters drawn uniformly from `alphabet`: bytes at or above the largest multiple of the
// alphabet size are redrawn, so no character is favoured by the modulo.
std::string random_from(std::string_view alphabet, std::size_t length) {
  const unsigned n = static_cast<unsigned>(alphabet.size());
  // For the 62 salt characters, 256 % 62 is 8 and the limit 248, so each character stands for
  // exactly four byte values. The alphabet must hold 1 to 256 characters: 0 would divide by zero,
  // and more would make the limit 0 and the loop endless.
  const unsigned limit = 256 - 256 % n;
  std::string out;
  out.reserve(length);
  std::array<unsigned char, 64> pool;
  while (out.size() < length) {
    fill_random(pool.data(), pool.size());
    for (const unsigned char b : pool) {
      if (b >= limit) continue;
      out.push_back(alphabet[b % n]);
      if (out.size() == length) break;
    }
  }
  return out;
}

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

// The pieces are views into `text`, which must outlive them. There is at least one piece, even for
// empty text, so callers may read the first without a check; adjacent separators give an empty
// piece.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

std::string HasherError::to_string() const { return std::string(name()); }

void random_bytes(unsigned char* out, std::size_t size) { fill_random(out, size); }

std::string random_string(std::size_t length) { return random_from(kRandomAlphabet, length); }

std::string hash_pbkdf2_sha256(std::string_view password, std::string_view salt, std::uint32_t iterations) {
  // The EVP_KDF interface takes the count as unsigned int, so every u32 count works
  // (PKCS5_PBKDF2_HMAC takes an int). pkcs5 = 1 turns off the SP 800-132 minimums, which
  // our 12-character salts would fail under a FIPS configuration.
  unsigned int iter = iterations == 0 ? 1 : iterations;
  int pkcs5 = 1;
  char digest[] = "SHA256";
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "PBKDF2", nullptr);
  if (kdf == nullptr) fatal("OpenSSL has no PBKDF2");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context keeps its own reference to the algorithm, so the fetched one can be released at
  // once, before the null check.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) fatal("cannot create a PBKDF2 context");
  // The parameters only point at the password, salt, count, digest name and flag, so these must
  // stay alive until the derivation returns.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()),
                                        password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_end(),
  };
  std::array<unsigned char, kKeyBytes> key{};
  const int ok = EVP_KDF_derive(ctx, key.data(), key.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) fatal("PBKDF2 derivation failed");
  std::string hex = to_hex(key.data(), key.size());
  // A plain memset of a buffer that is about to go out of scope could be optimised away;
  // OPENSSL_cleanse is not.
  OPENSSL_cleanse(key.data(), key.size());
  return hex;
}

namespace {

// Null stands for the built-in hasher. The release store in set_hasher pairs with the acquire load
// in hasher(), so a thread that sees a new pointer also sees the object behind it fully built.
std::atomic<const PasswordHasher*> g_hasher{nullptr};

// A record of our own form and cost whose key (all zeros) no password derives in practice.
constexpr std::string_view kDummyRecord =
    "pbkdf2:sha256:150000$kQ7tVf2LmX9a$0000000000000000000000000000000000000000000000000000000000000000";

}  // namespace

const PasswordHasher& hasher() {
  static const PBKDF2HasherKt own;
  const PasswordHasher* h = g_hasher.load(std::memory_order_acquire);
  return h ? *h : own;
}

void set_hasher(const PasswordHasher* h) { g_hasher.store(h, std::memory_order_release); }

std::string make_password_hash(std::string_view password) {
  return hasher().encode(password, random_from(kSaltAlphabet, kSaltLength), kIterations);
}

std::expected<bool, HasherError> check_password(std::string_view password, std::string_view stored) {
  // Answered before the hasher is asked, because verify would report an empty text as
  // InvalidIterations.
  if (stored.empty()) return std::unexpected(HasherError(kit::Case<"EmptyHash">{}));
  return hasher().verify(password, stored);
}

void check_dummy_password(std::string_view password) {
  static_assert(kIterations == 150000, "the dummy record must cost what a new record costs");
  (void)hasher().verify(password, kDummyRecord);
}

std::string PBKDF2HasherKt::encode(std::string_view password, std::string_view salt,
                                   std::uint32_t iterations) const {
  std::string out = "pbkdf2:sha256:";
  out += std::to_string(iterations);
  out += '$';
  out += salt;
  out += '$';
  out += hash_pbkdf2_sha256(password, salt, iterations);
  return out;
}

std::expected<bool, HasherError> PBKDF2HasherKt::verify(std::string_view password,
                                                        std::string_view stored) const {
  // The algorithm labels are not examined: every record this system writes is
  // pbkdf2:sha256, and the pieces after them are joined without their colons.
  const auto labelled = split(stored, ':');
  // "pbkdf2:sha256:150000$salt$key" leaves "150000$salt$key" here. With fewer than two colons the
  // body stays empty, and the number parser then refuses it.
  std::string body;
  for (std::size_t i = 2; i < labelled.size(); ++i) body += labelled[i];

  const auto parts = split(body, '$');
  // The count is checked before the number of parts, so a text with neither a valid count nor a
  // salt gives InvalidIterations, not BadHash. The upper bound keeps a damaged record from
  // demanding up to four billion rounds.
  const auto iterations = detail::parse_u32(parts[0], 10);
  if (!iterations || *iterations == 0 || *iterations > kMaxIterations)
    return std::unexpected(HasherError(kit::Case<"InvalidIterations">{}));
  if (parts.size() < 3) return std::unexpected(HasherError(kit::Case<"BadHash">{}));
  const std::string_view salt = parts[1];
  const std::string_view expected = parts[2];

  const std::string computed = hash_pbkdf2_sha256(password, salt, *iterations);
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must match first.
  // The computed text always has 64 characters, so this early exit tells nothing about the key's
  // content.
  if (computed.size() != expected.size()) return false;
  return CRYPTO_memcmp(computed.data(), expected.data(), computed.size()) == 0;
}

}  // namespace kt_util::password
