// Password records and random strings.
//
// Stored password text: "pbkdf2:sha256:<iterations>$<salt>$<key>", where <key> is the
// 32-byte PBKDF2-HMAC-SHA256 of the password's UTF-8 bytes with the salt text's bytes,
// written as 64 lower-case hexadecimal digits. New records use 150000 iterations and a
// 12-character salt of letters and digits; checks accept 1 to 1,000,000 iterations and
// refuse anything else before doing any work.
//
// All randomness comes from OpenSSL's CSPRNG (per-thread DRBGs seeded by the operating
// system). If that generator fails the process aborts: a predictable salt or session token
// is worse than no controller. Everything is synchronous and thread-safe; a check costs
// one PBKDF2 run of the stored iteration count (150000 HMAC rounds for our own records).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kit/enum.hpp"

namespace kt_util::password {

inline constexpr std::uint32_t kIterations = 150000;
inline constexpr std::uint32_t kMaxIterations = 1000000;
inline constexpr std::size_t kSaltLength = 12;
// The alphabet of random_string, in this order.
inline constexpr std::string_view kRandomAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789)(*&^%$#@!~";

// What is wrong with a stored password text. The display text is the kind's name, which
// is what a client sees when such an error reaches the web API.
struct HasherError : kit::Enum<kit::Case<"BadHash">,            // no salt or no key part
                               kit::Case<"EmptyHash">,          // the stored text is empty
                               kit::Case<"InvalidIterations">>  // not a count in 1..=1000000
{
  using Enum::Enum;
  std::string to_string() const;
};

// `length` characters drawn uniformly from kRandomAlphabet.
std::string random_string(std::size_t length);
// Fills `size` bytes at `out` from the CSPRNG (see above: a failing generator aborts).
void random_bytes(unsigned char* out, std::size_t size);

// The stored text for `password` with a fresh salt and kIterations.
std::string make_password_hash(std::string_view password);

// true when `password` matches `stored`; an empty `stored` is EmptyHash.
std::expected<bool, HasherError> check_password(std::string_view password, std::string_view stored);

// Spends what checking a password against one of our own records costs (kIterations),
// against a fixed record that matches no password, so that a login for a name without
// an account takes as long as one for an account.
void check_dummy_password(std::string_view password);

// PBKDF2-HMAC-SHA256, 32 bytes, as 64 lower-case hexadecimal digits. `iterations` must be
// at least 1 (0 is taken as 1).
std::string hash_pbkdf2_sha256(std::string_view password, std::string_view salt, std::uint32_t iterations);

// The password-hasher interface of the account layer.
class PasswordHasher {
 public:
  virtual ~PasswordHasher() = default;
  virtual std::string encode(std::string_view password, std::string_view salt,
                             std::uint32_t iterations) const = 0;
  virtual std::expected<bool, HasherError> verify(std::string_view password,
                                                  std::string_view stored) const = 0;
};

// The controller's own hasher: the stored text form above.
class PBKDF2HasherKt final : public PasswordHasher {
 public:
  std::string encode(std::string_view password, std::string_view salt,
                     std::uint32_t iterations) const override;
  // The first two colon-separated pieces (the algorithm labels) are not examined; a key of
  // another length or in upper case gives false; the comparison takes the same time
  // wherever the first difference lies.
  std::expected<bool, HasherError> verify(std::string_view password,
                                          std::string_view stored) const override;
};

// The hasher behind make_password_hash, check_password and check_dummy_password:
// PBKDF2HasherKt unless a test put another in place (nullptr restores it), like the
// process clock of kit::time. The hasher must outlive its use; thread-safe.
const PasswordHasher& hasher();
void set_hasher(const PasswordHasher* hasher);

}  // namespace kt_util::password
