/*
 * Tests password hashing from the inside out: first the bare key derivation, then the stored text
 * that encode builds around it, then verify, which takes that text apart again. The last tests
 * cover the helpers that pick a random salt and the random strings themselves. Fixed salts allow
 * exact comparison in the first tables; where the salt is random, only the form of the result and
 * a check against the password can be tested.
 */
#include "kt_util/password.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

namespace kt_util::password {
namespace {

// PBKDF2-HMAC-SHA256 reference values (the first three are the published test vectors).
constexpr std::string_view kPasswordSalt1 = "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af";

TEST(KtUtilPassword, DerivedKeyMatchesReferenceValues) {
  const struct {
    std::string password, salt;
    std::uint32_t iterations;
    std::string key;
  } cases[] = {
      {"password", "salt", 1, std::string(kPasswordSalt1)},
      {"password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {"password", "salt", 4096, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
      {"passwd", "salt", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
      {"", "abcdefghijkl", 1, "fe6c8ff39aace8113ebbe8adb5062d18b5cded12cc0dfa3ec4bbb2b502db25e9"},
      {"p\xC3\xA4ssw\xC3\xB6rd", "Zx9QwErTyUiO", 150000,
       "6dabd5e217cdc30e6fc93ad937e20008ab83516b7c08701107fb9e255e091550"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password + " / " + c.salt + " / " + std::to_string(c.iterations));
    EXPECT_EQ(hash_pbkdf2_sha256(c.password, c.salt, c.iterations), c.key);
  }
}

// The salt stands in the stored text as plain characters and the key as hex, with the iteration
// count in decimal, so the text alone is enough to verify a password later.
TEST(KtUtilPassword, EncodeWritesTheStoredTextForm) {
  const struct {
    std::string password, salt;
    std::uint32_t iterations;
    std::string stored;
  } cases[] = {
      {"password", "salt", 1, "pbkdf2:sha256:1$salt$" + std::string(kPasswordSalt1)},
      {"secret", "NaCl", 1, "pbkdf2:sha256:1$NaCl$847f2c29ca6eea9e22d16c42b3057eefee85673d8e5462bc012529ed44acd637"},
      {"p\xC3\xA4ssw\xC3\xB6rd", "Zx9QwErTyUiO", 150000,
       "pbkdf2:sha256:150000$Zx9QwErTyUiO$6dabd5e217cdc30e6fc93ad937e20008ab83516b7c08701107fb9e255e091550"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(PBKDF2HasherKt{}.encode(c.password, c.salt, c.iterations), c.stored);
  }
}

// The rows fix the order of parsing. Colons are split first, over the whole text, and the pieces
// after the second are joined without them: "1$sa" and "lt$..." become "1$salt$...". Only then
// does $ separate count, salt and key. The count is judged before missing parts are noticed, so
// "pbkdf2:sha256" gives InvalidIterations, while "pbkdf2:sha256:1" gives BadHash.
TEST(KtUtilPassword, VerifyTable) {
  const std::string key(kPasswordSalt1);
  std::string upper = key;
  // toupper is undefined for negative values, hence the cast to unsigned char. The row using this
  // key expects false: keys are compared with regard to case.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  using R = std::expected<bool, HasherError>;
  const R bad_hash = std::unexpected(HasherError(kit::Case<"BadHash">{}));
  const R invalid_iterations = std::unexpected(HasherError(kit::Case<"InvalidIterations">{}));
  // Count limits are tested at the edge: 1000000 passes and 1000001 fails. 4294967297 is 2^32 + 1,
  // which cut to 32 bits would be 1 and would match the key, so it has to be refused as a number.
  const struct {
    const char* name;
    std::string password;
    std::string stored;
    // Keeps two outcomes apart: false is a readable hash that does not match, an error is a hash
    // that cannot be used.
    R expected;
  } cases[] = {
      {"match", "password", "pbkdf2:sha256:1$salt$" + key, true},
      {"wrong password", "passwort", "pbkdf2:sha256:1$salt$" + key, false},
      {"labels are not examined", "password", "scrypt:md5:1$salt$" + key, true},
      {"pieces after the labels are joined", "password", "pbkdf2:sha256:1$sa:lt$" + key, true},
      {"further $ pieces are ignored", "password", "pbkdf2:sha256:1$salt$" + key + "$extra", true},
      {"leading plus sign", "password", "pbkdf2:sha256:+1$salt$" + key, true},
      {"upper-case key", "password", "pbkdf2:sha256:1$salt$" + upper, false},
      {"short key", "password", "pbkdf2:sha256:1$salt$" + key.substr(1), false},
      {"long key", "password", "pbkdf2:sha256:1$salt$" + key + "0", false},
      {"empty salt", "password", "pbkdf2:sha256:1$$" + key, false},
      {"no key part", "password", "pbkdf2:sha256:1$salt", bad_hash},
      {"no salt part", "password", "pbkdf2:sha256:1", bad_hash},
      {"no colon", "password", "1$salt$" + key, invalid_iterations},
      {"only two labels", "password", "pbkdf2:sha256", invalid_iterations},
      {"zero iterations", "password", "pbkdf2:sha256:0$salt$" + key, invalid_iterations},
      {"too many iterations", "password", "pbkdf2:sha256:1000001$salt$" + key, invalid_iterations},
      {"beyond 32 bits", "password", "pbkdf2:sha256:4294967297$salt$" + key, invalid_iterations},
      {"negative", "password", "pbkdf2:sha256:-1$salt$" + key, invalid_iterations},
      {"lone plus", "password", "pbkdf2:sha256:+$salt$" + key, invalid_iterations},
      {"not digits", "password", "pbkdf2:sha256:1x$salt$" + key, invalid_iterations},
      {"space", "password", "pbkdf2:sha256: 1$salt$" + key, invalid_iterations},
      {"the largest count is accepted", "secret",
       "pbkdf2:sha256:1000000$NaCl$ef5ce7e29f0c28fa8ffaf777944ed9dda1eaa1936366d4f7037b7ecb0d818163", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const R got = PBKDF2HasherKt{}.verify(c.password, c.stored);
    // Has to stop the test on a mismatch, since the lines below read the value or the error of
    // both sides and each exists only in its own case.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) EXPECT_EQ(*got, *c.expected);
    else EXPECT_EQ(got.error(), c.expected.error()) << got.error().to_string();
  }
}

TEST(KtUtilPassword, CheckPassword) {
  EXPECT_EQ(check_password("x", "").error(), HasherError(kit::Case<"EmptyHash">{}));
  // An empty password is hashed and checked like any other.
  const std::string empty = make_password_hash("");
  // Comparing with true demands a value as well as a match; a result holding an error equals
  // neither true nor false.
  EXPECT_EQ(check_password("", empty), true);
  EXPECT_EQ(check_password(" ", empty), false);
}

// "pbkdf2:sha256:150000$" + 12 letters or digits + "$" + 64 lower-case hex digits.
bool has_stored_form(const std::string& s) {
  const std::string head = "pbkdf2:sha256:150000$";
  // The head has 21 characters, so the whole is 21 + 12 + 1 + 64 = 98. The size is tested first,
  // which keeps the index of the second $ (33) within the string.
  if (s.size() != head.size() + 12 + 1 + 64 || !s.starts_with(head) || s[head.size() + 12] != '$') return false;
  const std::string salt = s.substr(head.size(), 12);
  const std::string key = s.substr(head.size() + 13);
  return std::all_of(salt.begin(), salt.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }) &&
         std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(KtUtilPassword, MakePasswordHashUsesAFreshSaltAndTheStoredForm) {
  const std::string a = make_password_hash("hunter22");
  const std::string b = make_password_hash("hunter22");
  EXPECT_TRUE(has_stored_form(a)) << a;
  EXPECT_TRUE(has_stored_form(b)) << b;
  // The same password gives two different texts because of the salt, yet each can still be
  // checked, as its salt is stored with it.
  EXPECT_NE(a, b);
  EXPECT_EQ(check_password("hunter22", a), true);
  EXPECT_EQ(check_password("hunter23", a), false);
}

TEST(KtUtilPassword, ErrorTextsAreTheKindNames) {
  EXPECT_EQ(HasherError(kit::Case<"BadHash">{}).to_string(), "BadHash");
  EXPECT_EQ(HasherError(kit::Case<"EmptyHash">{}).to_string(), "EmptyHash");
  EXPECT_EQ(HasherError(kit::Case<"InvalidIterations">{}).to_string(), "InvalidIterations");
}

TEST(KtUtilPassword, RandomStringDrawsFromTheWholeAlphabet) {
  EXPECT_EQ(random_string(0), "");
  EXPECT_EQ(random_string(30).size(), 30u);
  // Relies on chance, but two equal draws of this length are too unlikely to matter.
  EXPECT_NE(random_string(30), random_string(30));

  // 200 draws per character on average: every character shows up, none is favoured
  // (the bounds are more than seven standard deviations wide).
  const std::string sample = random_string(kRandomAlphabet.size() * 200);
  std::map<char, int> counts;
  for (const char c : sample) ++counts[c];
  // Together with the find below this shows that the sample uses the alphabet's characters and no
  // others.
  EXPECT_EQ(counts.size(), kRandomAlphabet.size());
  for (const auto& [c, n] : counts) {
    EXPECT_NE(kRandomAlphabet.find(c), std::string_view::npos) << c;
    EXPECT_GT(n, 100) << c;
    EXPECT_LT(n, 300) << c;
  }
}

}  // namespace
}  // namespace kt_util::password
