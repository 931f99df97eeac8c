/*
 * Tests the whole hub on fake ports, from creating devices and handling command frames to the
 * bytes, pin levels and log lines that reach the hardware side. Time moves only when a test
 * advances the manual clocks or passes a new tick, so limits can be checked to the millisecond.
 * The Hub fixture does the bring-up and clears the port log, so the assertions see only what the
 * test itself caused. The cases cover bring-up errors, slot ownership, command priority, sampling
 * intervals and dosing.
 */
#include "rpi_hal/kt_pal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kt_protocol/command/codec.hpp"
#include "kt_protocol/command/codes.hpp"
#include "kt_protocol/command/pump.hpp"
#include "kt_protocol/command/types/pump.hpp"
#include "kt_protocol/protocol/v1.hpp"
#include "rpi_hal/pal/fake_ports.hpp"

namespace rpi_hal::kt_pal {
namespace {

namespace cmd = kt_protocol::command;
namespace codes = kt_protocol::command::codes;
namespace config = interface::config;
using interface::options::uart::Rs485Config;
using interface::options::uart::UartMode;
using interface::options::uart::UartOpenOptions;

// Builds a create message for a UART device; leaving out the settings makes the hub keep the port
// as it was opened at bring-up.
CreateDeviceMessage uart_device(std::uint8_t id, std::string type, UartIndex slot,
                                std::optional<UartOpenOptions> settings = std::nullopt, std::string name = "dev") {
  config::UartConfig c;
  c.type = std::move(type);
  c.settings = std::move(settings);
  c.periph = slot;
  return {id, std::move(name), kit::Case<"UartConfig", config::UartConfig>{std::move(c)}};
}

CreateDeviceMessage mio_device(std::uint8_t id, std::uint8_t channel,
                               config::MioSettings settings = config::MioSettings::channel_defaults()) {
  config::MioConfig c;
  c.settings = settings;
  c.periph = channel;
  return {id, "pump", kit::Case<"MioConfig", config::MioConfig>{std::move(c)}};
}

// A frame that does not parse fails the expectation and yields 0xFFFF, so the comparison in the
// caller goes on without reading an absent result.
std::uint16_t command_of(const kt_protocol::Data& frame) {
  auto parsed = kt_protocol::protocol::v1::parse_command(frame.as_slice());
  EXPECT_TRUE(parsed.has_value());
  return parsed ? parsed->markers.command : 0xFFFF;
}

// A hub brought up on the recording fakes, with its clocks moved by hand.
struct Hub {
  std::shared_ptr<pal::FakePortOpener> ports = std::make_shared<pal::FakePortOpener>();
  kit::time::ManualClock clock{1'000'000};
  // The monotonic clock starts at a different value from the wall clock, so the two are not
  // interchangeable in the tests.
  kit::time::ManualClock steady{5'000};
  std::unique_ptr<KtPal> hub;
  std::int64_t tick = 0;

  Hub() {
    auto made = KtPal::create(ports, clock, steady);
    EXPECT_TRUE(made.has_value()) << made.error().to_string();
    hub = std::move(*made);
    // Bring-up logs its own port openings; clearing them makes log[0] the first action of the
    // test.
    ports->clear_log();
  }
  void ok(const std::expected<void, error::Error>& r, const char* what) {
    EXPECT_TRUE(r.has_value()) << what << ": " << r.error().to_string();
  }
  // Event passes `step` ms apart on both clocks.
  void run(int passes, std::int64_t step) {
    for (int i = 0; i < passes; ++i) {
      clock.advance(step);
      steady.advance(step);
      tick += step;
      ok(hub->events(tick), "events");
    }
  }
  // The pointer is used unchecked, so the path has to be one that the hub has opened.
  pal::FakeUart& line(std::string_view path) { return *ports->uart(path); }
  // The TMCL command byte of every 9-byte frame written on the line.
  std::vector<int> tmcl_commands(std::string_view path) {
    std::vector<int> out;
    const auto& tx = line(path).tx;
    // Steps in whole frames and ignores an incomplete one at the end. It relies on the line
    // carrying nothing but 9-byte frames, since one of another length would shift all later
    // positions.
    for (std::size_t i = 0; i + 9 <= tx.size(); i += 9) out.push_back(tx[i + 1]);
    return out;
  }
};

TEST(KtPal, BringUpFailureIsReturned) {
  auto ports = std::make_shared<pal::FakePortOpener>();
  // The first open fails, so create() has to return that error instead of a partly built hub.
  ports->fail_at(1);  // the GPIO chip
  kit::time::ManualClock clock;
  auto hub = KtPal::create(ports, clock);
  ASSERT_FALSE(hub.has_value());
  EXPECT_EQ(hub.error().to_string(), "Pi peripheral: Gpio error: injected failure") << "the failing step's error";
}

TEST(KtPal, UartDeviceAppliesItsSlotOptionsAndReportsItsConfigurationFirst) {
  Hub h;
  UartOpenOptions rs485;
  rs485.baud = 19200;
  rs485.mode = UartMode{kit::Case<"Rs485", Rs485Config>{Rs485Config{true, std::nullopt}}};
  h.ok(h.hub->create_device(uart_device(4, "ohaus", UartIndex::Three, rs485)), "create");
  // A reference to the live log, so it also shows entries added after this line.
  const auto& log = h.ports->log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "uart open /dev/ttyAMA2 19200 none 8 1") << "the slot's port is reopened with its options";
  EXPECT_EQ(h.line("/dev/ttyAMA2").line.baud, 19200u);
  // uart3's transceiver: GPA3 protocol high (RS-485), GPA4 termination on.
  EXPECT_TRUE(h.ports->expander().output(3));
  EXPECT_TRUE(h.ports->expander().output(4));

