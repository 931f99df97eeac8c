// Random and mutated frames through the frame parser and every payload decoder.
// Deterministic (fixed seed) and bounded, so it runs in every CI pass. What it
// checks: nothing crashes or reads out of bounds (run it under ASan to see the
// latter), every failure is one of the documented errors, and whatever decodes
// re-encodes to a payload that decodes to the same value.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kt_protocol/command/codec.hpp"
#include "kt_protocol/command/codes.hpp"
#include "kt_protocol/command/pump.hpp"
#include "kt_protocol/command/sensor.hpp"
#include "kt_protocol/command/types/common.hpp"
#include "kt_protocol/command/types/optical_density.hpp"
#include "kt_protocol/command/types/pump.hpp"
#include "kt_protocol/command/types/systems/tff.hpp"
#include "kt_protocol/command/types/test_device.hpp"
#include "kt_protocol/command/valve.hpp"
#include "kt_protocol/protocol/v1.hpp"

namespace {

namespace pc = kt_protocol::postcard;
namespace cmd = kt_protocol::command;
namespace v1 = kt_protocol::protocol::v1;
using kt_protocol::Data;
using kt_protocol::Error;
using Bytes = std::vector<std::uint8_t>;

// Both tests loop this many times and take their minimum success counts as fractions of it. At
// 100000 the floors are 25000 parsed frames and 2000 decoded payloads.
constexpr int kIterations = 100000;

// One decoder per payload type: decode, and when it decodes, check that the value
// survives another encode/decode.
using Decoder = std::function<bool(std::span<const std::uint8_t> payload)>;

// Erases the payload type so that decoders for unrelated types fit in one vector. The result only
// says whether the payload decoded; a wrong error kind or a failed round trip is recorded as a
// test failure, which the calling loop finds through HasFailure().
template <class T>
Decoder decoder() {
  return [](std::span<const std::uint8_t> payload) {
    Bytes buf(payload.begin(), payload.end());
    // The decoder is given a private, mutable copy of the payload. buf has to outlive value,
    // because a decoded EdsPayload holds text that points into the decoded buffer.
    auto value = pc::from_bytes_cobs<T>(buf);
    if (!value) {
      const auto e = value.error();
      // Only kinds that bad input can cause are accepted. An encoder kind such as
      // SerializeBufferFull coming out of a decode would be a failure.
      EXPECT_TRUE(e == pc::Error::DeserializeUnexpectedEnd || e == pc::Error::DeserializeBadVarint ||
                  e == pc::Error::DeserializeBadBool || e == pc::Error::DeserializeBadUtf8 ||
                  e == pc::Error::DeserializeBadOption || e == pc::Error::DeserializeBadEncoding ||
                  e == pc::Error::SerdeDeCustom)
          << "unexpected error kind " << static_cast<int>(e);
      return false;
    }
    Data again;
    if (!pc::to_cobs(*value, again)) return true;  // a value may legitimately be too big to re-encode
    // The second decode runs on its own buffer, so value and the bytes behind it stay intact for
    // the comparison below.
    auto back = pc::from_bytes_cobs<T>(again.as_mut_slice());
    EXPECT_TRUE(back.has_value()) << "re-encoded value does not decode";
    // Compare bytes, not values: NaN payloads compare unequal to themselves.
    if (back) {
      EXPECT_EQ(pc::to_vec(*back), pc::to_vec(*value));
    }
    return true;
  };
}

// The tests pick from this list by index, so adding, removing or reordering entries changes which
// input meets which decoder, and an iteration number from an earlier failure no longer points at
// the same case.
std::vector<Decoder> all_decoders() {
  namespace pump = cmd::pump;
  namespace types = cmd::types;
  return {
      decoder<v1::EdsPayload>(),
      decoder<v1::IdAssignment>(),
      decoder<v1::Reset>(),
      decoder<pump::start::Commands>(),
      decoder<pump::stop::Commands>(),
      decoder<pump::change_speed::Commands>(),
      decoder<pump::status::Commands>(),
      decoder<pump::peristaltic::stat::Commands>(),
      decoder<pump::syringe::stat::Commands>(),
      decoder<types::pump::peristaltic::masterflex::set_config::Commands>(),
      decoder<types::pump::peristaltic::masterflex::set_calibration::Commands>(),
      decoder<types::pump::peristaltic::kestrane::set_config::Commands>(),
      decoder<types::pump::peristaltic::kestrane::calc_frequency::Commands>(),
      decoder<types::pump::peristaltic::kestrane::status::Commands>(),
      decoder<types::pump::syringe::tricontinent::set_config::Commands>(),
      decoder<types::pump::syringe::tricontinent::set_plunger::Commands>(),
      decoder<types::pump::syringe::tricontinent::initialize::Commands>(),
      decoder<types::pump::syringe::tricontinent::status::Commands>(),
      decoder<cmd::valve::rotary::set_position::Commands>(),
      decoder<cmd::valve::pinch::set_position::Commands>(),
      decoder<cmd::valve::pinch::status::Commands>(),
      decoder<types::common::set_config::Commands>(),
      decoder<cmd::balance::tare::Commands>(),
      decoder<cmd::balance::status::Commands>(),
      decoder<cmd::pressure::transducer::status::Commands>(),
      decoder<cmd::ph::set_calibration::Commands>(),
      decoder<cmd::ph::status::Commands>(),
      decoder<cmd::optical_density::status::Commands>(),
      decoder<types::optical_density::kestrane::set_config::Commands>(),
      decoder<types::test_device::set_roc::Commands>(),
      decoder<types::test_device::status::Commands>(),
      decoder<types::systems::tff::set_config::Commands>(),
      decoder<types::systems::tff::action::Commands>(),
      decoder<types::systems::tff::status::Commands>(),
  };
}

// Valid frames to mutate: real payloads of several shapes.
std::vector<Bytes> seed_frames() {
  namespace pump = cmd::pump;
  std::vector<Bytes> seeds;
  // The ASSERT returns from this lambda only, so a payload that fails to encode marks the test
  // failed and is left out while the remaining seeds are still built.
  auto add = [&](const auto& payload, std::uint16_t code) {
    auto frame = cmd::encode_frame(payload, 7, code);
    ASSERT_TRUE(frame.has_value());
    seeds.emplace_back(frame->begin(), frame->end());
  };
  pump::start::Commands start;
  // Twelve entries alternate between modes 0 and 1, and every third one (0, 3, 6, 9) lacks both
  // optional fields, so mutations can hit present and absent option tags in one long list.
  for (int i = 0; i < 12; ++i)
    start.commands.push_back(pump::start::Command{static_cast<std::uint8_t>(i % 2), 1, 3, 1.5f * static_cast<float>(i),
                                                  i % 3 ? std::optional<float>(2.f) : std::nullopt,
                                                  i % 3 ? std::optional<std::uint8_t>(4) : std::nullopt});
  add(start, cmd::codes::kStart);
  add(cmd::types::common::set_config::Commands{*kt_protocol::Text<32>::from("balance-1")}, cmd::codes::kSetConfig);
  add(cmd::balance::status::Commands{{12.5f, 3}, {std::nullopt, 1}}, cmd::codes::kStatus);
  // 300, 65535 and 70000 need varints of two, three and three bytes, which gives the mutations
  // continuation bits to break.
  add(cmd::types::test_device::status::Commands{{2, 300}, {65535, 70000}}, cmd::codes::kStatus);
  add(v1::EdsPayload{"PP3", 99, 4, 500}, cmd::codes::kDeviceAnnouncement);
  cmd::types::systems::tff::status::Commands tff_status;
  tff_status.pinch_valve = 3.f;
  add(tff_status, cmd::codes::kStatus);
  add(cmd::types::pump::syringe::tricontinent::set_config::Commands{
          *kt_protocol::Text<32>::from("s"),
          {cmd::pump::syringe::stat::Command{1.f, 2.f, *kt_protocol::Text<32>::from("glass"), 3.f, 1}},
          {}},
      cmd::codes::kSetConfig);
  return seeds;
}

// Applies one to four random edits in place. Each edit sees the result of the one before, so the
// size is read afresh every round.
void mutate(Bytes& b, std::mt19937& rng) {
  std::uniform_int_distribution<int> kind(0, 5);
  std::uniform_int_distribution<int> byte(0, 255);
  const int n = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < n; ++k) {
    // An earlier erase or truncation can leave nothing, and rng() % 0 would be undefined, so an
    // empty frame gets a byte instead.
    if (b.empty()) {
      b.push_back(static_cast<std::uint8_t>(byte(rng)));
      continue;
    }
    const std::size_t at = rng() % b.size();
    switch (kind(rng)) {
      case 0: b[at] = static_cast<std::uint8_t>(byte(rng)); break;
      case 1: b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
      case 2: b.erase(b.begin() + static_cast<std::ptrdiff_t>(at)); break;
      case 3: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(byte(rng))); break;
      // at can be 0, which empties the frame; the next round, if there is one, then pushes a byte.
      case 4: b.resize(at); break;  // truncate
      default: b[at] = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0x00 : 0xFF); break;
    }
  }
}

