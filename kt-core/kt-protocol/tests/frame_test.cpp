/*
 * Tests the frame format, the byte buffer beneath it and the texts of protocol errors, using
 * GoogleTest. Frame tests compare fixed byte sequences in both directions, then damage, pad or
 * enlarge frames to pin down which error comes back. Buffer tests cover capacity limits, JSON and
 * debug forms, and the rule that bytes past the length read as zero. Most frame tests start from
 * the same two-byte payload or from the first worked frame, so offsets and sums below refer to
 * those 13 bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kit/serde.hpp"
#include "kt_protocol/command/codec.hpp"
#include "kt_protocol/data.hpp"
#include "kt_protocol/protocol/v1.hpp"
#include "kit/testing/text.hpp"

namespace {

using kt_protocol::Data;
using kt_protocol::Error;
using kt_protocol::ParsingError;
using Bytes = std::vector<std::uint8_t>;
namespace v1 = kt_protocol::protocol::v1;

using kit::testing::hex;

// The smallest payload used here: one byte and the closing zero that the parser looks for.
Data empty_payload() { return *Data::from_slice(Bytes{0x01, 0x00}); }

// A frame as the encoder returns it (its payload written into a scratch buffer).
Data cmd_frame() { return *kt_protocol::command::encode_frame(Bytes{1, 2, 3}, 4, 256); }

// One device id and command with the exact bytes expected for the two-byte payload.
struct WorkedFrame {
  std::uint8_t device_id;
  std::uint16_t command;
  Bytes frame;
};

// In the first row the sum is 1 + 255 + 3 + 1 + 6 for the head plus 1 for the payload, 267 or
// 0x010B, stored as 01 01 0B at offsets 8 to 10. In the third row it is only 12, so the high byte
// is zero and the field becomes 03 01 0C.
const WorkedFrame kWorkedFrames[] = {
    {255, 6, {0x01, 0xFF, 0x03, 0x01, 0x06, 0x07, 0x01, 0x01, 0x01, 0x01, 0x0B, 0x01, 0x00}},
    {255, 10, {0x01, 0xFF, 0x03, 0x01, 0x0A, 0x07, 0x01, 0x01, 0x01, 0x01, 0x0F, 0x01, 0x00}},
    {3, 256, {0x01, 0x03, 0x05, 0x01, 0x01, 0x07, 0x01, 0x01, 0x03, 0x01, 0x0C, 0x01, 0x00}},
    {7, 1, {0x01, 0x07, 0x03, 0x01, 0x01, 0x07, 0x01, 0x01, 0x03, 0x01, 0x0E, 0x01, 0x00}},
};

TEST(ProtocolFrame, WorkedFramesEncodeByteForByte) {
  for (const auto& c : kWorkedFrames) {
    SCOPED_TRACE("device " + std::to_string(c.device_id) + " command " + std::to_string(c.command));
    auto frame = empty_payload().to_v1_protocol(c.device_id, c.command);
    ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
    EXPECT_EQ(hex(frame->as_slice()), hex(c.frame));
  }
}

TEST(ProtocolFrame, WorkedFramesDecode) {
  for (const auto& c : kWorkedFrames) {
    SCOPED_TRACE("device " + std::to_string(c.device_id) + " command " + std::to_string(c.command));
    auto cmd = v1::parse_command(c.frame);
    ASSERT_TRUE(cmd.has_value()) << cmd.error().to_string();
    EXPECT_EQ(cmd->markers.device_id, c.device_id);
    EXPECT_EQ(cmd->markers.command, c.command);
    EXPECT_EQ(cmd->markers.message_id, 0);
    // The marker is a half-open range: the payload starts after the 11 header bytes, and 13 lies
    // just past its closing zero.
    EXPECT_EQ(cmd->markers.payload_marker, (v1::PayloadMarker{11, 13}));
    EXPECT_EQ(hex(cmd->buffer.as_slice()), hex(c.frame));
  }
}

// Pins the exact debug text, including field order and the marker printed as a pair.
TEST(ProtocolFrame, DecodedFrameDebugForm) {
  auto cmd = v1::parse_command(kWorkedFrames[0].frame);
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(kit::debug(cmd->markers),
            "Markers { device_id: 255, command: 6, message_id: 0, payload_marker: (11, 13) }");
  EXPECT_EQ(kit::debug(*cmd),
            "CommandV1 { markers: Markers { device_id: 255, command: 6, message_id: 0, payload_marker: (11, 13) }, "
            "buffer: Data([1, 255, 3, 1, 6, 7, 1, 1, 1, 1, 11, 1, 0]) }");
  v1::ProtocolCommandMessage msg{4, *Data::from_slice(Bytes{1, 255, 3})};
  EXPECT_EQ(kit::debug(msg), "ProtocolCommandMessage { device_id: 4, data: Data([1, 255, 3]) }");
}

TEST(ProtocolFrame, FieldFlagEncoding) {
  struct Case {
    std::uint16_t value;
    std::uint8_t flags, hi, lo;
  };
  // The rows cover each combination of zero and nonzero halves. Values 0, 1, 256 and 257 all store
  // 01 01 as their value bytes and differ only in the flag byte: 07, 03, 05 and 01.
  const Case cases[] = {
      {0, 0x07, 0x01, 0x01},      {1, 0x03, 0x01, 0x01},      {256, 0x05, 0x01, 0x01},
      {257, 0x01, 0x01, 0x01},    {0x0102, 0x01, 0x01, 0x02}, {0x0201, 0x01, 0x02, 0x01},
      {0x0200, 0x05, 0x02, 0x01}, {0x00FF, 0x03, 0x01, 0xFF}, {0xFFFF, 0x01, 0xFF, 0xFF},
      {2, 0x03, 0x01, 0x02},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("value " + std::to_string(c.value));
    std::uint8_t out[3];
    v1::encode_field(c.value, out);
    EXPECT_EQ(out[0], c.flags);
    EXPECT_EQ(out[1], c.hi);
    EXPECT_EQ(out[2], c.lo);
    EXPECT_EQ(v1::decode_field(out), c.value);
    // And through a whole frame, as the command code.
    auto frame = empty_payload().to_v1_protocol(9, c.value);
    ASSERT_TRUE(frame.has_value());
    auto cmd = v1::parse_command(frame->as_slice());
    ASSERT_TRUE(cmd.has_value());
    EXPECT_EQ(cmd->markers.command, c.value);
  }
}

TEST(ProtocolFrame, HeaderNeverHoldsZero) {
  // The counter is 32 bits wide because a 16-bit one would wrap after 65534 and never end the
  // loop. Steps of 7 still reach commands with a zero low byte, such as 1792, which is 0x0700.
  for (std::uint32_t command = 0; command <= 0xFFFF; command += 7) {
    auto frame = empty_payload().to_v1_protocol(1, static_cast<std::uint16_t>(command));
    ASSERT_TRUE(frame.has_value());
    // The device id is 1 here because that byte is written as given, without the zero substitution
    // used for fields.
    for (std::size_t i = 0; i < v1::kHeaderLen; ++i) ASSERT_NE((*frame)[i], 0) << "command " << command;
  }
}

// Cuts a valid frame at growing lengths, then breaks one property at a time, so each input stops
// at a known check in the parser.
TEST(ProtocolFrame, ParsingErrorsInOrderOfChecks) {
  Bytes valid = kWorkedFrames[0].frame;
  Bytes bad_sum = valid;
  // The correct low byte is 0x0B, so the stored sum is one too high.
  bad_sum[11 - 1] = 0x0C;  // checksum low byte
  Bytes header_only(valid.begin(), valid.begin() + 11);
  Bytes no_end = header_only;
  no_end.push_back(0x05);
  no_end.push_back(0x07);
  Bytes too_long(5000, 0x22);
  // The frame at the front is intact, so parsing passes the checksum and fails only when all 5013
  // bytes are copied into the buffer.
  too_long.insert(too_long.begin(), valid.begin(), valid.end());

  struct Case {
    const char* name;
    Bytes input;
    Error error;
  };
  const Case cases[] = {
      {"empty", {}, Error::parsing(ParsingError::MissingAll)},
      {"no start byte", {0x00, 0x22, 0x33}, Error::parsing(ParsingError::MissingAll)},
      {"start byte only", {0x01}, Error::parsing(ParsingError::MissingId)},
      {"noise then start byte", {0x00, 0x02, 0x01}, Error::parsing(ParsingError::MissingId)},
      {"no command", {0x01, 0xFF}, Error::parsing(ParsingError::MissingCommand)},
      {"L=3", {0x01, 0xFF, 0x03}, Error::parsing(ParsingError::MissingMessageId)},
      {"L=5", {0x01, 0xFF, 0x03, 0x01, 0x06}, Error::parsing(ParsingError::MissingMessageId)},
      {"L=6", {0x01, 0xFF, 0x03, 0x01, 0x06, 0x07}, Error::parsing(ParsingError::MissingAll)},
      {"L=10", Bytes(valid.begin(), valid.begin() + 10), Error::parsing(ParsingError::MissingAll)},
      {"header only", header_only, Error::parsing(ParsingError::MissingEndMarker)},
      {"no delimiter", no_end, Error::parsing(ParsingError::MissingEndMarker)},
      {"bad checksum", bad_sum, Error::parsing(ParsingError::BadChecksum)},
      {"valid frame in more than 4096 bytes", too_long, Error::from_slice_error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = v1::parse_command(c.input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error) << r.error().to_string();
  }
}

TEST(ProtocolFrame, ChecksumCoversCommandAndPayloadButNotMessageId) {
  const Bytes valid = kWorkedFrames[0].frame;
  // These are the summed bytes after the start byte: device id, the three command bytes and the
  // first payload byte. Offset 0 is left out because changing it would move the point where the
  // parser finds its start.
  for (std::size_t offset : {1u, 2u, 3u, 4u, 11u}) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    Bytes changed = valid;
    // Picks a nonzero value that differs from the current byte, so the sum must change without
    // adding a new end marker.
    changed[offset] = static_cast<std::uint8_t>(changed[offset] == 0x02 ? 0x03 : 0x02);
    auto r = v1::parse_command(changed);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::parsing(ParsingError::BadChecksum));
  }
  for (std::size_t offset : {5u, 6u, 7u}) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    Bytes changed = valid;
    // Each change still decodes to a nonzero id. At offset 5, flags 05 clear only the low byte and
    // give 256; at offset 6 the result is 1024, and at offset 7 it is 4.
    changed[offset] = 0x05;
    auto r = v1::parse_command(changed);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_NE(r->markers.message_id, 0);
  }
}

// Two bytes of noise move the marker from 11 and 13 to 13 and 15. The noise and the two trailing
// bytes stay in the buffer, but payload() returns only the marked range.
TEST(ProtocolFrame, LeadingNoiseAndTrailingBytes) {
  Bytes input{0x00, 0x22};
  input.insert(input.end(), kWorkedFrames[0].frame.begin(), kWorkedFrames[0].frame.end());
  input.insert(input.end(), {0x0D, 0x0A});
  auto cmd = v1::parse_command(input);
  ASSERT_TRUE(cmd.has_value()) << cmd.error().to_string();
  EXPECT_EQ(cmd->markers.device_id, 255);
  EXPECT_EQ(cmd->markers.command, 6);
  EXPECT_EQ(cmd->markers.payload_marker, (v1::PayloadMarker{13, 15}));
  EXPECT_EQ(cmd->buffer.size(), input.size());
  EXPECT_EQ(hex(cmd->payload()), "01 00");
}

TEST(ProtocolFrame, PayloadLimit) {
  // A COBS payload of 4085 bytes (delimiter included) makes a full 4096-byte frame.
  Bytes payload(4085, 0x05);
  payload.back() = 0x00;
  auto frame = Data::from_slice(payload)->to_v1_protocol(3, 256);
  ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
  EXPECT_EQ(frame->size(), 4096u);
  auto cmd = v1::parse_command(frame->as_slice());
  ASSERT_TRUE(cmd.has_value()) << cmd.error().to_string();
  EXPECT_EQ(cmd->markers.payload_marker, (v1::PayloadMarker{11, 4096}));

  // 4086 is one byte over the limit, while 4096 fills the buffer and leaves no room for a header.
  // Both fit in from_slice, so the error comes from the framing step.
  for (std::size_t n : {4086u, 4096u}) {
    SCOPED_TRACE("payload " + std::to_string(n));
    Bytes big(n, 0x05);
    auto r = Data::from_slice(big)->to_v1_protocol(3, 256);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::buffer_full());
  }
}

TEST(ProtocolFrame, DeviceIdZeroStillRoundTrips) {
  // Device id 0 is never assigned, but if one is encoded the checksum stops at it
  // on both sides, so the frame still decodes.
  auto frame = empty_payload().to_v1_protocol(0, 6);
  ASSERT_TRUE(frame.has_value());
  auto cmd = v1::parse_command(frame->as_slice());
  ASSERT_TRUE(cmd.has_value()) << cmd.error().to_string();
  EXPECT_EQ(cmd->markers.device_id, 0);
}

// Checks both sides of the 4096-byte limit, the zeroed state of a new buffer, and that a copy and
// a JSON round trip compare equal to the source.
TEST(ProtocolData, FromSliceAndCopy) {
  EXPECT_TRUE(Data::from_slice(Bytes(4096, 7)).has_value());
  auto over = Data::from_slice(Bytes(4097, 7));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), Error::from_slice_error());

  Data fresh;
  EXPECT_EQ(fresh.size(), 0u);
  EXPECT_EQ(fresh.capacity(), 4096u);
  for (std::size_t i = 0; i < Data::kCapacity; ++i) ASSERT_EQ(fresh[i], 0);

  auto d = *Data::from_slice(Bytes{1, 255, 3});
  Data copy = d;
  EXPECT_EQ(copy, d);
  EXPECT_EQ(kit::debug(copy), "Data([1, 255, 3])");
  EXPECT_EQ(kit::debug(Data{}), "Data([])");
  EXPECT_EQ(kit::to_json(d), "[1,255,3]");
  auto back = kit::from_json<Data>("[1,255,3]");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, d);
}

TEST(ProtocolData, NoByteBeyondTheLengthIsLeftUninitialised) {
  // Indexes past size() on purpose, up to kCapacity, to look at bytes that the length hides.
  auto all_zero_from = [](const Data& d, std::size_t from) {
    for (std::size_t i = from; i < Data::kCapacity; ++i)
      if (d[i] != 0) return false;
    return true;
  };
  // A scratch buffer full of stale bytes, as a codec leaves one before it writes.
  Data scratch = Data::for_overwrite();
  // A nonzero fill makes stale bytes visible: with a length of 3, any 0xAB found from index 3 on
  // in a copy was carried over from the source.
  std::memset(scratch.storage(), 0xAB, Data::kCapacity);
  scratch.set_size(3);

  const Data copy = scratch;
  EXPECT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy[0], 0xAB);
  EXPECT_TRUE(all_zero_from(copy, 3)) << "copy construction";

  // The target first holds 100 bytes of 7, so indexes 3 to 99 would keep old data if assignment
  // wrote only the three used bytes.
  Data assigned = *Data::from_slice(Bytes(100, 7));
  assigned = scratch;
  EXPECT_TRUE(all_zero_from(assigned, 3)) << "copy assignment over a longer frame";

  const Data empty_copy = Data();
  EXPECT_TRUE(all_zero_from(empty_copy, 0)) << "copy of a new buffer";

  const auto sliced = *Data::from_slice(Bytes{1, 2});
  EXPECT_TRUE(all_zero_from(sliced, 2)) << "from_slice";

  // The encoder works in a scratch buffer, so this checks that the frame it returns has a clean
  // tail as well.
  auto frame = cmd_frame();
  EXPECT_TRUE(all_zero_from(frame, frame.size())) << "encoded frame";
}

TEST(ProtocolData, PushStopsAtCapacity) {
  // Starting one byte short lets the first push fill the last slot and the second one fail. The
  // refused push must leave both the size and the byte at index 4095 as they were.
  auto d = *Data::from_slice(Bytes(4095, 1));
  EXPECT_TRUE(d.push(2).has_value());
  auto full = d.push(3);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), Error::push_error());
  EXPECT_EQ(d.size(), 4096u);
  EXPECT_EQ(d[4095], 2);
  // After clear() the full capacity is available again, so 4096 bytes fit and one more is refused.
  d.clear();
  EXPECT_TRUE(d.extend_from_slice(Bytes(4096, 1)).has_value());
  EXPECT_FALSE(d.extend_from_slice(Bytes(1, 1)).has_value());
}

TEST(ProtocolError, DebugTexts) {
  struct Case {
    Error error;
    const char* text;
  };
  // Variants that carry a value print it in parentheses, whether it is a number or a nested
  // enumerator; the others print only their name. The loop expects to_string() to give the same
  // text as the debug form.
  const Case cases[] = {
      {Error::buffer_full(), "BufferFull"},
      {Error::from_slice_error(), "FromSliceError"},
      {Error::invalid_command(7), "InvalidCommand(7)"},
      {Error::parsing(ParsingError::BadChecksum), "Parsing(BadChecksum)"},
      {Error::parsing(ParsingError::MissingId), "Parsing(MissingId)"},
      {Error::payload_codec(kt_protocol::postcard::Error::DeserializeBadOption), "PayloadCodec(DeserializeBadOption)"},
      {Error::push_error(), "PushError"},
      {Error::unknown_command(), "UnknownCommand"},
      {Error::out_of_bounds(), "OutOfBounds"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kit::debug(c.error), c.text);
    EXPECT_EQ(c.error.to_string(), c.text);
  }
  // Variant order is part of the interface.
  EXPECT_EQ(Error::out_of_bounds().index(), 7u);
  // Together with the checks beside it, this fails if a variant or enumerator is inserted before
  // these positions or reordered across them.
  EXPECT_EQ(Error::parsing(ParsingError::MissingAll).index(), 3u);
  EXPECT_EQ(static_cast<int>(ParsingError::BadChecksum), 6);
}

}  // namespace
