/*
 * Checks generated UUIDs by the shape of their text and their distinctness, and parsing by a round
 * trip and a table of accepted and refused texts.
 */
#include "kt_util/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kt_util::uuid {
namespace {

TEST(Uuid, V4IsRandomWithVersionAndVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto text = Uuid::v4().to_string();
    ASSERT_EQ(text.size(), 36u) << text;
    EXPECT_EQ(text[8], '-') << text;
    // In the 8-4-4-4-12 layout index 14 opens the third group with the version digit and index 19
    // opens the fourth; variant bits 10 leave only 8, 9, a or b there.
    EXPECT_EQ(text[14], '4') << "version digit: " << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << "variant digit: " << text;
    for (char c : text) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, ParseAcceptsBothFormsAndRefusesTheRest) {
  const auto u = Uuid::v4();
  EXPECT_EQ(Uuid::parse(u.to_string()), u);
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"0f8fad5bd9cb469fa16570867728950e", true},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b-d9cb-469f-a165_70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"", false},
      {"not a uuid", false},
  };
  for (const auto& c : cases) {
    auto parsed = Uuid::parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    if (parsed && c.ok) {
      std::string lower = c.text;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // The 32-character form parses too, but to_string writes hyphens, so its text could not
      // equal the input. The comparison uses lower case because that is what to_string writes.
      if (lower.size() == 36) {
        EXPECT_EQ(parsed->to_string(), lower) << c.text;
      }
    }
  }
}

}  // namespace
}  // namespace kt_util::uuid
