/*
 * Pins the wire format of the command payloads and the JSON and debug text that come from the same
 * types. Expected bytes written by hand are checked in both directions, then payloads travel
 * through encode_frame, parse_command and decode and must come back equal. Further tests cover
 * malformed payloads and full buffers with the exact error each gives, the conversion of start
 * commands to pump parameters, and the packed TriContinent words. The last group reads the JSON
 * forms of commands and lists and turns them into their wire types. The tests share only constants
 * and small helpers, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kit/serde.hpp"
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
#include "kt_protocol/device/pump.hpp"
#include "kt_protocol/protocol/v1.hpp"
#include "kit/testing/text.hpp"

namespace {

namespace pc = kt_protocol::postcard;
namespace cmd = kt_protocol::command;
namespace v1 = kt_protocol::protocol::v1;
namespace pump = kt_protocol::command::pump;
namespace mf = kt_protocol::command::types::pump::peristaltic::masterflex;
namespace ks = kt_protocol::command::types::pump::peristaltic::kestrane;
namespace tc = kt_protocol::command::types::pump::syringe::tricontinent;
namespace od = kt_protocol::command::types::optical_density::kestrane;
namespace tff = kt_protocol::command::types::systems::tff;
namespace td = kt_protocol::command::types::test_device;
using kt_protocol::Data;
using kt_protocol::Error;
using kt_protocol::Text;
using Bytes = std::vector<std::uint8_t>;

using kit::testing::hex;

// Joins byte fragments so that an expected encoding can be written as prefix, shared entry and
// suffix.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Dereferences the conversion without a check, so it is only for literals of at most 32 bytes.
Text<32> name(std::string_view s) { return *Text<32>::from(s); }

// Shared sample entry; kStartCwBytes below is its encoding, so the two must change together.
const pump::start::Command kStartCw{0, 1, 2, 2.5f, std::nullopt, std::nullopt};
// One byte each for 0, 1 and 2, then 2.5f as little-endian 0x40200000 (00 00 20 40), then a zero
// tag for each absent option: nine bytes in all.
const Bytes kStartCwBytes{0x00, 0x01, 0x02, 0x00, 0x00, 0x20, 0x40, 0x00, 0x00};

// ---- the byte examples ------------------------------------------------------------

struct ByteCase {
  // One row of the byte table. The two functions hide the payload type, so rows of different types
  // fit in one array.
  std::string name;
  std::function<Bytes()> encode;
  // Takes the bytes as an argument so that the test can pass the handwritten ones rather than the
  // encoder's output.
  std::function<bool(const Bytes&)> decodes_back;
  Bytes bytes;
};

// Builds a row from a value and its expected encoding. Both lambdas keep their own copy of the
// value, and the comparison uses ==, so a value containing NaN would never match.
template <class T>
ByteCase byte_case(std::string name, T value, Bytes bytes) {
  return {std::move(name), [value] { return pc::to_vec(value); },
          [value](const Bytes& b) {
            auto back = pc::from_bytes<T>(b);
            return back.has_value() && *back == value;
          },
          std::move(bytes)};
}

TEST(ProtocolPayload, ByteExamples) {
  // Index 1 is the second pump. Its neighbours stay absent, so the expected bytes also fix the
  // position of each slot.
  tff::action::Commands start_pump2;
  start_pump2.pumps[1] = tff::action::PumpAction{tff::action::kRun, kStartCw};
  tff::action::Commands stop_pump2;
  stop_pump2.pumps[1] = tff::action::PumpAction{tff::action::kStop, std::nullopt};

  // Lists start with a count and each entry with an option tag, while the TFF types have fixed
  // slots and no count. 12.5f is 0x41480000, hence 00 00 48 41. 300 is 2 * 128 + 44, so its varint
  // is 0xAC (44 with the continuation bit) and 0x02. In the TFF status, 39 bytes are three pump
  // entries of 13 that are present even when zero, and 7 are tags of absent parts.
  const ByteCase cases[] = {
      byte_case("start entry, continuous clockwise 2.5 in unit 2", std::optional<pump::start::Command>(kStartCw),
                cat({{0x01}, kStartCwBytes})),
      byte_case("empty command list", pump::stop::Commands{}, {0x00}),
      byte_case("two channels, first absent, second a one-byte 1",
                pump::stop::Commands{std::nullopt, pump::stop::Command{1}}, {0x02, 0x00, 0x01, 0x01}),
      byte_case("rotary set_position port 3", cmd::valve::rotary::set_position::Commands{{{3, std::nullopt}}},
                {0x01, 0x01, 0x03, 0x00}),
      byte_case("rotary set_position port 3 with 5", cmd::valve::rotary::set_position::Commands{{{3, 5}}},
                {0x01, 0x01, 0x03, 0x01, 0x05}),
      byte_case("balance status 12.5 kg", cmd::balance::status::Commands{{12.5f, 3}},
                {0x01, 0x01, 0x00, 0x00, 0x48, 0x41, 0x01, 0x03}),
      byte_case("pinch set_position, only the second of three",
                cmd::valve::pinch::set_position::Commands{std::nullopt, cmd::valve::pinch::set_position::Command{2.5f},
                                                          std::nullopt},
                {0x03, 0x00, 0x01, 0x00, 0x00, 0x20, 0x40, 0x00}),
      byte_case("optical-density set_config without blocks", od::set_config::Commands{name("od"), {}, {}},
                {0x01, 0x02, 'o', 'd', 0x00, 0x00}),
      byte_case("test device status rate 2 value 300", td::status::Commands{{2, 300}}, {0x01, 0x02, 0xAC, 0x02}),
      byte_case("TFF set_config, all absent", tff::set_config::Commands::make(), Bytes(6, 0x00)),
      byte_case("TFF start pump 2", start_pump2,
                cat({{0x00, 0x01, 0x00, 0x01}, kStartCwBytes, {0x00}, Bytes(6, 0x00), {0x00}})),
      byte_case("TFF stop pump 2", stop_pump2, cat({{0x00, 0x01, 0x01, 0x00, 0x00}, Bytes(7, 0x00)})),
      byte_case("TFF status, optional parts absent", tff::status::Commands{}, Bytes(39 + 7, 0x00)),
      byte_case("initialize, first flag", [] {
        tc::initialize::Commands c;
        // The first flag is the top bit of a 16-bit word. 0x8000 is 2 * 16384, so its varint has
        // two empty groups with continuation bits, 80 80, and then 02.
        c.flags[0] = true;
        return c;
      }(), {0x80, 0x80, 0x02}),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as hex text so that a mismatch prints readable bytes.
    EXPECT_EQ(hex(c.encode()), hex(c.bytes));
    // Decodes the handwritten bytes, so an encoder and a decoder that are wrong in the same way
    // cannot pass together.
    EXPECT_TRUE(c.decodes_back(c.bytes));
  }
}

// The compact payload is the single count byte 00. COBS replaces that zero with the codes 01 01
// and adds the delimiter 00.
TEST(ProtocolPayload, EmptyCommandListIsFramedAs010100) {
  auto framed = cmd::encode(pump::stop::Commands{});
  ASSERT_TRUE(framed.has_value());
  EXPECT_EQ(hex(framed->as_slice()), "01 01 00");
}

// truncate only shortens: three entries cut to 2 leave two, and asking for 5 afterwards neither
// grows the list nor fails.
TEST(ProtocolPayload, CommandListsTruncate) {
  pump::start::Commands list{kStartCw, std::nullopt, kStartCw};
  list.truncate(2);
  EXPECT_EQ(list.size(), 2u);
  list.truncate(5);
  EXPECT_EQ(list.size(), 2u);
}

// ---- round trips through whole frames ---------------------------------------------

template <class T>
void expect_frame_round_trip(const char* what, const T& value, std::uint16_t code) {
  // The trace names the payload type, since every call fails at the same lines in here. An ASSERT
  // ends only this helper, so the remaining types are still checked.
  SCOPED_TRACE(what);
  auto frame = cmd::encode_frame(value, 42, code);
  ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
  auto parsed = v1::parse_command(frame->as_slice());
  ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
  EXPECT_EQ(parsed->markers.device_id, 42);
  EXPECT_EQ(parsed->markers.command, code);
  // parsed has to stay alive while back is used, because a decoded value may borrow text from the
  // parsed buffer.
  auto back = cmd::decode<T>(*parsed);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_TRUE(*back == value) << kit::debug(*back);
}

// Each call uses a value with distinct field contents where possible, so that swapped or dropped
// fields show up as inequality. A new payload type needs a line here, as nothing enumerates the
// types automatically.
TEST(ProtocolPayload, EveryPayloadTypeRoundTrips) {
  using namespace cmd::codes;
  // Covers an entry without its optional fields, an absent entry and an entry with everything set,
  // all in one list.
  expect_frame_round_trip("start", pump::start::Commands{kStartCw, std::nullopt, pump::start::Command{1, 2, 4, 10.f, 3.5f, 4}}, kStart);
  expect_frame_round_trip("stop", pump::stop::Commands{pump::stop::Command{1}, std::nullopt}, kStop);
  expect_frame_round_trip("change_speed", pump::change_speed::Commands{pump::change_speed::Command{3, 12.25f}}, kChangeSpeed);
  expect_frame_round_trip("pump status", pump::status::Commands{{1234.5, 3.25f, 1}, {0, 0, 0}}, kStatus);
  expect_frame_round_trip("peristaltic stat", pump::peristaltic::stat::Commands{pump::peristaltic::stat::Command{100.f, std::nullopt, 50.f}}, kSetConfig);
  expect_frame_round_trip("syringe stat",
                          pump::syringe::stat::Commands{pump::syringe::stat::Command{60.f, 14.5f, name("glass"), 5000.f, 2}},
                          kSetConfig);

  // Also used for the TFF pump further down. The absent member in the middle shows that the fields
  // after it keep their places.
  mf::scaling::Command scaling{*Text<16>::from("MF-123"), 1.f, 2.f, 3.f, 4.f, std::nullopt, 6.f, 7.f, 8.f};
  expect_frame_round_trip("masterflex set_config",
                          mf::set_config::Commands{name("feed"), {pump::peristaltic::stat::Command{1.f, 2.f, 3.f}}, {scaling, std::nullopt}},
                          kSetConfig);
  expect_frame_round_trip("masterflex set_calibration", mf::set_calibration::Commands{mf::set_calibration::Command{1, 0, 12.f}}, kSetCalibration);
  expect_frame_round_trip("kestrane set_config",
                          ks::set_config::Commands{std::nullopt, {}, {ks::scaling::Command{2.f, 200.f, 1.5f}}}, kSetConfig);
  expect_frame_round_trip("kestrane calc_frequency", ks::calc_frequency::Commands{ks::calc_frequency::Command{1}}, kCalcFrequency);
  // The negative second field checks that the sign survives the varint encoding.
  expect_frame_round_trip("kestrane status", ks::status::Commands{{120.f, -4000, 2}, {0.f, 123456, 1}}, kStatus);
  expect_frame_round_trip("tricontinent set_config",
                          tc::set_config::Commands{name("syringe"), {}, {tc::config::Command{3}, std::nullopt}}, kSetConfig);
  expect_frame_round_trip("tricontinent set_plunger", tc::set_plunger::Commands{tc::set_plunger::Command{9}}, kSetPlunger);
  tc::initialize::Commands init;
  // Only true flags are set, because false and absent share one encoding: a false flag would come
  // back absent and the comparison would fail. Indexes 0 and 15 are the two ends of the word.
  init.flags[0] = true;
  init.flags[7] = true;
  init.flags[15] = true;
  expect_frame_round_trip("tricontinent initialize", init, kInitialize);
  // By the layout in the StateWord test, 0x4155 means valve 5, plunger mode 1, status 1, booted,
  // error 0 and initialized.
  expect_frame_round_trip("tricontinent status", tc::status::Commands{{0x4155, 10.f, 20.f, 3000}}, kStatus);
  expect_frame_round_trip("rotary set_position", cmd::valve::rotary::set_position::Commands{{{3, 5}}, std::nullopt}, kRotarySetPosition);

  expect_frame_round_trip("common set_config", cmd::types::common::set_config::Commands{name("balance")}, kSetConfig);
  expect_frame_round_trip("pinch set_position", cmd::valve::pinch::set_position::Commands{cmd::valve::pinch::set_position::Command{40.f}}, kSetPosition);
  expect_frame_round_trip("pinch status", cmd::valve::pinch::status::Commands{{40.f}}, kStatus);
  expect_frame_round_trip("solenoid set_position", cmd::valve::solenoid::set_position::Commands{cmd::valve::solenoid::set_position::Command{1}}, kSetPosition);
  expect_frame_round_trip("balance tare", cmd::balance::tare::Commands{cmd::balance::tare::Command{1}, std::nullopt}, kTare);
  // The second entry is present but has both fields absent, which is a different encoding from an
  // absent entry.
  expect_frame_round_trip("balance status", cmd::balance::status::Commands{{12.5f, 3}, {std::nullopt, std::nullopt}}, kStatus);
  expect_frame_round_trip("pressure tare", cmd::pressure::transducer::tare::Commands{cmd::pressure::transducer::tare::Command{1}}, kTare);
  expect_frame_round_trip("pressure status", cmd::pressure::transducer::status::Commands{{760.f, 0}}, kStatus);
  expect_frame_round_trip("ph set_calibration", cmd::ph::set_calibration::Commands{cmd::ph::set_calibration::Command{7.f}, cmd::ph::set_calibration::Command{}}, kPhSetCalibration);
  expect_frame_round_trip("ph status", cmd::ph::status::Commands{{7.01f}, {std::nullopt}}, kStatus);
  expect_frame_round_trip("optical density status", cmd::optical_density::status::Commands{{1.f, 2000.f, 30.f}}, kStatus);
  expect_frame_round_trip("temperature stat", cmd::temperature::stat::Commands{cmd::temperature::stat::Command{-80.f, 200.f, 1}}, kSetConfig);

  od::set_config::Commands od_config{name("od"), std::nullopt, std::nullopt};
  // The grid has to exist before the loop assigns into it; dereferencing an empty optional is
  // undefined.
  od_config.calibration.emplace();
  // The first number encodes the position, ch * 10 + p, so channel 2, point 4 holds 24 and a
  // transposed or shifted grid cannot compare equal.
  for (std::size_t ch = 0; ch < 3; ++ch)
    for (std::size_t p = 0; p < 5; ++p)
      (*od_config.calibration)[ch][p] = {static_cast<float>(ch * 10 + p), 0.1f * static_cast<float>(p), 0.5f};
  // Unlike the full calibration, the update is sparse: one point is set, itself with an absent
  // middle value, and the other points stay absent.
  od_config.update.emplace();
  (*od_config.update)[1][3] = od::config::OptionalCalibrationPoint{100.f, std::nullopt, 2.f};
  expect_frame_round_trip("optical density set_config", od_config, kSetConfig);

  expect_frame_round_trip("test device set_roc", td::set_roc::Commands{td::set_roc::Command{65535}, std::nullopt}, kSetRoc);
  // 0xFFFFFFFF is the largest 32-bit value and needs the longest varint for that width, five
  // bytes.
  expect_frame_round_trip("test device status", td::status::Commands{{2, 300}, {0, 0xFFFFFFFF}}, kStatus);

  // make() gives a config with every slot absent, so only the parts assigned below carry data.
  tff::set_config::Commands tff_config = tff::set_config::Commands::make();
  tff_config.pumps[0] = tff::set_config::PumpSetConfig{name("feed"), pump::peristaltic::stat::Command{1.f, 2.f, 3.f}, scaling};
  tff_config.balance = cmd::types::common::set_config::Commands{name("scale")};
  expect_frame_round_trip("tff set_config", tff_config, kSetConfig);
  tff::action::Commands tff_action;
  tff_action.pumps[2] = tff::action::PumpAction{tff::action::kRun, kStartCw};
  // Covers the three states of an optional bool. Here absent and false must stay distinct, unlike
  // in the initialize flags.
  tff_action.balance = {std::nullopt, false, true};
  tff_action.pinch_valve = tff::action::PinchValveAction{true, 30.f};
  expect_frame_round_trip("tff action", tff_action, kAction);
  tff::status::Commands tff_status;
  // The pump slots in a status are plain values rather than options, so pumps 0 and 2 are sent
  // with their defaults.
  tff_status.pumps[1] = {5.0, 1.5f, 1};
  tff_status.balance[0] = cmd::balance::status::Command{100.f, 0};
  tff_status.pressure[2] = cmd::pressure::transducer::status::Command{1.f, 1};
  tff_status.pinch_valve = 55.f;
  expect_frame_round_trip("tff status", tff_status, kStatus);

  expect_frame_round_trip("id assignment", v1::IdAssignment{12, 0xDEADBEEF, true}, kIdAssignment);
  expect_frame_round_trip("reset", v1::Reset{true, 1500}, kReset);
}

// The decoded type code is a view, not a copy, so a caller must keep the parsed command alive for
// as long as it uses the payload.
TEST(ProtocolPayload, EdsPayloadBorrowsItsTypeCode) {
  v1::EdsPayload eds{"PP3", 0x12345678, 4, 500};
  auto frame = cmd::encode_frame(eds, 255, cmd::codes::kDeviceAnnouncement);
  ASSERT_TRUE(frame.has_value());
  auto parsed = v1::parse_command(frame->as_slice());
  ASSERT_TRUE(parsed.has_value());
  auto back = cmd::decode<v1::EdsPayload>(*parsed);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->type_code, "PP3");
  EXPECT_EQ(back->random_id, 0x12345678u);
  EXPECT_EQ(back->requested_id, std::optional<std::uint8_t>(4));
  EXPECT_EQ(back->interval_ms, 500);
  // Checks that the view starts inside the parsed buffer. Equal text alone would not tell a
  // borrowed string from a copy.
  const auto* buf = parsed->buffer.data();
  EXPECT_TRUE(back->type_code.data() >= reinterpret_cast<const char*>(buf) &&
              back->type_code.data() < reinterpret_cast<const char*>(buf + parsed->buffer.size()));
}

// ---- payload errors -------------------------------------------------------------------

// A frame whose payload is the given compact bytes, COBS-framed.
v1::CommandV1 frame_with(const Bytes& compact, std::uint16_t code = 1) {
  // Wraps the bytes in a frame with a correct checksum, so parsing succeeds and whatever is wrong
  // with them shows up only in decode. The command is returned by value, which lets a test alter
  // its buffer afterwards.
  Data payload;
  EXPECT_TRUE(pc::cobs_encode(compact, payload).has_value());
  auto frame = std::move(payload).to_v1_protocol(5, code);
  auto parsed = v1::parse_command(frame->as_slice());
  EXPECT_TRUE(parsed.has_value());
  return *parsed;
}

TEST(ProtocolPayload, DecodeErrorsAreTheSerializersKinds) {
  // Both names are an option tag, a length byte and the text. 33 and 32 sit on either side of the
  // Text<32> capacity, so one must fail and the other decode.
  Bytes name33{0x01, 33};
  name33.insert(name33.end(), 33, 'n');
  Bytes name32{0x01, 32};
  name32.insert(name32.end(), 32, 'n');

  // The decode function drops the decoded value and keeps only the error, so one table can hold
  // cases for several payload types.
  struct Case {
    const char* name;
    std::function<std::expected<void, Error>(v1::CommandV1&)> decode;
    v1::CommandV1 frame;
    std::optional<Error> error;  // none: decodes
  };
  // One wrapper per payload type used below. Each changes the typed result into a common one with
  // no value.
  auto as_common = [](v1::CommandV1& f) -> std::expected<void, Error> {
    auto r = cmd::decode<cmd::types::common::set_config::Commands>(f);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  auto as_stop = [](v1::CommandV1& f) -> std::expected<void, Error> {
    auto r = cmd::decode<pump::stop::Commands>(f);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  auto as_test_status = [](v1::CommandV1& f) -> std::expected<void, Error> {
    auto r = cmd::decode<td::status::Commands>(f);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // The compact byte 01 is framed as 02 01 00. Byte 11 is the first one after the header and holds
  // the block code 02, which is overwritten next.
  auto bad_cobs = frame_with({0x01});
  bad_cobs.buffer[11] = 0x05;  // block code past the delimiter (checksum not rechecked here)

  // A u16 varint carries 7 + 7 bits in its first two bytes, leaving 2 bits for the third, so 3 is
  // its highest value and 04 is refused. In "list ends early" the count promises three entries but
  // the bytes stop after one. The 33-byte name is well formed on the wire and fails only on
  // capacity, hence the custom error kind.
  Case cases[] = {
      {"empty payload", as_common, frame_with({}), Error::payload_codec(pc::Error::DeserializeUnexpectedEnd)},
      {"option tag 2", as_common, frame_with({0x02}), Error::payload_codec(pc::Error::DeserializeBadOption)},
      {"list option tag 2", as_stop, frame_with({0x01, 0x02, 0x01}), Error::payload_codec(pc::Error::DeserializeBadOption)},
      {"name of 33 bytes", as_common, frame_with(name33), Error::payload_codec(pc::Error::SerdeDeCustom)},
      {"name of 32 bytes", as_common, frame_with(name32), std::nullopt},
      {"name not UTF-8", as_common, frame_with({0x01, 0x01, 0xFF}), Error::payload_codec(pc::Error::DeserializeBadUtf8)},
      {"u16 third byte above 3", as_test_status, frame_with({0x01, 0xFF, 0xFF, 0x04, 0x00}),
       Error::payload_codec(pc::Error::DeserializeBadVarint)},
      {"list ends early", as_stop, frame_with({0x03, 0x01, 0x01}), Error::payload_codec(pc::Error::DeserializeUnexpectedEnd)},
      {"bad COBS", as_common, bad_cobs, Error::payload_codec(pc::Error::DeserializeBadEncoding)},
  };
  // The loop variable is a non-const reference because the decode functions take the frame by
  // mutable reference.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.decode(c.frame);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), *c.error) << r.error().to_string();
  }
}

TEST(ProtocolPayload, EncodeBufferFullIsPayloadCodec) {
  // 1400 start entries of 10 bytes do not fit 4096 bytes.
  pump::start::Commands many;
  // Each entry is an option tag plus the nine bytes of kStartCwBytes, so the list needs about
  // 14000 bytes.
  many.commands.assign(1400, kStartCw);
  auto r = cmd::encode(many);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::payload_codec(pc::Error::SerializeBufferFull));

  // One that fits the payload buffer but not the frame is the frame's BufferFull.
  pump::stop::Commands stops;
  // The count takes 2 bytes and each entry 2 (tag and value), so 2030 entries make 4062. COBS adds
  // a code byte for every started block of 254, here 16, plus the delimiter: 4079.
  stops.commands.assign(2030, pump::stop::Command{1});  // 4062 compact bytes, 4079 COBS-framed: fits both
  EXPECT_TRUE(cmd::encode_frame(stops, 1, cmd::codes::kStop).has_value());
  // Six more entries start a 17th COBS block: 4074 + 17 + 1 = 4092. That still fits the 4096-byte
  // payload buffer but not the space left after the 11-byte header.
  stops.commands.assign(2036, pump::stop::Command{1});  // 4074 compact bytes, 4092 COBS-framed: over 4085
  // Encoding the payload alone must succeed first; this shows that the failure below comes from
  // framing and not from the serializer.
  auto payload = cmd::encode(stops);
  ASSERT_TRUE(payload.has_value());
  auto frame = cmd::encode_frame(stops, 1, cmd::codes::kStop);
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error(), Error::buffer_full());
}

// ---- pump vocabulary -------------------------------------------------------------------

TEST(ProtocolPumpVocabulary, Texts) {
  namespace dp = kt_protocol::device::pump;
  // to_string gives the lower-case, hyphenated wording and kit::debug the enumerator's own name.
  // The two are separate texts, so renaming an enumerator changes only what debug should print.
  EXPECT_EQ(dp::to_string(dp::Mode::Continuous), "continuous");
  EXPECT_EQ(dp::to_string(dp::Mode::Finite), "finite");
  EXPECT_EQ(kit::debug(dp::Mode::Finite), "Finite");
  EXPECT_EQ(dp::peristaltic::to_string(dp::peristaltic::Status::CounterClockwise), "counter-clockwise");
  EXPECT_EQ(kit::debug(dp::peristaltic::Status::CounterClockwise), "CounterClockwise");
  EXPECT_EQ(dp::syringe::to_string(dp::syringe::Status::Withdrawing), "withdrawing");
  EXPECT_EQ(dp::syringe::to_string(dp::syringe::Status::Paused), "paused");
}

TEST(ProtocolPumpVocabulary, StartParamsConversions) {
  namespace dp = kt_protocol::device::pump;
  using Cmd = pump::start::Command;
  // Each command is converted for both pump kinds, since they accept different ranges from the
  // same wire entry.
  struct Case {
    const char* name;
    Cmd command;
    std::string peristaltic;  // debug of the error, or "ok"
    std::string syringe;
  };
  // The peristaltic conversion accepts any of these status bytes, rate units up to 4 and finite
  // units up to 6. The syringe conversion refuses status 9, rate units 4 and finite units 6. Mode
  // 2, rate units 5 and finite units 7 fail for both.
  const Case cases[] = {
      {"valid continuous", {0, 1, 2, 2.5f, std::nullopt, std::nullopt}, "ok", "ok"},
      {"mode 2", {2, 1, 2, 1.f, std::nullopt, std::nullopt}, "InvalidMode(2)", "InvalidMode(2)"},
      {"status 9", {0, 9, 2, 1.f, std::nullopt, std::nullopt}, "ok", "InvalidStatus(9)"},
      {"status 3", {0, 3, 2, 1.f, std::nullopt, std::nullopt}, "ok", "ok"},
      {"rate units 4", {0, 1, 4, 1.f, std::nullopt, std::nullopt}, "ok", "InvalidRateUnits(4)"},
      {"rate units 5", {0, 1, 5, 1.f, std::nullopt, std::nullopt}, "InvalidRateUnits(5)", "InvalidRateUnits(5)"},
      {"finite units 6", {1, 1, 0, 1.f, 2.f, 6}, "ok", "InvalidFiniteUnits(6)"},
      {"finite units 7", {1, 1, 0, 1.f, 2.f, 7}, "InvalidFiniteUnits(7)", "InvalidFiniteUnits(7)"},
      {"finite units 1", {1, 1, 0, 1.f, 2.f, 1}, "ok", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = dp::peristaltic::StartParams::try_from(c.command);
    EXPECT_EQ(p ? std::string("ok") : kit::debug(p.error()), c.peristaltic);
    auto s = dp::syringe::StartParams::try_from(c.command);
    EXPECT_EQ(s ? std::string("ok") : kit::debug(s.error()), c.syringe);
  }

  // The unknown status 9 is accepted and becomes Stopped. The absent finite units become 7, a
  // number that the table above shows being refused when a command sends it explicitly.
  auto p = dp::peristaltic::StartParams::try_from({0, 9, 2, 2.5f, std::nullopt, std::nullopt});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->status, dp::peristaltic::Status::Stopped);
  EXPECT_EQ(p->finite_units, 7);
  EXPECT_EQ(p->rate, 2.5f);
  // Finite mode with a value but no units still converts: the units come out as 2 and the value is
  // passed on unchanged.
  auto s = dp::syringe::StartParams::try_from({1, 2, 1, 3.f, 10.f, std::nullopt});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->mode, dp::Mode::Finite);
  EXPECT_EQ(s->status, dp::syringe::Status::Withdrawing);
  EXPECT_EQ(s->finite_units, 2);
  EXPECT_EQ(s->finite_value, std::optional<float>(10.f));
}

// Flag 0 is the highest bit of the word and flag 15 the lowest, the reverse of the usual bit
// numbering.
TEST(ProtocolTriContinent, InitializeWord) {
  tc::initialize::Commands c;
  EXPECT_EQ(tc::encode_optional_initialize(c), 0);
  c.flags[0] = true;
  EXPECT_EQ(tc::encode_optional_initialize(c), 0x8000);
  // Clears the first flag, so the next word shows flag 15 alone.
  c = {};
  c.flags[15] = true;
  EXPECT_EQ(tc::encode_optional_initialize(c), 0x0001);
  c.flags[3] = false;  // false and absent are the same on the wire
  EXPECT_EQ(tc::encode_optional_initialize(c), 0x0001);
  // Clear bits decode to absent rather than false, so a word can give back true flags but never an
  // explicit false.
  auto back = tc::decode_optional_initialize(0x8001);
  EXPECT_EQ(back.flags[0], std::optional<bool>(true));
  EXPECT_EQ(back.flags[15], std::optional<bool>(true));
  EXPECT_EQ(back.flags[3], std::nullopt);
  // The JSON is an array of all sixteen slots in index order, with null for each clear bit.
  EXPECT_EQ(kit::to_json(back), "[true,null,null,null,null,null,null,null,null,null,null,null,null,null,null,true]");
}

TEST(ProtocolTriContinent, StateWord) {
  // valve 5, plunger mode 2, infusing, booted, error 3, initialized.
  const std::uint16_t state = 5 | (2 << 4) | (1 << 6) | (1 << 8) | (3 << 9) | (1 << 14);
  // The state word adds up to 0x4765: 5 + 0x20 + 0x40 + 0x100 + 0x600 + 0x4000. Each accessor
  // below must isolate its own bits, since the neighbouring fields are mostly non-zero.
  tc::status::Command s{state, 1.f, 2.f, 3};
  EXPECT_EQ(s.valve_position(), 5);
  EXPECT_EQ(s.plunger_mode(), 2);
  EXPECT_EQ(s.status(), 1);
  EXPECT_TRUE(s.booted());
  EXPECT_EQ(s.c_series_error(), 3);
  EXPECT_TRUE(s.initialized());
}

// A TFF pump has single members where the MasterFlex config has lists, so the conversion wraps
// each in a list of one.
TEST(ProtocolTff, PumpSetConfigToMasterFlex) {
  tff::set_config::PumpSetConfig p{name("feed"), pump::peristaltic::stat::Command{1.f, 2.f, 3.f}, std::nullopt};
  auto mf_config = p.to_masterflex();
  EXPECT_EQ(mf_config.name, p.name);
  ASSERT_EQ(mf_config.stat.size(), 1u);
  EXPECT_EQ(mf_config.stat[0], p.stat);
  // The absent config becomes one absent entry, not an empty list, so the list keeps the slot of
  // its one pump.
  ASSERT_EQ(mf_config.config.size(), 1u);
  EXPECT_EQ(mf_config.config[0], std::nullopt);
}

// ---- the same declarations give JSON and debug text ------------------------------------

TEST(ProtocolPayload, DeclarationsAlsoGiveJsonAndDebug) {
  // An integer is accepted for a float field, a member left out reads as absent, and a null
  // element keeps its place in the list as an absent entry.
  auto stat = kit::from_json<pump::peristaltic::stat::Commands>(
      R"([{"tubing_length_mm": 100, "max_ml_min": 50.5}, null])");
  ASSERT_TRUE(stat.has_value()) << stat.error().message;
  ASSERT_EQ(stat->size(), 2u);
  EXPECT_EQ((*stat)[0]->tubing_length_mm, std::optional<float>(100.f));
  EXPECT_EQ((*stat)[0]->tubing_id_mm, std::nullopt);
  EXPECT_EQ((*stat)[1], std::nullopt);

  // The text has 34 characters. It is refused with its real length in the message rather than cut
  // to 32.
  auto too_long = kit::from_json<cmd::types::common::set_config::Commands>(
      R"({"name": "0123456789012345678901234567890123"})");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().text(), "invalid length 34, expected a string no more than 32 bytes long");

  // A list holding one absent entry and an empty list have to stay distinguishable in the debug
  // text: [None] against [].
  mf::set_config::Commands c{name("p1"), {std::nullopt}, {}};
  EXPECT_EQ(kit::debug(c), "Commands { name: Some(\"p1\"), stat: Commands([None]), config: Commands([]) }");
  EXPECT_EQ(kit::debug(pump::stop::Commands{pump::stop::Command{1}}), "Commands([Some(Command { stop: 1 })])");
}

}  // namespace

namespace {

// CommandT reads a command as a positional JSON array instead of an object. The integer 10 for the
// float field is written back as 10.0, so the text can change while the value does not.
TEST(ProtocolJsonForms, CommandTupleForms) {
  auto start = kit::from_json<pump::start::CommandT>("[1, 2, 3, 2.5, 10, 4]");
  ASSERT_TRUE(start.has_value()) << start.error().message;
  EXPECT_EQ(start->command, (pump::start::Command{1, 2, 3, 2.5f, 10.f, 4}));
  EXPECT_EQ(kit::to_json(*start), "[1,2,3,2.5,10.0,4]");
  EXPECT_EQ(kit::debug(*start), "CommandT(1, 2, 3, 2.5, Some(10.0), Some(4))");

  struct Case {
    const char* name;
    // Each function copies the message into a string while the temporary parse result is still
    // alive.
    std::function<std::string()> error;
    const char* text;
  };
  // Too few elements are reported with the length found, but a surplus element is reported as
  // trailing characters, because reading stops after the sixth. The rotary command needs its
  // second element even though it may be null.
  const Case cases[] = {
      {"start too short", [] { return std::string(kit::from_json<pump::start::CommandT>("[1, 2]").error().text()); },
       "invalid length 2, expected tuple struct CommandT with 6 elements"},
      {"start too long", [] { return std::string(kit::from_json<pump::start::CommandT>("[0,1,2,1.0,null,null,7]").error().text()); },
       "trailing characters"},
      {"start not an array", [] { return std::string(kit::from_json<pump::start::CommandT>("{}").error().text()); },
       "invalid type: map, expected tuple struct CommandT"},
      {"byte out of range", [] { return std::string(kit::from_json<pump::stop::CommandT>("256").error().text()); },
       "invalid value: integer `256`, expected u8"},
      {"rotary needs both elements", [] { return std::string(kit::from_json<cmd::valve::rotary::set_position::CommandT>("[3]").error().text()); },
       "invalid length 1, expected tuple struct CommandT with 2 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error(), c.text);
  }

  // A command of one field is its bare value.
  auto stop = kit::from_json<pump::stop::CommandT>("1");
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->command.stop, 1);
  EXPECT_EQ(kit::to_json(*stop), "1");
  // For this one-field command, null is a valid command whose value is absent, not a parse
  // failure.
  auto ph = kit::from_json<cmd::ph::set_calibration::CommandT>("null");
  ASSERT_TRUE(ph.has_value());
  EXPECT_EQ(ph->command.value, std::nullopt);
  auto rotary = kit::from_json<cmd::valve::rotary::set_position::CommandT>("[3, null]");
  ASSERT_TRUE(rotary.has_value());
  EXPECT_EQ(rotary->command, (cmd::valve::rotary::set_position::Command{3, std::nullopt}));
}

// Calibration entries differ from the tuple commands above: they are read from objects or arrays
// and written as objects.
TEST(ProtocolJsonForms, MasterFlexCalibrationEntriesHaveNamedMembers) {
  using mf::set_calibration::Command;
  // The four entries cover an omitted ml_min, an absent entry, members out of order with an
  // unknown one that is ignored, and the positional form.
  auto list = kit::from_json<mf::set_calibration::CommandsV>(
      R"([{"point": 1, "step": 0}, null, {"step": 2, "point": 0, "ml_min": 3.5, "note": 1}, [4, 5, null]])");
  ASSERT_TRUE(list.has_value()) << list.error().message;
  // to_commands() turns the JSON wrapper into the list type used on the wire, keeping order and
  // absent entries.
  const auto wire = list->to_commands();
  ASSERT_EQ(wire.size(), 4u);
  EXPECT_EQ(wire[0], (Command{1, 0, std::nullopt}));
  EXPECT_EQ(wire[1], std::nullopt);
  EXPECT_EQ(wire[2], (Command{0, 2, 3.5f}));
  EXPECT_EQ(wire[3], (Command{4, 5, std::nullopt}));
  // Output does not follow the input's shape: members come in declared order, a missing ml_min is
  // written as null, the unknown member is gone, and the array entry becomes an object.
  EXPECT_EQ(kit::to_json(*list),
            R"([{"point":1,"step":0,"ml_min":null},null,{"point":0,"step":2,"ml_min":3.5},)"
            R"({"point":4,"step":5,"ml_min":null}])");

  struct Case {
    const char* json;
    const char* error;
  };
  // Only the object form may omit ml_min. The array [1, 0] is too short even though its missing
  // third element is optional, and a fourth element is refused as trailing characters.
  const Case cases[] = {
      {R"([{"step": 0, "ml_min": 3.2}])", "missing field `point`"},
      {R"([[1, 0]])", "invalid length 2, expected struct Command with 3 elements"},
      {R"([[1, 0, null, 4]])", "trailing characters"},
      {R"([{"point": 256, "step": 0}])", "invalid value: integer `256`, expected u8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = kit::from_json<mf::set_calibration::CommandsV>(c.json);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(ProtocolJsonForms, CommandListsInJson) {
  // make(n) gives n absent entries, so the list already has one slot per channel before any is
  // filled in.
  auto empty = pump::change_speed::CommandsV::make(3);
  EXPECT_EQ(kit::to_json(empty), "[null,null,null]");
  EXPECT_EQ(kit::debug(cmd::valve::pinch::set_position::CommandsV::make(1)), "CommandsV([None])");

  auto list = kit::from_json<pump::start::CommandsV>("[null, [0, 1, 2, 2.5, null, null]]");
  ASSERT_TRUE(list.has_value()) << list.error().message;
  auto wire = list->to_commands();
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(wire[0], std::nullopt);
  EXPECT_EQ(wire[1], kStartCw);
  // Follows the JSON text through to wire bytes: count 2, tag 00 for the absent first entry, then
  // tag 01 and the nine bytes of the shared sample.
  EXPECT_EQ(hex(pc::to_vec(wire)), hex(cat({{0x02, 0x00, 0x01}, kStartCwBytes})));
}

}  // namespace
