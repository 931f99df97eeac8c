/*
 * Drives an analogue pump channel from an encoded command frame down to pin levels and converter
 * bytes, with fake ports in place of hardware. A frame is encoded, parsed and given to the device,
 * which turns it into a message for the channel. The channel writes the pins and the DAC, and its
 * ticks send readings back to the device, which derives flow, volume and status from them. Time is
 * passed in as plain numbers, so the tests can pin the exact tick at which run rises, a sample
 * falls due or a dose ends.
 */
#include "rpi_hal/interface/device/mio.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kit/serde.hpp"
#include "kt_protocol/command/codec.hpp"
#include "kt_protocol/command/pump.hpp"
#include "kt_protocol/command/types/pump.hpp"
#include "rpi_hal/pal/bring_up.hpp"
#include "rpi_hal/pal/fake_ports.hpp"

namespace rpi_hal::interface::device::mio {
namespace {

namespace cmd = kt_protocol::command;
namespace masterflex = cmd::types::pump::peristaltic::masterflex;
using periphs::mio::Direction;

// Expander pins count on from port A into port B, so 11 is bit 3 and 13 is bit 5 of port B. The
// direction output lies between them at 12.
constexpr std::uint8_t kRunPin = 11, kRunningPin = 13;

// Channel 0 of a brought-up PAL on the fakes, and its device.
struct Channel {
  // Members are destroyed in reverse order, so the fakes and the channels outlive the pal that is
  // built from them.
  pal::FakePortOpener ports;
  periphs::mio::MioPeriphs mio;
  std::optional<pal::Pal> pal;
  MioDevice device = MioDevice::new_from_config(3, "pump", PeriphIndex::mio(0), MioCalibration{});
  // Refers into this object's own mio; a copied Channel would still point at the channels of the
  // one it was copied from.
  periphs::mio::Periph& periph = mio.channels[0];

