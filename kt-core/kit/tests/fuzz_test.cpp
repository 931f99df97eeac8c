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

TEST(ReaderFuzz, TomlWithNonAsciiText) {
  // A valid document mutated with, or a text strung together from, pieces of TOML
  // syntax and non-ASCII characters: among them code points the parser library once
  // mishandled as whitespace (Latin-1 letters, Greek, Cyrillic, U+3001, kana,
  // U+FB26..U+FEFE), Unicode spaces, bytes that are not UTF-8, and numbers and dates
  // whose shapes it once trusted too early.
  const std::string valid =
      "# \xC2\xA1 comment\n[http]\nip = \"\xE3\x81\x82\"\nport = 1\n[ws]\nip = '\xD0\xB6'\nport = 2\n"
      "text = \"\"\"\n\xCE\xB1\\\n  b\"\"\"\nlist = [1.5, { k.l = 'x' }]\n";
  const std::string pieces[] = {
      "\xC2\xA1", "\xC3\xA9", "\xCE\xB1", "\xD0\xB6", "\xE3\x80\x81", "\xE3\x81\x82", "\xEF\xAC\xA6",
      "\xEF\xBB\xBE", "\xC2\xA0", "\xE3\x80\x80", "\xEF\xBB\xBF", "\xE2\x80\x8B", "\xC2\x80", "\xC2\x85",
      "\xE2\x80\xA8", "\xF0\x9F\x98\x80", "\xED\xA0\x80", "\xFF", "[", "]", "[[", "{", "}", "=", ".", ",", "\"",
      "'", "\"\"\"", "'''", "\\", "#", "\n", "\r\n", " ", "\t", std::string(1, '\0'), "\x01", "\x7F", "a", "1",
      "1.5", "inf", "nan", "1979-05-27T07:32:00Z", "1979-05-27 07:32:00", "1979-05-27", "00:00:00.", "T", "Z",
      "07:32", "-05", "e5", "0x", "0o", "0b", "+0", "_", ":", "::", "..", "a = ", "b.c", "x = 1\n", "true",
      "\"\xCE\xB1\"", "'\xD0\xB6'", "\\u00e9", "\\\n"};
  std::mt19937 rng(13);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    // Even rounds mutate the valid document, odd ones string pieces together.
    const bool mutate = i % 2 == 0;
    std::string text = mutate ? valid : std::string();
    const int edits = mutate ? 1 + static_cast<int>(rng() % 8) : 1 + static_cast<int>(rng() % 40);
    for (int e = 0; e < edits; ++e) {
      const std::size_t pos = rng() % (text.size() + 1);
      const std::string& piece = pieces[rng() % std::size(pieces)];
      if (rng() % 4 == 0 && pos < text.size()) text.erase(pos, 1 + rng() % 3);
      else text.insert(pos, piece);
    }
    auto r = kit::from_toml<Servers>(text);
    if (r) {
      ++accepted;
    } else {
      EXPECT_FALSE(r.error().message.empty()) << text;
    }
  }
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace kit_test
