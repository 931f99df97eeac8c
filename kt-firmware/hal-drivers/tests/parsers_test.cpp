/*
 * Feeds literal instrument output to the balance and pressure parsers and checks what comes back.
 * Both tables run one complete line per row through a new parser, so no row sees bytes left by
 * another; a row without an expected reading must be rejected yet still consumed. A separate test
 * keeps one balance parser across calls to pin down split lines, several lines per chunk and
 * overlong input.
 */
#include <gtest/gtest.h>

#include <string>

#include "hal_drivers/balance/ohaus.hpp"
#include "hal_drivers/pressure/scilog.hpp"

namespace hal_drivers {
namespace {

namespace ohaus = balance::ohaus;
namespace scilog = pressure::transducer::scilog;

TEST(OhausParser, Lines) {
  struct Case {
    const char* line;
    std::optional<float> weight;
    ohaus::Units units = ohaus::Units::Grams;
    char32_t stability = 0;
    std::string content;
  };
  // The row 12 g is refused for want of a decimal point, while 1.0 N passes even with a bare line
  // feed. Units are case-sensitive (g passes, G fails), and a trailing NET leaves the content
  // empty where GN is kept.
  const Case cases[] = {
      {"    12.345 g ?\r\n", 12.345f, ohaus::Units::Grams, U'?', ""},
      {"12 g\r\n", std::nullopt, {}, 0, ""},
      {"12.5 mg\r\n", std::nullopt, {}, 0, ""},
      {"-0.50 kg S GN\r\n", -0.5f, ohaus::Units::Kilograms, U'S', "GN"},
      {"+1.0 lb ? NET\r\n", 1.0f, ohaus::Units::Pounds, U'?', ""},
      {"1.0 N\n", 1.0f, ohaus::Units::Newtons, 0, ""},
      {"1.0\r\n", std::nullopt, {}, 0, ""},
      {"123456789.01 g\r\n", std::nullopt, {}, 0, ""},
      {"1.2.3 g\r\n", std::nullopt, {}, 0, ""},
      {"1.0 G\r\n", std::nullopt, {}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ohaus::Parser p;
    auto r = p.push_data_and_parse(c.line);
    EXPECT_TRUE(p.buffer().empty()) << "a complete line always leaves the buffer";
    // A mismatch ends the whole test here, so the dereferences below run only when both sides hold
    // a value.
    ASSERT_EQ(r.has_value(), c.weight.has_value());
    if (!r) continue;
    EXPECT_FLOAT_EQ(r->weight, *c.weight);
    EXPECT_EQ(r->units, c.units);
    EXPECT_EQ(r->stability, c.stability);
    EXPECT_EQ(r->content.view(), c.content);
  }
}

TEST(OhausParser, ChunksAndOverflow) {
  ohaus::Parser p;
  EXPECT_FALSE(p.push_data_and_parse("12.3"));
  auto r = p.push_data_and_parse("4 g\r\n");
  ASSERT_TRUE(r);
  EXPECT_FLOAT_EQ(r->weight, 12.34f);

  // Two lines in one chunk: both parsed, the last reading wins, nothing is left over.
  r = p.push_data_and_parse("1.0 g\r\n2.0 kg\r\n3.0");
  ASSERT_TRUE(r);
  EXPECT_FLOAT_EQ(r->weight, 2.0f);
  EXPECT_EQ(r->units, ohaus::Units::Kilograms);
  EXPECT_EQ(p.buffer(), "3.0") << "the start of the next line is kept";
  // A bad second line keeps the first line's reading.
  ohaus::Parser q;
  r = q.push_data_and_parse("1.5 g\r\nbad\r\n");
  ASSERT_TRUE(r);
  EXPECT_FLOAT_EQ(r->weight, 1.5f);

  ohaus::Parser o;
  EXPECT_FALSE(o.push_data_and_parse(std::string(257, 'x')));
  EXPECT_TRUE(o.buffer().empty()) << "the 257th byte clears the buffer and is dropped";
  r = o.push_data_and_parse("7.0 g\r\n");
  ASSERT_TRUE(r);
  ohaus::Parser o2;
  // The first 256 bytes fill the buffer, the 257th empties it and is lost, and the remaining 300 -
  // 257 = 43 are collected afresh.
  EXPECT_FALSE(o2.push_data_and_parse(std::string(300, 'x')));
  EXPECT_EQ(o2.buffer().size(), 43u);
}

TEST(SciLogParser, Lines) {
  struct Case {
    const char* line;
    bool reading;
    std::array<std::optional<float>, 3> pressures{};
  };
  // The layout of a pressure field matters more than its digits: 4.5 and 456 refuse the whole
  // line, but x.56 loses only its own value and the other two pressures survive.
  const Case cases[] = {
      {"10:15:02, 1.23, 4.56, 7.89, 0, 0\r\n", true, {1.23f, 4.56f, 7.89f}},
      {"10:15:02, 1.23, 4.5, 7.89, 0, 0\r\n", false, {}},
      {"10:15:02, 1.23, 4.56, 7.89, 0\r\n", false, {}},
      {"101502, 1.23, 4.56, 7.89, 0, 0\r\n", false, {}},
      {"10:15:02, 1.23, 456, 7.89, 0, 0\r\n", false, {}},
      {"10:15:02, 1.23, x.56, 7.89, 0, 0\r\n", true, {1.23f, std::nullopt, 7.89f}},
      {"10:15:02, 1.2.3, 4.56, 7.89, 0, 0\r\n", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    scilog::Parser p;
    auto r = p.push_data_and_parse(c.line);
    EXPECT_TRUE(p.buffer().empty());
    ASSERT_EQ(r.has_value(), c.reading);
    if (!r) continue;
    EXPECT_EQ(r->timestamp.view(), "10:15:02");
    for (std::size_t i = 0; i < 3; ++i) {
      ASSERT_EQ(r->pressures[i].has_value(), c.pressures[i].has_value()) << i;
      if (c.pressures[i]) {
        EXPECT_FLOAT_EQ(*r->pressures[i], *c.pressures[i]) << i;
      }
    }
  }
}

}  // namespace
}  // namespace hal_drivers
