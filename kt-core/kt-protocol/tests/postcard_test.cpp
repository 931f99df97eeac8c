/*
 * Pins down the exact bytes of the postcard wire format and its COBS framing, in both directions,
 * for integers, floats, options, text and lists. Most value cases pass through two template
 * helpers, one that encodes and decodes a value against expected bytes and one that expects a
 * given decode error. The framing cases use a second pair of helpers that add and strip the COBS
 * frame. Cases that need more than equality, such as NaN, borrowed text or the full buffer, call
 * the codec directly. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kt_protocol/command/list.hpp"
#include "kt_protocol/postcard.hpp"
#include "kit/testing/text.hpp"

namespace {

namespace pc = kt_protocol::postcard;
using kt_protocol::Data;
using kt_protocol::Text;
using Bytes = std::vector<std::uint8_t>;

using kit::testing::hex;

// Checks both directions, so an encoder and decoder that agree on the same wrong bytes still fail.
// The final comparison uses the type's own ==, which means a NaN cannot be tested through here.
template <class T>
void expect_bytes(const T& value, const Bytes& bytes) {
  EXPECT_EQ(hex(pc::to_vec(value)), hex(bytes));
  auto back = pc::from_bytes<T>(bytes);
  // Must stop here on failure, since the next line dereferences the result. ASSERT leaves only
  // this helper; the calling test goes on with its next case.
  ASSERT_TRUE(back.has_value()) << static_cast<int>(back.error());
  EXPECT_EQ(*back, value);
}

template <class T>
void expect_error(const Bytes& bytes, pc::Error error) {
  auto r = pc::from_bytes<T>(bytes);
  ASSERT_FALSE(r.has_value()) << "decoded although malformed";
  EXPECT_EQ(r.error(), error) << pc::to_string(r.error());
}

TEST(ProtocolCompact, Varints) {
  struct Case {
    std::uint32_t value;
    Bytes bytes;
  };
  // Seven bits per byte, lowest group first, with the top bit set on all but the last byte. 300
  // has low bits 0x2C, written as 0xAC, and 300 >> 7 = 2 follows as 0x02.
  const Case cases[] = {
      {0, {0x00}},         {1, {0x01}},         {127, {0x7F}},
      {128, {0x80, 0x01}}, {300, {0xAC, 0x02}}, {16384, {0x80, 0x80, 0x01}},
      {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("u32 " + std::to_string(c.value));
    expect_bytes<std::uint32_t>(c.value, c.bytes);
    // The integer's width is not on the wire, so a value that fits 16 bits has the same bytes
    // under both types.
    if (c.value <= 0xFFFF) expect_bytes<std::uint16_t>(static_cast<std::uint16_t>(c.value), c.bytes);
  }
  expect_bytes<std::uint16_t>(0xFFFF, {0xFF, 0xFF, 0x03});
}

TEST(ProtocolCompact, VarintLimits) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool u16_ok, u32_ok;
    pc::Error error;
  };
  // Two bytes carry 14 bits, so a u16 has 2 bits left for its third byte (at most 3). Four bytes
  // carry 28, so a u32 has 4 left for its fifth (at most 15). The {} in the first row is a filler
  // that is never compared, as both widths succeed there.
  const Case cases[] = {
      {"u16 third byte 3", {0xFF, 0xFF, 0x03}, true, true, {}},
      {"u16 third byte 4", {0xFF, 0xFF, 0x04}, false, true, pc::Error::DeserializeBadVarint},
      {"u16 fourth byte", {0x80, 0x80, 0x80, 0x01}, false, true, pc::Error::DeserializeBadVarint},
      {"u32 fifth byte 15", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, false, true, pc::Error::DeserializeBadVarint},
      {"u32 fifth byte 16", {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, false, false, pc::Error::DeserializeBadVarint},
      {"u32 sixth byte", {0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, false, false, pc::Error::DeserializeBadVarint},
      {"ends inside", {0x80}, false, false, pc::Error::DeserializeUnexpectedEnd},
      {"empty", {}, false, false, pc::Error::DeserializeUnexpectedEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = pc::from_bytes<std::uint16_t>(c.bytes);
    EXPECT_EQ(a.has_value(), c.u16_ok);
    // The error is compared only where a failure was expected. An unexpected failure has already
    // been reported by the line above, and the row's error would not apply to it.
    if (!a && !c.u16_ok) {
      EXPECT_EQ(a.error(), c.error);
    }
    auto b = pc::from_bytes<std::uint32_t>(c.bytes);
    EXPECT_EQ(b.has_value(), c.u32_ok);
    if (!b && !c.u32_ok) {
      EXPECT_EQ(b.error(), c.error);
    }
  }
}

TEST(ProtocolCompact, ZigzagI32) {
  struct Case {
    std::int32_t value;
    Bytes bytes;
  };
  // Zigzag maps n >= 0 to 2n and n < 0 to -2n - 1, which keeps small negatives short. -64 becomes
  // 127 and fits one byte; 64 becomes 128 and needs two.
  const Case cases[] = {
      {0, {0x00}},  {-1, {0x01}},         {1, {0x02}},         {-2, {0x03}},
      {2, {0x04}},  {-64, {0x7F}},        {64, {0x80, 0x01}},  {std::numeric_limits<std::int32_t>::max(), {0xFE, 0xFF, 0xFF, 0xFF, 0x0F}},
      {std::numeric_limits<std::int32_t>::min(), {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("i32 " + std::to_string(c.value));
    expect_bytes<std::int32_t>(c.value, c.bytes);
  }
}

TEST(ProtocolCompact, FloatsLittleEndian) {
  // 2.5f is 0x40200000 in IEEE 754, written lowest byte first.
  expect_bytes<float>(2.5f, {0x00, 0x00, 0x20, 0x40});
  expect_bytes<float>(12.5f, {0x00, 0x00, 0x48, 0x41});
  expect_bytes<double>(1.0, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F});
  // NaN never equals itself, so it is decoded by hand and tested with isnan.
  auto nan = pc::from_bytes<float>(Bytes{0x00, 0x00, 0xC0, 0x7F});
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
  expect_error<float>({0x00, 0x00, 0x20}, pc::Error::DeserializeUnexpectedEnd);
  expect_error<double>({0, 0, 0, 0, 0, 0, 0xF0}, pc::Error::DeserializeUnexpectedEnd);
}

TEST(ProtocolCompact, BoolsAndOptions) {
  expect_bytes<bool>(true, {0x01});
  expect_bytes<bool>(false, {0x00});
  expect_error<bool>({0x02}, pc::Error::DeserializeBadBool);
  expect_bytes<std::optional<std::uint8_t>>(std::nullopt, {0x00});
  expect_bytes<std::optional<std::uint8_t>>(7, {0x01, 0x07});
  // The bad tag is reported even though a payload byte follows it.
  expect_error<std::optional<std::uint8_t>>({0x02, 0x07}, pc::Error::DeserializeBadOption);
  expect_error<std::optional<std::uint8_t>>({0x01}, pc::Error::DeserializeUnexpectedEnd);
}

TEST(ProtocolCompact, TextWithCapacity) {
  expect_bytes(*Text<32>::from("pump"), {0x04, 'p', 'u', 'm', 'p'});
  expect_bytes(Text<32>{}, {0x00});

  // Braces make this a vector holding the single byte 32, the length prefix; parentheses would
  // make 32 zero bytes.
  Bytes name32{32};
  name32.insert(name32.end(), 32, 'a');
  auto ok = pc::from_bytes<Text<32>>(name32);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 32u);

  Bytes name33{33};
  name33.insert(name33.end(), 33, 'a');
  expect_error<Text<32>>(name33, pc::Error::SerdeDeCustom);
  // The same bytes are a valid unbounded text.
  EXPECT_TRUE(pc::from_bytes<std::string>(name33).has_value());

  // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte.
  expect_error<Text<32>>({0x02, 0xC3, 0x28}, pc::Error::DeserializeBadUtf8);
  expect_error<Text<32>>({0x03, 0xED, 0xA0, 0x80}, pc::Error::DeserializeBadUtf8);  // surrogate
  expect_error<Text<32>>({0x02, 0xC0, 0x80}, pc::Error::DeserializeBadUtf8);        // overlong NUL
  expect_error<Text<32>>({0x05, 'a'}, pc::Error::DeserializeUnexpectedEnd);
  // The length prefix counts bytes, not characters: three characters here, five bytes.
  expect_bytes(*Text<32>::from("\xC3\xA9t\xC3\xA9"), {0x05, 0xC3, 0xA9, 't', 0xC3, 0xA9});

  EXPECT_FALSE(Text<16>::from(std::string(17, 'x')).has_value());
  EXPECT_FALSE(Text<16>::from("\xFF").has_value());
}

TEST(ProtocolCompact, BorrowedTextPointsIntoInput) {
  const Bytes bytes{0x03, 'a', 'b', 'c', 0x09};
  auto v = pc::from_bytes<std::string_view>(bytes);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "abc");
  // The view starts right after the one-byte length, with no copy made. It is therefore valid only
  // while the input lives, which is why the input is a named variable.
  EXPECT_EQ(static_cast<const void*>(v->data()), static_cast<const void*>(bytes.data() + 1));
}

TEST(ProtocolCompact, ListsAndFixedArrays) {
  expect_bytes(std::vector<std::uint8_t>{}, {0x00});
  expect_bytes(std::vector<std::uint16_t>{1, 300}, {0x02, 0x01, 0xAC, 0x02});
  // A fixed array has no count prefix, because its length is part of the type.
  expect_bytes(std::array<std::uint8_t, 3>{1, 2, 3}, {0x01, 0x02, 0x03});
  expect_error<std::vector<std::uint8_t>>({0x03, 0x01, 0x02}, pc::Error::DeserializeUnexpectedEnd);
}

TEST(ProtocolCompact, HostileCountsAllocateOnlyWhatTheInputHolds) {
  // A count of 2^32-1 with three bytes behind it: the reader must fail on the
  // bytes, not on memory.
  const Bytes bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0x00, 0x00};
  // The three 0x00 bytes read as three empty options; the fourth element then finds no input.
  auto r = pc::from_bytes<std::vector<std::optional<float>>>(bytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), pc::Error::DeserializeUnexpectedEnd);
  // The first malformed element is what is reported, not the short input.
  auto bad = pc::from_bytes<std::vector<std::optional<float>>>(Bytes{0x05, 0x02});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), pc::Error::DeserializeBadOption);
  // Text lengths past the input never allocate either.
  auto text = pc::from_bytes<std::string>(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'a'});
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), pc::Error::DeserializeUnexpectedEnd);
}

TEST(ProtocolCompact, TrailingBytesAreIgnored) {
  // Decoding stops once the value is complete, so success does not tell a caller that the whole
  // input was used.
  auto r = pc::from_bytes<std::uint8_t>(Bytes{0x05, 0x06, 0x07});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 5);
}

// ---- COBS -------------------------------------------------------------------------

Bytes cobs(const Bytes& raw) {
  Data out;
  auto s = pc::cobs_encode(raw, out);
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not compile
  // in a function that returns one.
  EXPECT_TRUE(s.has_value());
  return Bytes(out.begin(), out.end());
}

// Takes its argument by value because decoding overwrites the buffer. The returned count is the
// decoded length, and the resize drops the leftover tail.
Bytes uncobs(Bytes framed) {
  auto n = pc::cobs_decode_in_place(framed);
  EXPECT_TRUE(n.has_value());
  if (!n) return {};
  framed.resize(*n);
  return framed;
}

TEST(ProtocolCobs, KnownEncodings) {
  struct Case {
    const char* name;
    Bytes raw;
    Bytes framed;
  };
  // Each code byte is the distance to the next zero or to the end of the data. In "mixed", 0x03
  // covers 11 22 and the zero after them, and 0x02 covers 33 up to the delimiter.
  const Case cases[] = {
      {"empty", {}, {0x01, 0x00}},
      {"one zero", {0x00}, {0x01, 0x01, 0x00}},
      {"two zeros", {0x00, 0x00}, {0x01, 0x01, 0x01, 0x00}},
      {"mixed", {0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33, 0x00}},
      {"no zero", {0x11, 0x22, 0x33, 0x44}, {0x05, 0x11, 0x22, 0x33, 0x44, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(cobs(c.raw)), hex(c.framed));
    EXPECT_EQ(hex(uncobs(c.framed)), hex(c.raw));
  }
}

TEST(ProtocolCobs, FinalRunOf254NonZeroBytes) {
  Bytes raw(254);
  // Gives the values 1 to 254, so no zero splits the run.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i % 255 + 1);

  // The form this encoder writes: the code of the empty block that follows a
  // full block is kept.
  Bytes written{0xFF};
  written.insert(written.end(), raw.begin(), raw.end());
  written.push_back(0x01);
  written.push_back(0x00);
  EXPECT_EQ(hex(cobs(raw)), hex(written));

  // Both forms decode to the same bytes.
  Bytes shorter{0xFF};
  shorter.insert(shorter.end(), raw.begin(), raw.end());
  shorter.push_back(0x00);
  EXPECT_EQ(hex(uncobs(written)), hex(raw));
  EXPECT_EQ(hex(uncobs(shorter)), hex(raw));

  // 254 bytes followed by a zero and more data.
  Bytes longer = raw;
  // A 0xFF block implies no zero after it, so this zero needs its own 0x01 code, followed by 02
  // 42. Treating the full block like a shorter one would break the round trip.
  longer.push_back(0x00);
  longer.push_back(0x42);
  EXPECT_EQ(hex(uncobs(cobs(longer))), hex(longer));
}

TEST(ProtocolCobs, RoundTripsAroundBlockBoundaries) {
  for (std::size_t n : {0u, 1u, 253u, 254u, 255u, 256u, 508u, 509u, 1000u}) {
    for (int zeros : {0, 1}) {
      SCOPED_TRACE("n " + std::to_string(n) + " zeros " + std::to_string(zeros));
      Bytes raw(n);
      // With zeros on, indexes 3, 100, 197 and so on are zero; the other bytes run from 1 to 251.
      for (std::size_t i = 0; i < n; ++i) raw[i] = static_cast<std::uint8_t>(zeros && i % 97 == 3 ? 0 : i % 251 + 1);
      Bytes framed = cobs(raw);
      EXPECT_EQ(framed.back(), 0x00);
      // Only the last byte may be zero, as a reader splits frames at the delimiter.
      for (std::size_t i = 0; i + 1 < framed.size(); ++i) ASSERT_NE(framed[i], 0) << "at " << i;
      EXPECT_EQ(hex(uncobs(framed)), hex(raw));
    }
  }
}

TEST(ProtocolCobs, BadEncoding) {
  struct Case {
    const char* name;
    Bytes framed;
  };
  // The codes promise 4, 2 and 254 data bytes, more than each frame holds.
  const Case cases[] = {
      {"block past the delimiter", {0x05, 0x11, 0x00}},
      {"block past the end", {0x03, 0x11}},
      {"full block cut short", {0xFF, 0x01, 0x02, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buf = c.framed;
    auto r = pc::cobs_decode_in_place(buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), pc::Error::DeserializeBadEncoding);
  }
  // An empty payload (delimiter only) decodes to nothing; reading a value from it
  // is the unexpected end.
  Bytes only_delimiter{0x00};
  auto r = pc::from_bytes_cobs<std::uint8_t>(only_delimiter);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), pc::Error::DeserializeUnexpectedEnd);
}

TEST(ProtocolCobs, BufferFullAtTheCapacity) {
  // n non-zero bytes take n + ceil-ish(n/254) code bytes + 1 delimiter. Find the
  // largest raw length that fits and check one more fails.
  auto fits = [](std::size_t n) {
    Data out;
    return pc::cobs_encode(Bytes(n, 0x07), out).has_value();
  };
  std::size_t largest = 0;
  for (std::size_t n = 4000; n < 4096; ++n)
    if (fits(n)) largest = n;
  // 4079 data bytes: 16 full blocks (16 codes) + 15 bytes (1 code) + delimiter = 4097 > 4096,
  // so the largest is 4078: 16 codes + 1 code + 4078 + 1 = 4096.
  EXPECT_EQ(largest, 4078u);
  Data out;
  auto s = pc::cobs_encode(Bytes(4079, 0x07), out);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), pc::Error::SerializeBufferFull);
  EXPECT_TRUE(out.empty());

  // Zeros cost nothing extra: 4094 zero bytes become 4095 codes and a delimiter.
  EXPECT_TRUE(pc::cobs_encode(Bytes(4094, 0x00), out).has_value());
  EXPECT_EQ(out.size(), 4096u);
  // One more zero needs 4096 codes plus the delimiter, 4097 bytes in all.
  EXPECT_FALSE(pc::cobs_encode(Bytes(4095, 0x00), out).has_value());
}

TEST(ProtocolCompact, ErrorTexts) {
  EXPECT_EQ(pc::to_string(pc::Error::SerializeBufferFull), "The serialize buffer is full");
  EXPECT_EQ(pc::to_string(pc::Error::DeserializeBadOption), "Found an Option discriminant that wasn't 0 or 1");
  EXPECT_EQ(pc::to_string(pc::Error::DeserializeBadEncoding), "The original data was not well encoded");
  EXPECT_EQ(pc::to_string(pc::Error::DeserializeUnexpectedEnd), "Hit the end of buffer, expected more data");
  // The numeric values are pinned as well as the texts, so reordering the enum fails here.
  EXPECT_EQ(static_cast<int>(pc::Error::DeserializeUnexpectedEnd), 4);
  EXPECT_EQ(static_cast<int>(pc::Error::DeserializeBadOption), 9);
  EXPECT_EQ(static_cast<int>(pc::Error::DeserializeBadEncoding), 11);
  EXPECT_EQ(kit::debug(pc::Error::DeserializeBadVarint), "DeserializeBadVarint");
}

}  // namespace
