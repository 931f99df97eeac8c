/*
 * Checks how the kit library turns floats into text, in two styles: format_f32 and format_f64
 * print as serde_json does, debug_f32 and debug_f64 as Rust's debug form does. Fixed tables pin
 * exact texts, and seeded random bit patterns check that the printed text reads back to the same
 * number at its own width. The last test sets both styles side by side where they differ. The
 * tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include "kit/serde.hpp"

namespace {

TEST(FloatText, F32AsSerdeJsonPrintsIt) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},          {1.0f, "1.0"},       {1e-7f, "1e-7"},        {1.5e16f, "1.5e16"},
      {0.0f, "0.0"},          {-0.0f, "-0.0"},     {-2.5f, "-2.5"},        {100.0f, "100.0"},
      {123456.0f, "123456.0"}, {1e12f, "1000000000000.0"}, {1e13f, "1e13"}, {0.001234f, "0.001234"},
      {1e-5f, "0.00001"},     {1.25e-6f, "0.00000125"}, {1.25e-7f, "1.25e-7"}, {3.4028235e38f, "3.4028235e38"}, {16777216.0f, "16777216.0"},
      {0.3f, "0.3"},
  };
  // The f32 rows straddle the switches to exponent form: 1e12 prints in full and 1e13 does not,
  // while 1.25e-6 stays plain and 1.25e-7 does not.
  for (const auto& c : cases) EXPECT_EQ(kit::format_f32(c.value), c.text) << c.text;
}

TEST(FloatText, F64AsSerdeJsonPrintsIt) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},     {1.0, "1.0"},          {1e-7, "1e-7"},         {1.5e16, "1.5e16"},
      {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {0.0001, "0.0001"}, {0.00001, "0.00001"}, {1e-6, "1e-6"},
      {0.30000000000000004, "0.30000000000000004"}, {-1234.5678, "-1234.5678"},
      {static_cast<double>(0.1f), "0.10000000149011612"}, {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(kit::format_f64(c.value), c.text) << c.text;
}

TEST(FloatText, ShortestTextRoundTripsAtItsOwnWidth) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::uint32_t> bits32;
  for (int i = 0; i < 20000; ++i) {
    std::uint32_t b = bits32(rng);
    float f;
    std::memcpy(&f, &b, sizeof f);
    // A random pattern can be NaN, which compares unequal even to itself, so non-finite values are
    // left out.
    if (!std::isfinite(f)) continue;
    const std::string t = kit::format_f32(f);
    EXPECT_EQ(std::strtof(t.c_str(), nullptr), f) << t;
    // The factor usually gives a double that no float holds, so the f64 printer needs more digits
    // than the f32 one.
    const std::string d = kit::format_f64(static_cast<double>(f) * 1.000000001);
    EXPECT_EQ(std::strtod(d.c_str(), nullptr), static_cast<double>(f) * 1.000000001) << d;
  }
}

TEST(FloatText, RustDebugForm) {
  EXPECT_EQ(kit::debug_f32(1.0f), "1.0");
  EXPECT_EQ(kit::debug_f32(0.1f), "0.1");
  EXPECT_EQ(kit::debug_f32(1e-7f), "1e-7");
  EXPECT_EQ(kit::debug_f64(1e16), "1e16");
  EXPECT_EQ(kit::debug_f64(1.5e15), "1500000000000000.0");
  EXPECT_EQ(kit::debug_f64(0.0001), "0.0001");
  EXPECT_EQ(kit::debug_f32(std::nanf("")), "NaN");
  EXPECT_EQ(kit::debug_f64(-INFINITY), "-inf");
}

// At an exact tie between two shortest forms, `{:?}` (rustc 1.95's core::fmt) takes the
// upper one and serde_json (ryu) the even one; both read back to the value. Expected
// texts: printed by rustc 1.95 and serde_json 1.0.87.
TEST(FloatText, DebugFormRoundsTiesUp) {
  struct F32Case {
    float value;
    const char* debug;
    const char* json;
  };
  // At 1070198.25 neighbouring floats lie 0.125 apart, so any text within 0.0625 reads back. Both
  // .2 and .3 are 0.05 away: a tie. For 1070198.375, .4 is 0.025 away and .3 is too far.
  const F32Case f32s[] = {
      {1070198.25f, "1070198.3", "1070198.2"},
      {-1070198.25f, "-1070198.3", "-1070198.2"},
      {1070198.375f, "1070198.4", "1070198.4"},  // no tie
      {0.5f, "0.5", "0.5"},
  };
  for (const auto& c : f32s) {
    EXPECT_EQ(kit::debug_f32(c.value), c.debug) << c.json;
    EXPECT_EQ(kit::format_f32(c.value), c.json) << c.debug;
    EXPECT_EQ(std::strtof(kit::debug_f32(c.value).c_str(), nullptr), c.value) << c.debug;
  }
  struct F64Case {
    double value;
    const char* debug;
    const char* json;
  };
  const F64Case f64s[] = {
      {621647007078451.25, "621647007078451.3", "621647007078451.2"},
      {121523648423370.625, "121523648423370.63", "121523648423370.62"},
      {2.5, "2.5", "2.5"},
      {0.1, "0.1", "0.1"},
  };
  for (const auto& c : f64s) {
    EXPECT_EQ(kit::debug_f64(c.value), c.debug) << c.json;
    EXPECT_EQ(kit::format_f64(c.value), c.json) << c.debug;
    EXPECT_EQ(std::strtod(kit::debug_f64(c.value).c_str(), nullptr), c.value) << c.debug;
  }
}

}  // namespace