  Channel() {
    pal.emplace(*pal::bring_up(ports, mio));
    // Bring-up logs its own calls. Dropping them lets a test compare the log with just what its
    // command caused.
    ports.clear_log();
  }
  // Packs a 12-bit sample into two reply bytes: bits 11 to 7 go into the first, bits 6 to 0 into
  // the second, shifted up by one. 1000 becomes 07 d0. Higher bits are lost.
  void set_adc(std::uint16_t v) {
    ports.set_spi_reply(2, {static_cast<std::uint8_t>((v >> 7) & 0x1F), static_cast<std::uint8_t>((v << 1) & 0xFF)});
  }
  // A command frame through the device and, as the hub does, onto the channel.
  template <class T>
  std::optional<periphs::mio::MioMessage> command(const T& payload, std::uint16_t code, std::uint64_t now = 0,
                                                  bool* updated = nullptr) {
    kt_protocol::Data frame = *cmd::encode_frame(payload, 3, code);
    // Not const, because the device reports a changed configuration by setting config_updated in
    // it. The flag therefore has to be read after the call.
    auto markers = *uart::parse_buffer(frame);
    auto message = device.handle_command(frame, markers);
    EXPECT_TRUE(message.has_value()) << message.error().to_string();
    if (updated) *updated = markers.config_updated;
    // Without a message there is nothing for the channel to do, and neither its state nor the log
    // changes.
    if (*message) {
      EXPECT_TRUE(periph.handle_message(*pal, **message, now).has_value());
    }
    return *message;
  }
  // Monotonic ticks; the wall clock reads this far ahead of them.
  std::uint64_t wall_offset = 1'700'000'000'000;
  // Passes wall time and monotonic time separately, then hands the reading, if there is one, to
  // the device. An empty result is normal: the tick that raises run returns none.
  std::optional<periphs::mio::Reading> tick(std::uint64_t now) {
    auto r = periph.events(*pal, now + wall_offset, now);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    if (*r) device.apply_reading(**r);
    return *r;
  }
  // The bytes sent to the DAC, in order, as hex text. The prefix is 17 characters long, so cutting
  // it off leaves just the data.
  std::vector<std::string> dac_writes() const {
    std::vector<std::string> out;
    for (const auto& l : ports.log())
      if (l.starts_with("spi 6.3 transfer ")) out.push_back(l.substr(17));
    return out;
  }
};

// Builds a list with a single entry, which addresses the first channel. The direction is fixed at
// 1, clockwise; the dose tests pass mode 1 with both finite arguments, the others mode 0 with
// neither.
cmd::pump::start::Commands start(std::uint8_t mode, std::uint8_t units, float rate,
                                 std::optional<float> finite = std::nullopt,
                                 std::optional<std::uint8_t> finite_units = std::nullopt) {
  return cmd::pump::start::Commands{cmd::pump::start::Command{mode, 1, units, rate, finite, finite_units}};
}

// The default calibration gives 1000 counts at no flow and 20 more per mL/min, so 15 mL/min is
// 1000 + 300 = 1300, or 0x514. The low 12 bits of the two bytes carry the count below a leading 3,
// hence 35 14. The rows in mL/h and uL/min are the same flow in other units.
TEST(MioChannel, StartWritesTheCalibratedDacValue) {
  struct Case {
    const char* name;
    std::uint8_t units;
    float rate;
    std::string dac;
  };
  const Case cases[] = {
      {"15 mL/min", 3, 15.0f, "35 14"},       // 1300
      {"0 mL/min", 3, 0.0f, "33 e8"},         // 1000
      {"-60 mL/min", 3, -60.0f, "30 00"},     // below -50 mL/min saturates at 0
      {"rpm", 0, 100.0f, "33 e8"},            // rpm has no flow: the offset
      {"900 mL/h", 4, 900.0f, "35 14"},
      {"15000 uL/min", 1, 15000.0f, "35 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh channel per case, since the comparison expects exactly one DAC write in the log.
    Channel ch;
    ch.command(start(0, c.units, c.rate), 256);
    EXPECT_EQ(ch.dac_writes(), std::vector<std::string>{c.dac});
    EXPECT_FALSE(ch.ports.expander().output(kRunPin)) << "run stays low until the DAC settled";
    EXPECT_FALSE(ch.ports.expander().output(12)) << "clockwise drives direction low";
  }
}

// The delay must be exceeded and not just met: after a start at 1000, tick 1080 still samples and
// 1081 raises run.
TEST(MioChannel, RunIsAssertedOnlyAfterEightyMilliseconds) {
  Channel ch;
  ch.set_adc(1000);
  ch.command(start(0, 3, 15.0f), 256, 1000);
  EXPECT_TRUE(ch.tick(1040).has_value());
  EXPECT_TRUE(ch.tick(1080).has_value()) << "not yet due: a reading";
  EXPECT_FALSE(ch.ports.expander().output(kRunPin)) << "at exactly start + 80 ms run is still low";
  EXPECT_FALSE(ch.tick(1081).has_value()) << "the tick that asserts run reads nothing";
  EXPECT_TRUE(ch.ports.expander().output(kRunPin));

  Channel stopped;
  stopped.command(start(0, 3, 15.0f), 256, 1000);
  // The stop comes while run is still pending, so it has to cancel that as well as zero the DAC.
  // Otherwise the tick at 1100 would switch the pump on.
  stopped.command(cmd::pump::stop::Commands{cmd::pump::stop::Command{1}}, 257, 1010);
  stopped.tick(1100);
  EXPECT_FALSE(stopped.ports.expander().output(kRunPin)) << "a stop before the delay keeps the pump off";
  EXPECT_EQ(stopped.dac_writes().back(), "30 00");
}

// A sample is due once more than 40 ticks have passed since the last mark, which makes the spacing
// 41. The first is due at once, and the one after 369 would fall at 410, past the end of the loop.
TEST(MioChannel, SampledAtMostEveryFortyMilliseconds) {
  MioDevice d = MioDevice::new_from_config(1, "p", PeriphIndex::mio(1), MioCalibration{});
  std::vector<std::int64_t> sampled;
  for (std::int64_t tick = 0; tick <= 400; ++tick) {
    if (!d.event_due(tick)) continue;
    sampled.push_back(tick);
    d.mark_event(tick);
  }
  EXPECT_EQ(sampled, (std::vector<std::int64_t>{0, 41, 82, 123, 164, 205, 246, 287, 328, 369}));
}

// The accumulator sums the reading less its offset, times the elapsed ticks, and the dose ends
// once it reaches a target computed from the calibration. With ticks 40 apart the overshoot stays
// within (2000 - offset) * 40.
TEST(MioChannel, OneMillilitreDose) {
  Channel ch;
  ch.set_adc(2000);
  ch.ports.expander().set_input(kRunningPin, true);
  ch.command(start(1, 3, 15.0f, 1.0f, std::uint8_t{4}), 256, 0);
  const std::uint64_t target = MioCalibration{}.ml_to_accumulator_target(1.0);
  EXPECT_EQ(ch.periph.status().accumulator_target, target);
  const std::uint64_t offset = ch.periph.status().rx_adc_offset;
  std::uint64_t now = 0;
  std::uint64_t before = 0;
  // The channel drops its target when the dose is done. The bound on now keeps a dose that does
  // not end from hanging the test.
  while (ch.periph.status().accumulator_target && now < 10'000'000) {
    // Taken before the tick, so after the loop it holds the value one step short of the end.
    before = ch.periph.status().accumulator;
    now += 40;
    ch.tick(now);
  }
  ASSERT_FALSE(ch.periph.status().accumulator_target) << "the dose ended";
  EXPECT_LT(before, target);
  EXPECT_GE(ch.periph.status().accumulator, target) << "stopped at the first tick that reached the target";
  EXPECT_LE(ch.periph.status().accumulator - before, (2000 - offset) * 40) << "one tick's worth at most";
  EXPECT_FALSE(ch.ports.expander().output(kRunPin));
  EXPECT_EQ(ch.dac_writes().back(), "30 00");
  EXPECT_NEAR(ch.device.volume_ml(), 1.0, 0.01);
  // After the dose the integration goes on only while the running input is high.
  ch.ports.expander().set_input(kRunningPin, false);
  ch.tick(now += 40);
  const auto held = ch.periph.status().accumulator;
  ch.tick(now += 40);
  EXPECT_EQ(ch.periph.status().accumulator, held);
}

// Elapsed time has to come from the monotonic ticks, while the wall clock just labels the
// readings. If the dose were timed by the wall clock, an hour forward would add 3,600,000 ticks to
// the sum in one step.
TEST(MioChannel, DoseAndRunDelayIgnoreSettingsOfTheWallClock) {
  constexpr std::int64_t kHour = 3'600'000;
  struct Case {
    const char* what;
    std::int64_t jump;  // the wall clock is set by this much between two ticks
  } cases[] = {{"no setting", 0}, {"set forward an hour", kHour}, {"set back an hour", -kHour}};
  std::optional<std::uint64_t> expected_end;
  for (const auto& c : cases) {
    Channel ch;
    ch.set_adc(2000);
    ch.ports.expander().set_input(kRunningPin, true);
    ch.command(start(1, 3, 15.0f, 1.0f, std::uint8_t{4}), 256, 0);
    ch.tick(40);
    // wall_offset is unsigned, so a negative jump is added modulo 2^64 and works out as a
    // subtraction.
    ch.wall_offset += c.jump;
    ch.tick(81);
    EXPECT_TRUE(ch.ports.expander().output(kRunPin)) << c.what << ": run asserted 80 ms after the start";
    std::uint64_t now = 81;
    while (ch.periph.status().accumulator_target && now < 1'000'000) ch.tick(now += 40);
    EXPECT_EQ(ch.periph.status().last_tick, now + ch.wall_offset) << c.what << ": the reading keeps its wall time";
    EXPECT_NEAR(ch.device.volume_ml(), 1.0, 0.01) << c.what;
    // The case without a jump sets the reference, so it has to stay first in the table.
    if (!expected_end) expected_end = now;
    EXPECT_EQ(now, *expected_end) << c.what << ": the dose takes as long as without the setting";
  }
}

// Each point takes two entries: one with 0 in the second field runs the pump at a fixed DAC value,
// and one with 1 closes the point with the flow that was measured. The first field selects the
// high (1) or low (0) point.
TEST(MioChannel, TwoPointCalibration) {
  Channel ch;
  using Cal = masterflex::set_calibration::Commands;
  using Entry = masterflex::set_calibration::Command;
  ch.command(Cal{Entry{1, 0, std::nullopt}}, 260);
  EXPECT_EQ(ch.dac_writes().back(), "3f a0") << "high point runs at 4000";
  ch.set_adc(3800);
  // This tick carries the sample into the device, so it must come before the closing entry, which
  // pairs 3800 counts with 140 mL/min.
  ch.tick(5);
  bool updated = false;
  ch.command(Cal{Entry{1, 1, 140.0f}}, 260, 10, &updated);
  EXPECT_TRUE(updated);
  ch.command(Cal{Entry{0, 0, std::nullopt}}, 260, 20);
  EXPECT_EQ(ch.dac_writes().back(), "33 e8") << "low point runs at 1000";
  ch.set_adc(900);
  ch.tick(25);
  ch.command(Cal{Entry{0, 1, 10.0f}}, 260, 30, &updated);
  auto& c = ch.device.config();
  // Both lines now run through the measured points: 900 and 3800 received counts, and 1000 and
  // 4000 sent counts, stand for 10 and 140 mL/min.
  EXPECT_FLOAT_EQ(c.rx_adc_to_ml_min(3800), 140.0f);
  EXPECT_NEAR(c.rx_adc_to_ml_min(900), 10.0f, 1e-4);
  EXPECT_EQ(c.ml_min_to_tx_adc(140.0f), 4000);
  EXPECT_EQ(c.ml_min_to_tx_adc(10.0f), 1000);
  const auto again = ch.device.to_create_message();
  EXPECT_EQ(again.mio()->config, c) << "the rewritten entry carries the new calibration";
  EXPECT_EQ(again.mio()->periph, 0);
}

TEST(MioChannel, SetConfigStatusAndErrors) {
  Channel ch;
  masterflex::set_config::Commands set;
  set.name = kt_protocol::Text<32>::from("renamed");
  set.stat.commands = {cmd::pump::peristaltic::stat::Command{10.0f, 2.0f, std::nullopt}};
  masterflex::scaling::Command scaling;
  scaling.masterflex_sn = kt_protocol::Text<16>::from("SN1");
  scaling.tx_adc_write_value_high = 3000.0f;
  set.config.commands = {scaling};
  bool updated = false;
  ch.command(set, 1, 0, &updated);
  EXPECT_TRUE(updated);
  EXPECT_EQ(ch.device.name(), "renamed");
  EXPECT_EQ(ch.device.config().tx_adc_write_value_high, 3000.0f);
  ASSERT_EQ(ch.device.replies().size(), 1u);
  // The reply is a complete frame of its own, so it is parsed and decoded like a command to show
  // that the new values were stored.
  auto reply = kt_protocol::protocol::v1::parse_command(ch.device.replies().front().as_slice());
  auto back = cmd::decode<masterflex::set_config::Commands>(*reply);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->config[0]->masterflex_sn->view(), "SN1");
  EXPECT_EQ(back->stat[0]->tubing_id_mm, 2.0f);

  ch.set_adc(3961);
  ch.ports.expander().set_input(kRunningPin, true);
  ch.command(start(0, 3, 15.0f), 256, 0);
  // The first tick falls within the run delay and the second raises run without reading, so a
  // third is needed to sample with the pump on.
  ch.tick(10);
  ch.tick(100);  // asserts run
  ch.tick(140);
  auto status = kt_protocol::protocol::v1::parse_command(ch.device.to_status_data()->as_slice());
  auto entries = cmd::decode<cmd::pump::status::Commands>(*status);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].status, 1);
  EXPECT_NEAR((*entries)[0].ml_min, ch.device.config().rx_adc_to_ml_min(3961), 1e-3);

  kt_protocol::Data junk = *cmd::encode_frame(start(0, 3, 1.0f), 3, 256);
  // The frame is parsed while intact and damaged afterwards. The markers stay usable, and the
  // failure comes from decoding the payload, not from the frame check.
  auto markers = *uart::parse_buffer(junk);
  junk[markers.markers.payload_marker.start] = 0x7F;
  auto bad = ch.device.handle_command(junk, markers);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("ProtocolError: PayloadCodec("));

  Channel failing;
  kt_protocol::Data frame = *cmd::encode_frame(start(0, 3, 15.0f), 3, 256);
  auto m = *uart::parse_buffer(frame);
  // The command helper expects the channel to accept the message, so its steps are repeated here
  // without that check.
  auto message = failing.device.handle_command(frame, m);
  failing.ports.fail_at(5);  // run low (read, write), direction (read, write), then the DAC
  auto r = failing.periph.handle_message(*failing.pal, **message, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Mcp492x: 0");
}

}  // namespace
}  // namespace rpi_hal::interface::device::mio