// Re-signs a mutated frame so that the payload decoders see the mutation rather
// than the checksum refusing it.
void fix_checksum(Bytes& b) {
  // Frames too short to hold a header and a payload byte, or with a damaged start byte, stay as
  // they are and exercise the parser's own refusals.
  if (b.size() < v1::kHeaderLen + 1 || b[0] != v1::kStartByte) return;
  std::uint8_t field[3];
  v1::encode_field(v1::checksum(b), field);
  // The checksum field takes three bytes at offsets 8 to 10, just before the payload.
  std::copy(field, field + 3, b.begin() + 8);
}

// Running totals over the whole fuzz run. decoded counts a subset of parsed, since only a parsed
// frame reaches a decoder.
struct Outcome {
  int parsed = 0;
  int decoded = 0;
};

// Parses one input and passes the payload of an accepted frame to a decoder. The ASSERTs leave
// only this function, so the caller has to check for failure after each call.
void check_parse(const Bytes& input, const std::vector<Decoder>& decoders, std::mt19937& rng, Outcome& out) {
  auto parsed = v1::parse_command(input);
  if (!parsed) {
    using Parsing = kit::Case<"Parsing", kt_protocol::ParsingError>;
    const bool documented = parsed.error().is<Parsing>() || parsed.error() == Error::from_slice_error();
    ASSERT_TRUE(documented) << parsed.error().to_string();
    return;
  }
  const auto& m = parsed->markers.payload_marker;
  // The range is checked before it is used: the third assertion indexes the buffer with m.end - 1,
  // the position of the closing COBS delimiter.
  ASSERT_LE(m.start, m.end);
  ASSERT_LE(m.end, parsed->buffer.size());
  ASSERT_EQ(parsed->buffer[m.end - 1], 0x00);
  ++out.parsed;
  // The decoder is drawn at random and ignores the frame's command code, so payloads also meet
  // types they were not encoded for.
  if (decoders[rng() % decoders.size()](parsed->payload())) ++out.decoded;
}

