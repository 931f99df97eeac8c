// The check of a stored JSON text against the writer's own form: what it accepts, read and
// written again, is the same text, whatever pieces it came in.
#include <gtest/gtest.h>

#include <string>

#include "kit/compact_json.hpp"
#include "kit/serde.hpp"

namespace kit_test {
namespace {

bool check_in_pieces(const std::string& text, std::size_t piece) {
  kit::CompactJsonCheck check;
  for (std::size_t at = 0; at < text.size(); at += piece)
    if (!check.feed(std::string_view(text).substr(at, piece))) return false;
  return check.finish();
}

TEST(CompactJsonCheck, AcceptsTheWritersFormOnly) {
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", true},
      {R"([])", true},
      {R"({})", true},
      {R"("x")", true},
      {R"(0)", true},
      {R"(-12)", true},
      {R"(1.5)", true},
      {R"(18446744073709551615)", true},
      {R"({"A":1,"B":2,"a":3,"b":4})", true},
      {"{\"\\\"\":1,\"#\":2}", true},  // '"' sorts before '#'
      {R"(["\"\\\n\r\t\b\f\u0001\u001f"])", true},
      {"[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"]", true},
      {R"({"b":1,"a":2})", false},  // keys out of order
      {R"({"a":1,"a":2})", false},  // a key twice
      {R"({ "a":1})", false},
      {"[1,\n2]", false},
      {R"([1e5])", false},
      {R"([1.0e0])", false},
      {R"([-0])", false},
      {R"([01])", false},
      {R"(["\/"])", false},
      {R"(["\u0041"])", false},
      {R"(["\u000a"])", false},
      {R"(["\u001F"])", false},
      {R"(["\ud83d\ude00"])", false},
      {"[\"\xc0\xaf\"]", false},  // overlong
      {"[\"\xed\xa0\x80\"]", false},  // a surrogate
      {"[\"\xf4\x90\x80\x80\"]", false},  // above U+10FFFF
      {"[\"\x01\"]", false},
      {R"([1,])", false},
      {R"([1] )", false},
      {R"([1][2])", false},
      {R"({"a"})", false},
      {R"(nul)", false},
      {R"([nulL])", false},
      {"", false},
      {std::string(101, '[') + std::string(101, ']'), false},  // deeper than the check goes
      {std::string(100, '[') + std::string(100, ']'), true},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
      EXPECT_EQ(check_in_pieces(c.text, piece), c.accepted) << c.text << " in pieces of " << piece;
    }
    auto v = kit::parse_json(c.text);
    if (c.accepted) {
      ASSERT_TRUE(v) << c.text;
      v->normalize();
      EXPECT_EQ(v->dump(), c.text) << "accepted, so written again as it is";
      EXPECT_EQ(v->dump_ordered(), c.text) << "in its own order too";
    }
  }
}

// Texts the writer made are accepted, of any size.
TEST(CompactJsonCheck, AcceptsWhatTheWriterWrites) {
  kit::Object members;
  for (int i = 0; i < 300; ++i) members.emplace_back("k" + std::to_string(i), kit::Value(i * 0.25));
  members.emplace_back("text", kit::Value(std::string("line\nbreak \"quoted\" \x02 caf\xc3\xa9")));
  members.emplace_back("big", kit::Value(std::string(200'000, 'x')));
  kit::Value v(std::move(members));
  const std::string text = v.dump();
  EXPECT_TRUE(check_in_pieces(text, 7));
  EXPECT_TRUE(check_in_pieces(text, 65536));
}

}  // namespace
}  // namespace kit_test