  // Each entry pairs a frame with the id of its device. The first call returns the pending
  // configuration reply together with a status frame, and counts as the last status for the
  // interval that follows.
  auto batch = h.hub->generate_status_messages(0);
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ(command_of((*batch)[0].first), codes::kSetConfig) << "the configuration reply leads";
  EXPECT_EQ(command_of((*batch)[1].first), codes::kStatus);
  EXPECT_EQ((*batch)[1].second, 4);
  // The interval check is strict: after a status at 0 nothing is due at 100, and one is at 101.
  EXPECT_TRUE(h.hub->generate_status_messages(100)->empty()) << "at last status + 100 ms it is not due yet";
  EXPECT_EQ(h.hub->generate_status_messages(101)->size(), 1u) << "then only the status frame";
}

TEST(KtPal, CreationErrorsAndReplacement) {
  Hub h;
  // The type is checked before anything is stored, so a refused device leaves the hub empty.
  auto bad = h.hub->create_device(uart_device(4, "scale", UartIndex::Two));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(kit::debug(bad.error()), "UartDevice(InvalidType(\"scale\"))");
  EXPECT_FALSE(h.hub->has_devices()) << "nothing was inserted";

  // The name holds at most 32 bytes. One byte more gives an empty name rather than a shortened
  // one, and creation still succeeds.
  h.ok(h.hub->create_device(uart_device(4, "ohaus", UartIndex::Two, std::nullopt, std::string(33, 'n'))), "long name");
  ASSERT_NE(h.hub->uart_device(4), nullptr);
  EXPECT_EQ(h.hub->uart_device(4)->name(), "") << "a 33-byte name leaves the name empty";
  EXPECT_TRUE(h.ports->log().empty()) << "without options the port keeps its defaults";

  // A reset recreates the slot's device under a new lab id: the old one must go, or two
  // drivers would share one UART.
  h.ok(h.hub->create_device(uart_device(9, "zfgapres", UartIndex::Two)), "same slot, new id");
  EXPECT_EQ(h.hub->uart_device(4), nullptr);
  EXPECT_NE(h.hub->uart_device(9), nullptr);
  // Replacement works by id as well as by slot: reusing id 9 for a pump removes the UART device,
  // although the two use different hardware.
  h.ok(h.hub->create_device(mio_device(9, 1)), "same id, other kind");
  EXPECT_EQ(h.hub->uart_device_count(), 0u) << "an id names one device";
  EXPECT_EQ(h.hub->mio_device_count(), 1u);
  // Here the id is new but channel 1 is taken, so the earlier pump goes and the count stays at 1.
  h.ok(h.hub->create_device(mio_device(10, 1)), "same channel");
  EXPECT_EQ(h.hub->mio_device_count(), 1u);
  EXPECT_NE(h.hub->mio_device(10), nullptr);
}

TEST(KtPal, CommandGroupsGoBeforePollsAndEstopReplacesWaitingGroups) {
  Hub h;
  h.ok(h.hub->create_device(uart_device(5, "zd4", UartIndex::Two)), "create");
  h.ok(h.hub->boot(), "boot");  // 30 SAP requests as one group
  // One pass takes the boot group up as the current group. Without it the group would still be
  // waiting, and the e-stop below would discard it along with the stop.
  h.run(1, 1);
  const cmd::pump::stop::Commands stop_first{cmd::pump::stop::Command{1}};
  auto frame = *cmd::encode_frame(stop_first, 5, codes::kStop);
  auto r = h.hub->handle_command(frame, 5);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_FALSE(*r) << "a stop changes no stored configuration";
  h.ok(h.hub->estop(), "estop");
  // Nothing answers: each request times out (50 ms) and the next goes out a pass later.
  h.run(200, 60);
  const auto sent = h.tmcl_commands("/dev/ttyAMA1");
  ASSERT_GE(sent.size(), 40u);
  std::vector<int> expected(30, 5);                 // boot group, finished first
  expected.insert(expected.end(), 6, 3);            // the e-stop group: MST on every motor
  // The boot group's 30 and the e-stop's 6 make 36 frames; whatever was sent beyond them has to be
  // polls. A stop frame that survived would appear as extra 3s and break the comparison.
  expected.insert(expected.end(), sent.size() - 36, 6);  // then the position polls
  EXPECT_EQ(sent, expected) << "the waiting stop group was discarded by the e-stop";
}

TEST(KtPal, UnknownIdIsIgnoredAndABadFrameIsAnError) {
  Hub h;
  h.ok(h.hub->create_device(uart_device(5, "zd4", UartIndex::Two)), "create");
  // The same bytes are sent to an unknown id and to a known one, which shows that the id is looked
  // up before the frame is checked.
  kt_protocol::Data garbage = *kt_protocol::Data::from_slice(std::vector<std::uint8_t>{9, 9, 9});
  auto none = h.hub->handle_command(garbage, 77);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_FALSE(h.hub->handle_command(garbage, 5).has_value()) << "the frame check fails for a known device";
}

TEST(KtPal, AnalogueChannelSampledEvery40msStoppedByEstopAndItsSetConfigStored) {
  Hub h;
  h.ok(h.hub->create_device(mio_device(3, 0)), "create");
  auto adc_reads = [&] {
    int n = 0;
    // Chip select 2 is the ADC of channel 0, so DAC transfers on select 3 are not counted.
    for (const auto& l : h.ports->log()) n += l.starts_with("spi 6.2 transfer") ? 1 : 0;
    return n;
  };
  h.ok(h.hub->events(0), "first pass samples at once");
  // Averaging makes several transfers per reading, so the count of the first sample is taken as
  // the unit instead of a fixed number.
  const int per_sample = adc_reads();
  ASSERT_GT(per_sample, 0);
  // Every millisecond up to the limit is tried, so a sample taken too early at any point would
  // raise the count.
  for (std::int64_t t = 1; t <= 40; ++t) h.ok(h.hub->events(t), "within 40 ms");
  EXPECT_EQ(adc_reads(), per_sample) << "a due check at exactly last + 40 ms waits";
  h.ok(h.hub->events(41), "after 40 ms");
  EXPECT_EQ(adc_reads(), 2 * per_sample);

  h.ports->clear_log();
  h.ok(h.hub->estop(), "estop");
  const auto& log = h.ports->log();
  // The log line shows the two bytes sent to the DAC on select 3 for speed 0, the last step of an
  // emergency stop.
  EXPECT_NE(std::find(log.begin(), log.end(), "spi 6.3 transfer 30 00"), log.end()) << "DAC written 0";
  EXPECT_FALSE(h.ports->expander().output(11)) << "run low";

  namespace masterflex = cmd::types::pump::peristaltic::masterflex;
  masterflex::set_config::Commands set;
  set.name = kt_protocol::Text<32>::from("renamed");
  auto frame = *cmd::encode_frame(set, 3, codes::kSetConfig);
  auto stored = h.hub->handle_command(frame, 3);
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  // For a command that changes the configuration the result holds the full create message, ready
  // to be stored; for a stop it is empty.
  ASSERT_TRUE(*stored) << "a set_config asks for the settings to be rewritten";
  EXPECT_EQ((*stored)->name, "renamed");
  ASSERT_NE((*stored)->mio(), nullptr);
  EXPECT_EQ((*stored)->mio()->periph, 0);

  // No status was fetched before, so the creation reply is still queued and keeps its place ahead
  // of the set_config reply.
  auto batch = h.hub->generate_status_messages(1000);
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size(), 3u) << "creation reply, set_config reply, status";
  EXPECT_EQ(command_of((*batch)[0].first), codes::kSetConfig);
  EXPECT_EQ(command_of((*batch)[1].first), codes::kSetConfig);
  EXPECT_EQ(command_of((*batch)[2].first), codes::kStatus);
}

TEST(KtPal, AnalogueDoseIsTimedOnTheMonotonicClock) {
  // A 1 mL dose at a steady reading; the wall clock is set forward by an hour (a time
  // server sync) once the pump runs. The dose still ends after the volume, not at the
  // next reading.
  std::optional<int> expected_ticks;
  // The first round, without a jump, sets the expected number of readings; the second has to match
  // it after the wall clock moved by an hour.
  for (const std::int64_t jump : {std::int64_t{0}, std::int64_t{3'600'000}}) {
    Hub h;
    h.ok(h.hub->create_device(mio_device(3, 0)), "create");
    const std::uint16_t adc = 2000;
    // Splits the 12-bit reading the way the ADC sends it, five bits in the first byte and seven in
    // the second above an unused low bit. 2000 becomes 0x0F and 0xA0, as 15 * 128 + 80 = 2000.
    h.ports->set_spi_reply(2, {static_cast<std::uint8_t>((adc >> 7) & 0x1F), static_cast<std::uint8_t>((adc << 1) & 0xFF)});
    // The volume grows only while the pump reports running. Without this input the dose would not
    // end, and the loop below would stop at its cap.
    h.ports->expander().set_input(13, true);  // mio0's running feedback
    const cmd::pump::start::Commands start{cmd::pump::start::Command{1, 1, 3, 15.0f, 1.0f, std::uint8_t{4}}};
    auto started = h.hub->handle_command(*cmd::encode_frame(start, 3, codes::kStart), 3);
    ASSERT_TRUE(started.has_value()) << started.error().to_string();
    // Each step of 41 ms is just over the 40 ms sampling interval, so each pass is due. Four of
    // them, 164 ms, are enough for the start delay to pass and the run line to rise.
    h.run(4, 41);
    ASSERT_TRUE(h.ports->expander().output(11)) << "jump " << jump << ": running";
    // Only the wall clock jumps. If volume were timed on it, the next interval would count as over
    // 3,600,000 ms and the dose would end at once.
    h.clock.advance(jump);
    int ticks = 0;
    // The run line falling marks the end of the dose; the cap turns a dose that does not end into
    // a failed test instead of a hang.
    while (h.ports->expander().output(11) && ticks < 10'000) {
      h.run(1, 41);
      ++ticks;
    }
    EXPECT_NEAR(h.hub->mio_device(3)->volume_ml(), 1.0, 0.01) << "jump " << jump << ": the dose pumped its volume";
    if (!expected_ticks) expected_ticks = ticks;
    EXPECT_EQ(ticks, *expected_ticks) << "jump " << jump << ": as many readings as without the setting";
    // Guards against both rounds agreeing only because each ended after a few readings.
    EXPECT_GT(ticks, 10) << "jump " << jump;
  }
}

}  // namespace
}  // namespace rpi_hal::kt_pal
