/*
 * Exercises the serial instrument drivers without a serial port: a balance, a pressure transducer
 * and a six-motor pump controller. Commands go in as encoded frames and come back as messages to
 * transmit, while received bytes are placed in the device's inbox and consumed by update. Status
 * is then read back by decoding the frame a driver builds for a given time, so stale readings can
 * be tested by choosing that time. Two helpers build the pump controller's nine-byte frames
 * independently of the driver, so a mistake in its encoding shows up as a mismatch.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/serde.hpp"
#include "kt_protocol/command/codec.hpp"
#include "kt_protocol/command/pump.hpp"
#include "kt_protocol/command/sensor.hpp"
#include "kt_protocol/command/types/pump.hpp"
#include "rpi_hal/interface/device/uart.hpp"
#include "rpi_hal/interface/device/uart/types/ohaus.hpp"
#include "rpi_hal/interface/device/uart/types/zd4.hpp"
#include "rpi_hal/interface/device/uart/types/zfgapres.hpp"

namespace rpi_hal::interface::device::uart {
namespace {

using kt_protocol::Data;
namespace cmd = kt_protocol::command;
namespace kestrane = cmd::types::pump::peristaltic::kestrane;
using Bytes9 = std::vector<std::uint8_t>;

// Creates device 4, named dev, through the same factory the configuration uses. The checks are
// EXPECT because ASSERT needs a function that returns void. Replies queued during creation are
// dropped, so tests count just their own.
std::unique_ptr<UartDeviceObj> make(std::string type, std::optional<kit::Value> config = std::nullopt) {
  config::UartConfig c;
  c.type = std::move(type);
  c.config = std::move(config);
  c.periph = UartIndex::Two;
  auto obj = create_uart_device({4, "dev", kit::Case<"UartConfig", config::UartConfig>{std::move(c)}});
  EXPECT_TRUE(obj.has_value());
  (*obj)->replies().clear();
  return std::move(*obj);
}

// Sends a command frame through the framework's path: encode, check, hand to the driver.
template <class T>
MessagesResult command(UartDeviceObj& obj, const T& payload, std::uint16_t code, bool* config_updated = nullptr) {
  Data frame = *cmd::encode_frame(payload, obj.device_id(), code);
  auto markers = parse_buffer(frame);
  EXPECT_TRUE(markers.has_value());
  auto r = obj.driver().handle_command(obj, frame, *markers);
  // The driver sets this flag in the markers while handling the command, so it is copied out
  // afterwards.
  if (config_updated) *config_updated = markers->config_updated;
  return r;
}

template <class T>
T status_of(UartDevice& d, std::uint64_t now) {
  // The id 4 matches the one given by make, and command 6 marks the frame as a status.
  auto frame = d.to_status_data(4, now);
  EXPECT_TRUE(frame.has_value());
  auto parsed = kt_protocol::protocol::v1::parse_command(frame->as_slice());
  EXPECT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->markers.command, 6);
  return *cmd::decode<T>(*parsed);
}

// Queues bytes as if they had arrived unasked. Without ticks the message has no receive time,
// which is not the same as time 0.
void feed(UartDeviceObj& obj, std::string_view text, std::optional<std::uint64_t> ticks) {
  auto m = UartTransmitMessage::unsolicited(Bytes(text.begin(), text.end()), ticks.value_or(0));
  m.received_ticks = ticks;
  obj.inbox().push_back(std::move(m));
}

// Reduces messages to their bytes, so that a whole batch can be compared in order.
std::vector<Bytes> written(const Messages& ms) {
  std::vector<Bytes> out;
  for (const auto& m : ms) {
    const auto b = m.transmitted_bytes();
    out.emplace_back(b.begin(), b.end());
  }
  return out;
}

// A reading may arrive in pieces: the two messages join into one line with 12.345 g. It counts as
// fresh for less than 2000 ms, so taken at 1000 it is still reported at 2999 and gone at 3000. A
// stale status keeps its entry but has neither value nor unit.
TEST(Ohaus, ReadingFreshnessAndStatus) {
  auto obj = make("ohaus");
  feed(*obj, "  12.3", 1000);
  feed(*obj, "45 g ?\r\n", 1000);
  ASSERT_TRUE(obj->driver().update(obj->inbox()));
  EXPECT_TRUE(obj->inbox().empty());
  using Status = cmd::balance::status::Commands;
  struct Case {
    std::uint64_t now;
    bool fresh;
  };
  for (const Case c : {Case{1000, true}, Case{2999, true}, Case{3000, false}}) {
    SCOPED_TRACE(c.now);
    const auto s = status_of<Status>(obj->driver(), c.now);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].value.has_value(), c.fresh);
    EXPECT_EQ(s[0].unit.has_value(), c.fresh);
    if (c.fresh) {
      EXPECT_FLOAT_EQ(*s[0].value, 12.345f);
      EXPECT_EQ(*s[0].unit, 0);
    }
  }
  // Checked at 1500, inside the first reading's window, so an accepted 1.0 kg would show up in its
  // place.
  feed(*obj, "1.0 kg\r\n", std::nullopt);
  ASSERT_TRUE(obj->driver().update(obj->inbox()));
  EXPECT_FLOAT_EQ(*status_of<Status>(obj->driver(), 1500)[0].value, 12.345f) << "a reading without time is dropped";

  // These bytes are not valid UTF-8. update removes the bad message, returns the error and leaves
  // the next one queued, so a second call can carry on from there.
  feed(*obj, "\xff\xfe", 5000);
  feed(*obj, "2.0 lb\r\n", 5000);
  auto bad = obj->driver().update(obj->inbox());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "UartDevice: Ohaus(ParsingError)");
  EXPECT_EQ(obj->inbox().size(), 1u) << "the exchanges behind the bad one wait for the next call";
  ASSERT_TRUE(obj->driver().update(obj->inbox()));
  const auto s = status_of<Status>(obj->driver(), 5001);
  EXPECT_EQ(*s[0].unit, 2) << "pounds";
}

// Code 257 tares with T and 259 zeroes with Z, each followed by line feed and then carriage
// return. A false or empty entry, an empty list and an unrelated code all give a present but empty
// batch, not an error.
TEST(Ohaus, TareZeroAndRename) {
  auto obj = make("ohaus");
  using Tare = cmd::balance::tare::Commands;
  struct Case {
    const char* name;
    Tare list;
    std::uint16_t code;
    std::vector<Bytes> sent;
  };
  const Case cases[] = {
      {"tare true", Tare{cmd::balance::tare::Command{1}}, 257, {{0x54, 0x0A, 0x0D}}},
      {"zero true", Tare{cmd::balance::tare::Command{1}}, 259, {{0x5A, 0x0A, 0x0D}}},
      {"tare false", Tare{cmd::balance::tare::Command{0}}, 257, {}},
      {"tare empty entry", Tare{std::nullopt}, 257, {}},
      {"tare empty list", Tare{}, 257, {}},
      {"other code", Tare{cmd::balance::tare::Command{1}}, 258, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = command(*obj, c.list, c.code);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(written(**r), c.sent);
    for (const auto& m : **r) EXPECT_FALSE(m.response_expected);
  }
  bool updated = false;
  // Code 1 with a plain text payload renames the device. That counts as a configuration change and
  // queues one reply.
  auto r = command(*obj, std::optional<kt_protocol::Text<32>>(*kt_protocol::Text<32>::from("scale")), 1, &updated);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(updated);
  EXPECT_EQ(obj->name(), "scale");
  ASSERT_EQ(obj->replies().size(), 1u);
  EXPECT_EQ(obj->to_create_message().name, "scale");

  Data junk = *cmd::encode_frame(std::optional<kt_protocol::Text<32>>{}, 4, 1);
  // The markers are taken from the intact frame, so the damage below reaches the payload decoder
  // without being caught by the frame check.
  auto markers = *parse_buffer(junk);
  junk[markers.markers.payload_marker.start] = 0x09;  // a COBS block running past the end
  auto bad = obj->driver().handle_command(*obj, junk, markers);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "ProtocolError: PayloadCodec(DeserializeBadEncoding)");
}

// The first column is the instrument's time and the next three are the pressures, so the second
// entry is 4.56. Received at 100, they are fresh up to 2099 and blank from 2100.
TEST(Zfgapres, PressuresInPsiWhileFresh) {
  auto obj = make("zfgapres");
  feed(*obj, "10:15:02, 1.23, 4.56, 7.89, 0, 0\r\n", 100);
  ASSERT_TRUE(obj->driver().update(obj->inbox()));
  using Status = cmd::pressure::transducer::status::Commands;
  auto s = status_of<Status>(obj->driver(), 2099);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_FLOAT_EQ(*s[1].value, 4.56f);
  EXPECT_EQ(*s[2].unit, 1);
  s = status_of<Status>(obj->driver(), 2100);
  for (const auto& e : s) EXPECT_FALSE(e.value || e.unit);
  // Tare is not sent to this instrument.
  auto r = command(*obj, cmd::balance::tare::Commands{cmd::balance::tare::Command{1}}, 257);
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->empty());
  // A lone lead byte is incomplete UTF-8, which fails to parse here just as it does for the
  // balance.
  feed(*obj, "\xc3", 200);
  EXPECT_EQ(obj->driver().update(obj->inbox()).error().to_string(), "UartDevice: Zfgapres(ParsingError)");
}

// Builds a nine-byte request: address 1, command, type, motor, the value with its highest byte
// first, and the sum of the first eight bytes modulo 256. For 5, 4, 0, 204800 the value is 00 03
// 20 00 and the sum 1 + 5 + 4 + 3 + 0x20 = 0x2D.
Bytes tmcl(std::uint8_t c, std::uint8_t t, std::uint8_t m, std::uint32_t v) {
  Bytes b{1, c, t, m, static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v), 0};
  for (int i = 0; i < 8; ++i) b[8] = static_cast<std::uint8_t>(b[8] + b[i]);
  return b;
}

// The exchange of a position poll of motor `m` answered with position `p` at `ticks`.
UartTransmitMessage poll_reply(std::uint8_t m, std::int32_t p, std::uint64_t ticks) {
  auto ex = UartTransmitMessage::request(tmcl(6, 1, m, 0), 9, 50);
  // tmcl is used just to lay out the position bytes; the four header bytes are then replaced with
  // those of a reply. This overwrites the motor number, so the motor can be told only from the
  // request in the same exchange.
  Bytes reply = tmcl(6, 100, m, static_cast<std::uint32_t>(p));
  reply[0] = 2;
  reply[1] = 1;
  reply[2] = 100;
  reply[3] = 6;
  // The loop below adds to this byte, so the sum left over from tmcl has to be cleared first.
  reply[8] = 0;
  for (int i = 0; i < 8; ++i) reply[8] = static_cast<std::uint8_t>(reply[8] + reply[i]);
  ex.received = std::make_shared<const Bytes>(reply);
  ex.received_ticks = ticks;
  return ex;
}

// A dose of ml at 10 mL/min: mode 1, with 3 as the rate unit and 4 as the unit of the amount.
cmd::pump::start::Command finite(float ml, std::uint8_t direction) {
  return {1, direction, 3, 10.0f, ml, std::uint8_t{4}};
}

// A dose takes three frames: set the position to 0, set the speed, then move to the target, which
// therefore counts from zero. At 24 revolutions per mL, 10 mL/min is 240 rpm or 4 revolutions per
// second, and at 51200 microsteps per revolution that is 204800. The target for 2 mL is 2 * 24 *
// 51200 = 2457600.
TEST(Zd4, StartFrames) {
  auto obj = make("zd4");
  auto r = command(*obj, cmd::pump::start::Commands{finite(2.0f, 1)}, 256);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(written(**r), (std::vector<Bytes>{tmcl(5, 1, 0, 0), tmcl(5, 4, 0, 204800), tmcl(4, 0, 0, 2457600)}));
  EXPECT_EQ(written(**r)[1], (Bytes{0x01, 0x05, 0x04, 0x00, 0x00, 0x03, 0x20, 0x00, 0x2D}));
  for (const auto& m : **r) {
    EXPECT_TRUE(m.response_expected);
    EXPECT_EQ(m.response_size, 9u);
    EXPECT_EQ(m.response_timeout_ms, 50u);
  }
  r = command(*obj, cmd::pump::start::Commands{finite(2.0f, 2)}, 256);
  EXPECT_EQ(written(**r)[2], tmcl(4, 0, 0, 0u - 2457600u)) << "counter-clockwise negates the target";

  // Position in the list selects the motor: the empty first entry skips motor 0, and this one goes
  // to motor 1. Direction 0 resets the position but sends no move, while the speed is still kept.
  cmd::pump::start::Command continuous_stopped{0, 0, 3, 10.0f, std::nullopt, std::nullopt};
  r = command(*obj, cmd::pump::start::Commands{std::nullopt, continuous_stopped}, 256);
  EXPECT_EQ(written(**r), (std::vector<Bytes>{tmcl(5, 1, 1, 0)}));
  EXPECT_EQ(dynamic_cast<types::zd4::Device&>(obj->driver()).tmcm6214().motors()[1].pps, 204800) << "the speed is recorded";

  cmd::pump::start::Command revolutions{1, 1, 3, 10.0f, 5.0f, std::uint8_t{6}};
  r = command(*obj, cmd::pump::start::Commands{revolutions}, 256);
  EXPECT_EQ(written(**r).back(), tmcl(4, 0, 0, 0)) << "revolutions go to position 0";

  struct Invalid {
    const char* name;
    cmd::pump::start::Command entry;
  };
  // An invalid entry is dropped without an error, so the result is a present but empty batch.
  for (const auto& c : {Invalid{"mode 2", {2, 1, 3, 1.0f, std::nullopt, std::nullopt}},
                        Invalid{"rate unit 5", {0, 1, 5, 1.0f, std::nullopt, std::nullopt}},
                        Invalid{"finite without value", {1, 1, 3, 1.0f, std::nullopt, std::uint8_t{4}}},
                        Invalid{"finite unit 7", {1, 1, 3, 1.0f, 1.0f, std::uint8_t{7}}}}) {
    SCOPED_TRACE(c.name);
    r = command(*obj, cmd::pump::start::Commands{c.entry}, 256);
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE((*r)->empty());
  }
}

// There are six motors, so the seventh entry of the list has no target and is ignored. An
// emergency stop likewise sends six frames.
TEST(Zd4, StopSpeedEstopBoot) {
  auto obj = make("zd4");
  cmd::pump::stop::Commands seven;
  for (int i = 0; i < 7; ++i) seven.commands.push_back(cmd::pump::stop::Command{1});
  auto r = command(*obj, seven, 257);
  ASSERT_EQ(written(**r).size(), 6u);
  EXPECT_EQ(written(**r)[5], tmcl(3, 0, 5, 0));
  r = obj->driver().handle_estop();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(written(**r).size(), 6u);
  // Boot sends thirty parameter frames, beginning with motor 0 and ending with motor 5.
  r = obj->driver().boot(0);
  ASSERT_TRUE(r && *r);
  ASSERT_EQ(written(**r).size(), 30u);
  EXPECT_EQ(written(**r)[0], tmcl(5, 5, 0, 500000));
  EXPECT_EQ(written(**r)[29], tmcl(5, 6, 5, 60));
  // A change of speed reaches only motors that run.
  command(*obj, cmd::pump::start::Commands{cmd::pump::start::Command{0, 1, 0, 60.0f, std::nullopt, std::nullopt}}, 256);
  // Motor 0 was started above and motor 1 was not, so two entries yield one frame. 30 rpm is half
  // a revolution per second, or 25600 microsteps.
  r = command(*obj, cmd::pump::change_speed::Commands{cmd::pump::change_speed::Command{0, 30.0f},
                                                     cmd::pump::change_speed::Command{0, 30.0f}},
              258);
  EXPECT_EQ(written(**r), (std::vector<Bytes>{tmcl(1, 0, 0, 25600)}));
  // Undecodable payloads are logged and ignored.
  Data junk = *cmd::encode_frame(seven, 4, 257);
  auto markers = *parse_buffer(junk);
  junk[markers.markers.payload_marker.start] = 0x7F;
  r = obj->driver().handle_command(*obj, junk, markers);
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->empty());
}

// A round starts once more than 200 ms have passed since the last poll, and its motors follow more
// than 10 ms apart. That gives 201 for motor 0, steps of 11 up to 256 for motor 5, and then 256 +
// 201 = 457. No replies are fed in, so the schedule does not wait for them.
TEST(Zd4, PollCadence) {
  auto obj = make("zd4");
  auto& d = obj->driver();
  std::vector<std::pair<std::uint64_t, int>> polls;  // (time, motor)
  for (std::uint64_t t = 1; t <= 1200; ++t) {
    auto r = d.generate_low_priority_messages(t);
    ASSERT_TRUE(r);
    if (!*r) continue;
    ASSERT_EQ((*r)->size(), 1u);
    const auto b = written(**r)[0];
    EXPECT_EQ(b[1], 6);
    EXPECT_EQ(b[2], 1);
    polls.emplace_back(t, b[3]);
  }
  const std::vector<std::pair<std::uint64_t, int>> want{{201, 0}, {212, 1}, {223, 2}, {234, 3}, {245, 4}, {256, 5},
                                                        {457, 0}, {468, 1}, {479, 2}, {490, 3}, {501, 4}, {512, 5},
                                                        {713, 0}, {724, 1}, {735, 2}, {746, 3}, {757, 4}, {768, 5},
                                                        {969, 0}, {980, 1}, {991, 2}, {1002, 3}, {1013, 4}, {1024, 5}};
  EXPECT_EQ(polls, want);
}

// A position divided by 256 gives steps, so 25600 is 100. Motion is judged by comparing successive
// polls: an unchanged position reports speed 0 and status 0, although 51200 is far short of the
// dose's target.
TEST(Zd4, StatusAndStopDetection) {
  auto obj = make("zd4");
  auto& d = obj->driver();
  command(*obj, cmd::pump::start::Commands{finite(2.0f, 1)}, 256);
  using Status = kestrane::status::Commands;
  struct Step {
    const char* name;
    std::int32_t position;
    float rpm;
    std::int32_t steps;
    std::uint8_t status;
  };
  const Step steps[] = {
      {"first poll after the start", 25600, 240.0f, 100, 1},
      {"moving", 51200, 240.0f, 200, 1},
      {"position unchanged: stopped before the target", 51200, 0.0f, 200, 0},
  };
  std::uint64_t t = 1000;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Advances the clock before using it, so the first reply is stamped 1050 and the status below
    // is taken at that same time.
    obj->inbox().push_back(poll_reply(0, s.position, t += 50));
    ASSERT_TRUE(d.update(obj->inbox()));
    const auto st = status_of<Status>(d, t);
    ASSERT_EQ(st.size(), 6u);
    EXPECT_FLOAT_EQ(st[0].rev_per_min, s.rpm);
    EXPECT_EQ(st[0].steps, s.steps);
    EXPECT_EQ(st[0].status, s.status);
  }
  // A continuous motor at its last position is stopped too; negative positions truncate toward zero.
  obj->inbox().push_back(poll_reply(3, -300, 2000));
  obj->inbox().push_back(poll_reply(3, -300, 2010));
  ASSERT_TRUE(d.update(obj->inbox()));
  // -300 / 256 is about -1.17, which truncates to -1; rounding down would give -2.
  EXPECT_EQ(status_of<Status>(d, 0)[3].steps, -1);

  // Bytes that arrived in pieces (or unasked) are not a reply.
  obj->inbox().push_back(UartTransmitMessage::unsolicited({1, 2, 3}, 5));
  obj->inbox().push_back(poll_reply(1, 0, 6));
  auto bad = d.update(obj->inbox());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "UartDevice: Zd4(BadCommand)");
  EXPECT_EQ(obj->inbox().size(), 1u);
  // The valid reply for motor 1 is still queued from the previous failure, so the corrupt one is
  // pushed in front of it to be handled first.
  auto corrupt = poll_reply(1, 0, 7);
  // The received bytes are shared and const, so the checksum is changed in a copy that then
  // replaces them.
  auto bytes = *corrupt.received.value();
  bytes[8] ^= 1;
  corrupt.received = std::make_shared<const Bytes>(bytes);
  obj->inbox().push_front(corrupt);
  EXPECT_EQ(d.update(obj->inbox()).error().to_string(), "UartDevice: Zd4(Checksum)");
}

// The stored configuration is an array with one object per channel. It may be shorter than the six
// channels, but each object given here has to be complete: one without tubing_material is refused,
// and so is one whose material has 25 characters.
TEST(Zd4, ConfigurationJsonAndSetConfig) {
  const char* three = R"([
    {"rev_per_ml": 10, "frequency_scaling": 1, "tubing_length_mm": 1, "tubing_id_mm": 2, "tubing_material": "a"},
    {"rev_per_ml": 11, "frequency_scaling": 1, "tubing_length_mm": 1, "tubing_id_mm": 2, "tubing_material": "b"},
    {"rev_per_ml": 12, "frequency_scaling": 1, "tubing_length_mm": 1, "tubing_id_mm": 2, "tubing_material": "c"}])";
  auto obj = make("zd4", *kit::from_json<kit::Value>(three));
  auto* zd4 = dynamic_cast<types::zd4::Device*>(&obj->driver());
  ASSERT_NE(zd4, nullptr);
  EXPECT_EQ(zd4->zdx()[2].config.rev_per_ml, 12.0f);
  EXPECT_EQ(zd4->zdx()[3].config.rev_per_ml, 24.0f) << "channels past the array keep theirs";
  const auto json = kit::to_json(obj->driver().to_config_json());
  EXPECT_TRUE(json.starts_with(R"([{"rev_per_ml":10.0,"frequency_scaling":1.0,)")) << json;

  auto missing = types::zd4::Device().update_from_config_json(*kit::from_json<kit::Value>(
      R"([{"rev_per_ml": 10, "frequency_scaling": 1, "tubing_length_mm": 1, "tubing_id_mm": 2}])"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("UartDevice: InvalidConfig(\"bad ZD4 config: Error("))
      << missing.error().to_string();
  EXPECT_NE(missing.error().to_string().find("tubing_material"), std::string::npos);
  EXPECT_FALSE(types::zd4::Device().update_from_config_json(*kit::from_json<kit::Value>(
      R"([{"rev_per_ml": 1, "frequency_scaling": 1, "tubing_length_mm": 1, "tubing_id_mm": 2,
           "tubing_material": "1234567890123456789012345"}])")));

  // Unlike the stored JSON, this command may be partial. The empty first stat entry leaves channel
  // 0's tubing alone, and the second changes the length of channel 1 to 50 while its unset
  // diameter stays 2.
  kestrane::set_config::Commands set;
  set.name = kt_protocol::Text<32>::from("pumps");
  set.stat.commands = {std::nullopt, cmd::pump::peristaltic::stat::Command{50.0f, std::nullopt, 99.0f}};
  set.config.commands = {kestrane::scaling::Command{30.0f, 400.0f, std::nullopt}};
  bool updated = false;
  auto r = command(*obj, set, 1, &updated);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(updated);
  EXPECT_EQ(obj->name(), "pumps");
  EXPECT_EQ(zd4->zdx()[0].config.rev_per_ml, 30.0f);
  EXPECT_EQ(zd4->zdx()[1].config.tubing_length_mm, 50.0f);
  EXPECT_EQ(zd4->zdx()[1].config.tubing_id_mm, 2.0f);
  ASSERT_EQ(obj->replies().size(), 1u);
  auto reply = kt_protocol::protocol::v1::parse_command(obj->replies().front().as_slice());
  auto back = cmd::decode<kestrane::set_config::Commands>(*reply);
  ASSERT_TRUE(back);
  // The reply describes all six channels, although the request gave scaling for just one.
  EXPECT_EQ(back->config.size(), 6u);
  EXPECT_EQ(back->config[0]->steps_per_rev, 200.0f);
  EXPECT_FALSE(back->stat[0]->max_ml_min.has_value());
  const auto again = obj->to_create_message();
  EXPECT_EQ(again.uart()->type, "zd4");
  // The rewritten entry has to match the driver's live configuration, so that the changes are kept
  // when the device is created from it again.
  EXPECT_EQ(kit::to_json(*again.uart()->config), kit::to_json(obj->driver().to_config_json()));
}

}  // namespace
}  // namespace rpi_hal::interface::device::uart
