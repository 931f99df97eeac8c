// Random and truncated inputs through the reader: errors, never crashes or partial records.
#include <gtest/gtest.h>

#include <random>

#include "kit/serde.hpp"
#include "test_types.hpp"

namespace kit_test {
namespace {

TEST(ReaderFuzz, TruncatedAndMutatedInputs) {
  const std::string valid =
      R"({"name":"pump","type":4,"device_id":3,"user_id":"L","interface":1,"virtual_device_id":null})";
  for (std::size_t n = 0; n < valid.size(); ++n) {
    auto r = kit::from_json<DeviceBase>(valid.substr(0, n));
    EXPECT_FALSE(r) << n;
  }
  std::mt19937 rng(7);
  const std::string alphabet = "{}[]\":,0123456789-.eEtruefalsn \\u";
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = valid;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t pos = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[pos] = alphabet[rng() % alphabet.size()]; break;
        case 1: text.erase(pos, 1 + rng() % 3); break;
        default: text.insert(pos, 1, alphabet[rng() % alphabet.size()]);
      }
      if (text.empty()) text = "{";
    }
    auto r = kit::from_json<DeviceBase>(text);
    if (r) {
      ++accepted;
      // Whatever was accepted writes and reads back to the same record.
      auto again = kit::from_json<DeviceBase>(kit::to_json(*r));
      ASSERT_TRUE(again) << text;
      EXPECT_EQ(*again, *r) << text;
    } else {
      EXPECT_FALSE(r.error().message.empty()) << text;
    }
  }
  EXPECT_GT(accepted, 0);
}

TEST(ReaderFuzz, RandomBytesAndToml) {
  std::mt19937 rng(11);
  for (int i = 0; i < 5000; ++i) {
    std::string text(rng() % 64, '\0');
    for (auto& c : text) c = static_cast<char>(rng() % 256);
    (void)kit::from_json<Servers>(text);
    (void)kit::from_toml<Servers>(text);
  }
  const std::string toml = "[http]\nip = \"a\"\nport = 1\n[ws]\nip = \"b\"\nport = 2\n";
  for (std::size_t n = 0; n < toml.size(); ++n) {
    auto r = kit::from_toml<Servers>(toml.substr(0, n));
    if (r) {
      EXPECT_EQ(r->ws.port, 2) << n;  // only a complete document reads
    }
  }
}

}  // namespace
}  // namespace kit_test