TEST(ProtocolFuzz, RandomAndMutatedFrames) {
  std::mt19937 rng(0x6B74'7072u);  // fixed: failures must reproduce
  const auto decoders = all_decoders();
  const auto seeds = seed_frames();
  ASSERT_FALSE(seeds.empty());

  Outcome outcome;
  for (int i = 0; i < kIterations; ++i) {
    Bytes input;
    if (i % 4 == 0) {
      input.resize(rng() % 64);
      // Iterations divisible by 8 use only the bytes 0 to 3; the other random inputs use the full
      // byte range.
      for (auto& b : input) b = static_cast<std::uint8_t>(rng() % (i % 8 == 0 ? 4 : 256));
    } else {
      input = seeds[rng() % seeds.size()];
      mutate(input, rng);
      // Odd iterations, half of the run, get a matching checksum. Those with i % 4 == 2 keep the
      // old one, so the checksum refusal is exercised as well.
      if (i % 2) fix_checksum(input);
    }
    check_parse(input, decoders, rng, outcome);
    // Stops at the first bad input, so the log names one iteration instead of repeating the
    // failure thousands of times.
    if (HasFailure()) {
      ADD_FAILURE() << "iteration " << i;
      return;
    }
  }
  // The run must reach the payload decoders and their success path, or it tests nothing.
  EXPECT_GT(outcome.parsed, kIterations / 4);
  // Counts payloads that decoded as the randomly drawn type, hence a much lower floor than for
  // parsed frames.
  EXPECT_GT(outcome.decoded, kIterations / 50);
  std::printf("frames parsed %d, payloads decoded %d of %d\n", outcome.parsed, outcome.decoded, kIterations);
}

// Skips the frame parser and feeds COBS-framed random bytes straight to the decoders, so no input
// is lost to header or checksum checks.
TEST(ProtocolFuzz, EveryDecoderOnRandomPayloads) {
  std::mt19937 rng(0x70617931u);
  const auto decoders = all_decoders();
  int decoded = 0;
  for (int i = 0; i < kIterations; ++i) {
    Bytes raw(rng() % 96);
    // Small values make valid tags, counts and lengths likely; the rest is noise.
    for (auto& b : raw) b = static_cast<std::uint8_t>(rng() % 2 ? rng() % 3 : rng() % 256);
    Data framed;
    ASSERT_TRUE(pc::cobs_encode(raw, framed).has_value());
    // Every fifth input gets one byte overwritten after framing to break the COBS structure. The
    // modulus leaves out the last byte, so the final delimiter survives, and the size check keeps
    // it above zero.
    if (i % 5 == 0 && framed.size() > 1) framed[rng() % (framed.size() - 1)] = static_cast<std::uint8_t>(rng() % 256);
    // Taking the decoders in turn gives each of the 34 about 2941 inputs.
    if (decoders[static_cast<std::size_t>(i) % decoders.size()](framed.as_slice())) ++decoded;
    if (HasFailure()) {
      ADD_FAILURE() << "iteration " << i;
      return;
    }
  }
  EXPECT_GT(decoded, kIterations / 50);
  std::printf("payloads decoded %d of %d\n", decoded, kIterations);
}

}  // namespace
