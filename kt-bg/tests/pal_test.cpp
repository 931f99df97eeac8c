/*
 * Runs the PAL worker in-process and checks what it writes to the ports, the lab's device list,
 * the settings file and DeviceHal's queue. A Rig writes the settings first, builds the app state
 * from them and joins the bus; only then does start() spawn the worker. From there a test acts
 * through bus events or moved time, and each step settles the io_context before anything is read.
 * `result` stays empty as long as the worker runs, so it tells both whether and how the worker
 * ended.
 */
#include "kt_bg/pal/mod.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kit/log.hpp"
#include "kit/testing/temp_dir.hpp"
#include "kit/time.hpp"
#include "kt_bg/lab_reset.hpp"
#include "kt_events/testing/io_threads.hpp"
#include "kt_protocol/command/codec.hpp"
#include "kt_protocol/command/codes.hpp"
#include "kt_protocol/command/types/pump.hpp"
#include "kt_protocol/protocol/v1.hpp"
#include "rpi_hal/pal/fake_ports.hpp"

namespace kt_bg::pal {
namespace {

namespace asio = boost::asio;
namespace ev = kt_events::events;
namespace codes = kt_protocol::command::codes;
using common::system::SystemSettings;
using common::user::UserId;

using kit::testing::TempDir;

// Binary mode keeps line endings as they are, so two reads compare byte for byte. A file that
// can't be opened reads as an empty string.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Two devices: an analogue pump on mio0 with its own timing, a balance on uart2 whose
// port runs RS-232 "slow" at 9600 baud.
common::system::Pal two_devices() {
  // The tests count on the order of the slots: mio0 becomes lab device 1 and uart2 becomes lab
  // device 2.
  common::system::PalDevices devices;
  // The pump starts with no stored calibration, which is how the rename test can tell that the
  // worker added one.
  devices[rpi_hal::PeriphIndex::mio(0)] = common::system::PalDevice{
      "Pump A", std::nullopt,
      kit::parse_json(R"({"event_interval_ms": 77, "update_interval_ms": 100, "rx_averaging_samples": 4})").value(),
      std::nullopt};
  devices[*rpi_hal::PeriphIndex::from_name("uart2")] = common::system::PalDevice{
      "Scale", "ohaus", kit::parse_json(R"({"baud": 9600, "mode": {"Rs232": {"mode": "slow"}}})").value(),
      std::nullopt};
  return common::system::Pal{std::nullopt, std::nullopt, std::move(devices)};
}

// A message of another kind or a frame that does not parse records a failure and gives 0xFFFF, so
// the caller's loop carries on without touching a null pointer.
std::uint16_t command_of(const common::interface::InterfaceMessage& m) {
  const auto* pal = m.get_if<kit::Case<"Pal", common::interface::ProtocolCommandMessage>>();
  EXPECT_NE(pal, nullptr);
  if (pal == nullptr) return 0xFFFF;
  auto parsed = kt_protocol::protocol::v1::parse_command(pal->value.data.as_slice());
  EXPECT_TRUE(parsed.has_value());
  return parsed ? parsed->markers.command : 0xFFFF;
}

// Gives 0 for a message that is not a PAL one, without failing by itself. An exact comparison with
// the expected ids shows it, as 0 is never among them.
std::uint8_t id_of(const common::interface::InterfaceMessage& m) {
  const auto* pal = m.get_if<kit::Case<"Pal", common::interface::ProtocolCommandMessage>>();
  return pal ? pal->value.device_id : 0;
}

// A worker on a settings.toml in a temporary directory, the recording fake ports and
// hand-moved time; DeviceHal's queue is read by the test.
struct Rig {
  // Declared before `env`, which is built from its path; members are initialised in the order of
  // declaration.
  TempDir dir;
  common::system::Environment env{dir.path(), dir.path()};
  std::shared_ptr<rpi_hal::pal::FakePortOpener> ports = std::make_shared<rpi_hal::pal::FakePortOpener>();
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>();
  kit::time::ManualClock clock{1'700'000'000'000};
  asio::io_context io;
  kt_app_lib::AppState state;
  // Optional because the channels come from `state`, which exists only once the constructor's body
  // has made it.
  std::optional<ev::GlobalChannels> bus;
  std::pair<EventSender, kt_events::queue::Receiver<ev::EventPtr>> hal = kt_events::queue::channel<ev::EventPtr>(1024);
  // Set by the completion handler in start(). A test that spawns the worker in another way has to
  // fill it itself, or the destructor sends a Shutdown.
  std::optional<Result> result;
  // Guards `log`, because log lines can arrive from the threads that settle() runs handlers on.
  std::mutex log_mutex;
  std::vector<std::string> log;

  // The capture goes in first, so the log also covers what is said while the settings are written
  // and read.
  explicit Rig(std::optional<common::system::Pal> pal) {
    kit::log::set_filter("debug");
    kit::log::set_capture([this](const kit::log::Record& r) {
      std::lock_guard lock(log_mutex);
      log.emplace_back(std::string(r.target) + ": " + std::string(r.message));
    });
    SystemSettings settings = SystemSettings::defaults();
    settings.pal_section = std::move(pal);
    EXPECT_TRUE(settings.write(dir.path()).has_value());
    // Reads the settings back from disk rather than passing them on, so the state holds what the
    // file really says.
    state = kt_app_lib::new_app_state(SystemSettings::read(env), ev::kBusCapacity);
    bus.emplace(state->channels());
  }
  // Ends a worker that still runs while the members it uses exist, the clock among them, which it
  // holds by plain pointer. The capture goes last, as its lambda points to this Rig and also has
  // to take the lines of the shutdown.
  ~Rig() {
    if (!result) {
      send(ev::Shutdown{});
    }
    kit::log::set_capture({});
    kit::log::set_filter("info");
  }

  void start() {
    PalContext ctx{state, hal.first, ports, time, &clock, env};
    // The coroutine makes no progress until settle() runs the io_context. After start() the worker
    // has therefore booted and waits, or has already ended and left its result.
    asio::co_spawn(io, run(std::move(ctx)), [this](std::exception_ptr e, Result r) {
      EXPECT_FALSE(e) << "the worker threw";
      result = std::move(r);
    });
    kt_events::testing::settle(io);
  }
  void send(ev::GlobalEvent event) { send(std::make_shared<const ev::GlobalEvent>(std::move(event))); }
  // Sends an existing event object instead of a new one. The reset test needs this, as the worker
  // has to receive the very event that clear_lab_once() has already seen.
  void send(const ev::EventPtr& event) {
    ASSERT_TRUE(bus->tx.send(event).has_value());
    kt_events::testing::settle(io);
  }
  // Both time sources move before any handler runs, so the worker never sees them apart. The whole
  // span is one jump: ticks that fall inside it are overdue together when settle() starts.
  void advance(std::chrono::milliseconds d) {
    time->advance(d);
    clock.advance(d.count());
    kt_events::testing::settle(io);
  }
  // Every HandleInterfaceData batch DeviceHal has received so far.
  std::vector<std::vector<common::interface::InterfaceMessage>> batches() {
    // Taking the batches empties the queue, so the next call returns only newer ones. Tests also
    // call this just to discard what boot produced.
    std::vector<std::vector<common::interface::InterfaceMessage>> out;
    while (auto got = hal.second.try_recv()) {
      const auto* data = (*got)->get_if<ev::HandleInterfaceData>();
      EXPECT_NE(data, nullptr) << "only status batches go to DeviceHal";
      if (data) out.push_back(data->value);
    }
    return out;
  }
  // Matches the whole line, "target: message", and not a part of it.
  bool logged(std::string_view line) {
    std::lock_guard lock(log_mutex);
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  std::vector<std::uint8_t> lab_ids() {
    std::vector<std::uint8_t> ids;
    auto list = state->get_device_list(UserId::lab());
    // Walks the ids 1 to 254 upwards, so the result is sorted and can be compared with a literal
    // list. The int counter avoids wrapping at 255.
    for (int id = 1; id < 255; ++id)
      if (list.contains(static_cast<std::uint8_t>(id))) ids.push_back(static_cast<std::uint8_t>(id));
    return ids;
  }
  ev::GlobalEvent rename(std::uint8_t id, const char* name, bool pal = true) {
    namespace masterflex = kt_protocol::command::types::pump::peristaltic::masterflex;
    // Only the name is set in the command. The same frame is then wrapped as a PAL or a CAN
    // message, so the two differ in nothing but their route.
    masterflex::set_config::Commands set;
    set.name = kt_protocol::Text<32>::from(name);
    auto frame = *kt_protocol::command::encode_frame(set, id, codes::kSetConfig);
    if (pal) return ev::SendInterfaceData{common::interface::InterfaceMessage(
        kit::Case<"Pal", common::interface::ProtocolCommandMessage>{{id, frame}})};
    common::interface::CanMessage can;
    can.message.device_id = id;
    can.message.data = frame;
    return ev::SendInterfaceData{common::interface::InterfaceMessage(kit::Case<"Can", common::interface::CanMessage>{can})};
  }
};

// Follows one worker from boot to shutdown: the devices and port options from the settings, the
// first batch, the 50 ms rhythm and the final result.
TEST(PalWorker, BootsFromTheSettingsAndShipsConfigurationAndStatusToDeviceHal) {
  Rig rig(two_devices());
  rig.start();
  ASSERT_FALSE(rig.result) << "the worker runs";
  EXPECT_TRUE(rig.logged("kt_bg::pal: PalWorker worker starting in non-simulated mode..."));
  EXPECT_TRUE(rig.logged("kt_bg::pal: Pal launching in \"non-simulated\" mode."));
  EXPECT_EQ(rig.lab_ids(), (std::vector<std::uint8_t>{1, 2})) << "both entries are lab devices";
  EXPECT_FALSE(rig.ports->expander().output(5)) << "uart2's transceiver switched to RS-232 by its options";
  EXPECT_EQ(rig.ports->uart("/dev/ttyAMA1")->line.baud, 9600u);

  auto batches = rig.batches();
  ASSERT_EQ(batches.size(), 1u) << "the status tick fires at once";
  const auto& first = batches[0];
  ASSERT_EQ(first.size(), 4u);
  // Each device sends its configuration before its first status, and device 1 comes before device
  // 2, which makes 2 x 2 = 4 frames in one batch.
  const std::vector<std::pair<std::uint8_t, std::uint16_t>> expected{
      {1, codes::kSetConfig}, {1, codes::kStatus}, {2, codes::kSetConfig}, {2, codes::kStatus}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(id_of(first[i]), expected[i].first) << "frame " << i;
    EXPECT_EQ(command_of(first[i]), expected[i].second) << "frame " << i;
  }

  // Stops 1 ms short of the tick; the next step of 1 ms reaches 50 ms exactly and has to bring one
  // batch.
  rig.advance(std::chrono::milliseconds(49));
  EXPECT_TRUE(rig.batches().empty()) << "before the 50 ms status tick";
  rig.advance(std::chrono::milliseconds(1));
  batches = rig.batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(batches[0].empty()) << "a tick with nothing due still sends its (empty) batch";

  rig.send(ev::Shutdown{});
  ASSERT_TRUE(rig.result);
  EXPECT_TRUE(rig.result->has_value());
  EXPECT_TRUE(rig.logged("kt_bg::pal: PalWorker worker shutting down..."));
}

TEST(PalWorker, MissedTicksRunBackToBackAndTheBusGoesFirst) {
  Rig rig(two_devices());
  rig.start();
  // Drops the batch that is sent at boot, so that the count below covers only the 200 ms jump.
  rig.batches();
  // One jump of 200 ms has to give 200 / 50 = 4 batches. A timer that skipped missed ticks would
  // give fewer.
  rig.advance(std::chrono::milliseconds(200));
  EXPECT_EQ(rig.batches().size(), 4u) << "the status ticks at 50, 100, 150 and 200 ms all run";

  // Events that wait on the bus are served before any tick: a Shutdown behind an e-stop
  // ends the worker although both ticks are due.
  ASSERT_TRUE(rig.bus->tx.send(ev::GlobalEvent(ev::Estop{ev::EstopMessage{UserId::lab(), std::nullopt}})));
  // Goes straight to the bus because Rig::send() settles after each event. Here both events and
  // the overdue ticks must be waiting before the worker gets to run at all.
  ASSERT_TRUE(rig.bus->tx.send(ev::GlobalEvent(ev::Shutdown{})));
  rig.time->advance(std::chrono::milliseconds(100));
  kt_events::testing::settle(rig.io);
  ASSERT_TRUE(rig.result);
  EXPECT_TRUE(rig.result->has_value());
  EXPECT_TRUE(rig.batches().empty()) << "no tick ran after the Shutdown was waiting";
}

// Sends three renames: one over CAN, which must change nothing, one for the PAL, which must change
// only its own slot, and one after the `pal` section has gone from the file.
TEST(PalWorker, ConfigurationChangeRewritesSettingsKeepingEachSlotsOptions) {
  Rig rig(two_devices());
  rig.start();
  rig.send(rig.rename(1, "Other", /*pal=*/false));
  // Sections are compared through their serialised text, so a difference in any stored field
  // shows.
  const auto text = [](const common::system::Pal& p) { return kit::to_value(p).dump(); };
  EXPECT_EQ(text(SystemSettings::read(rig.env).pal()), text(two_devices())) << "a CAN frame is not the PAL's";

  rig.send(rig.rename(1, "Renamed"));
  auto expected = two_devices();
  auto& pump = (*expected.devices)[rpi_hal::PeriphIndex::mio(0)];
  pump.name = "Renamed";
  // Read from disk again, since the file is what the worker has to update.
  const auto stored = SystemSettings::read(rig.env).pal();
  ASSERT_TRUE(stored.devices);
  const auto& entry = stored.devices->at(rpi_hal::PeriphIndex::mio(0));
  EXPECT_EQ(entry.name, "Renamed");
  ASSERT_TRUE(entry.settings && pump.settings);
  EXPECT_EQ(entry.settings->dump(), pump.settings->dump()) << "the channel's stored timing is kept";
  EXPECT_TRUE(entry.config) << "the calibration is stored";
  const auto uart2 = *rpi_hal::PeriphIndex::from_name("uart2");
  EXPECT_EQ(kit::to_value(stored.devices->at(uart2)).dump(), kit::to_value(expected.devices->at(uart2)).dump())
      << "the other slot's entry, options included, is untouched";

  // Without a `pal` section on disk there is nothing to update.
  SystemSettings bare = SystemSettings::defaults();
  // Replaces the file under the running worker, which still drives both devices. The rename that
  // follows must leave the file's bytes alone and must not end the worker.
  ASSERT_TRUE(bare.write(rig.dir.path()).has_value());
  const std::string before = read_text(rig.dir.path() / "settings.toml");
  rig.send(rig.rename(1, "Again"));
  EXPECT_EQ(read_text(rig.dir.path() / "settings.toml"), before);
  EXPECT_FALSE(rig.result);
}

// The e-stop names user 3 and device 9, while the PAL devices are the lab's 1 and 2. The pump must
// stop all the same, and the worker must keep running.
TEST(PalWorker, EstopForAnyUserStopsEveryPalDevice) {
  Rig rig(two_devices());
  rig.start();
  // Forgets the transfers made at boot, so a match below can only come from the e-stop.
  rig.ports->clear_log();
  rig.send(ev::Estop{ev::EstopMessage{UserId::user(3), 9}});
  const auto& log = rig.ports->log();
  EXPECT_NE(std::find(log.begin(), log.end(), "spi 6.3 transfer 30 00"), log.end()) << "mio0's DAC written 0";
  EXPECT_FALSE(rig.result);
}

TEST(PalWorker, EndsAtOnceWithoutDevicesAndWithTheErrorWithoutPorts) {
  {
    // The section is present but its device map is empty. That counts as a normal end: the result
    // holds a value, not an error.
    Rig rig(common::system::Pal{std::nullopt, std::nullopt, common::system::PalDevices{}});
    rig.start();
    ASSERT_TRUE(rig.result) << "nothing to drive";
    EXPECT_TRUE(rig.result->has_value());
    EXPECT_TRUE(rig.logged("kt_bg::pal: No Pal devices created...shutting down."));
    EXPECT_TRUE(rig.batches().empty());
  }
  {
    Rig rig(two_devices());
    // Has to be set before start(), because the ports are opened while the worker boots.
    rig.ports->fail_at(1);  // no GPIO chip on this machine
    rig.start();
    ASSERT_TRUE(rig.result);
    ASSERT_FALSE(rig.result->has_value());
    EXPECT_NE(kit::debug(rig.result->error()).find("Gpio"), std::string::npos) << kit::debug(rig.result->error());
    EXPECT_TRUE(rig.lab_ids().empty()) << "no device was announced";
  }
  {
    // The service's spawn: the worker's end is one error line, and nothing else stops.
    Rig rig(two_devices());
    rig.ports->fail_at(1);
    bool ended = false;
    // launch() hands back no Result, so its completion handler can only note that it ended. The
    // error has to be looked for in the log.
    asio::co_spawn(rig.io, launch(PalContext{rig.state, rig.hal.first, rig.ports, rig.time, &rig.clock, rig.env}),
                   [&](std::exception_ptr) { ended = true; });
    kt_events::testing::settle(rig.io);
    EXPECT_TRUE(ended);
    rig.result = Result{};  // nothing left to shut down
    // Locks by hand because the search is for a prefix, which logged() can't do. Calling logged()
    // while this lock is held would lock the same mutex twice.
    std::lock_guard lock(rig.log_mutex);
    EXPECT_TRUE(std::any_of(rig.log.begin(), rig.log.end(), [](const std::string& l) {
      return l.starts_with("kt_bg: Error launching PalWorker: Common(RpiPal(Peripheral(Gpio(");
    })) << "the launch error names the peripheral";
  }
}

TEST(PalWorker, ResetRecreatesDevicesOnceBySlot) {
  // Another worker (the CAN manager) saw the reset first: it cleared the list and a node
  // already took id 1. The PAL devices come back under new ids, and their old hub
  // devices are gone: only ids 2 and 3 report.
  Rig rig(two_devices());
  rig.start();
  auto reset = std::make_shared<const ev::GlobalEvent>(ev::ResetLabDevices{});
  // Returns true because this call is the first for this event and does the clearing. The worker
  // meets the same event later and must not clear again, or the node added next would be lost.
  EXPECT_TRUE(clear_lab_once(reset, [&] { rig.state->get_device_list(UserId::lab()).clear(); }));
  // Has to come before the reset reaches the worker, so that id 1 is taken when the PAL devices
  // are added again.
  ASSERT_EQ(*rig.state->add_temp_device(UserId::lab(), std::nullopt), 1);
  rig.send(reset);
  ASSERT_FALSE(rig.result);
  EXPECT_EQ(rig.lab_ids(), (std::vector<std::uint8_t>{1, 2, 3})) << "the node's id survives the PAL's re-creation";
  rig.batches();
  // Long enough for devices to report again. An old hub device left behind would still send under
  // id 1 and add it to the set.
  rig.advance(std::chrono::milliseconds(150));
  std::set<std::uint8_t> reporting;
  for (const auto& batch : rig.batches())
    for (const auto& m : batch) reporting.insert(id_of(m));
  EXPECT_EQ(reporting, (std::set<std::uint8_t>{2, 3})) << "one device per slot";

  // Alone on the bus, the worker clears the list itself before adding again.
  ASSERT_EQ(*rig.state->add_temp_device(UserId::lab(), 50), 50);
  // A new event that nobody has handled yet, so this time the worker does the clearing. The ids 1,
  // 2, 3 and 50 all go, and the PAL devices start again at 1 and 2.
  rig.send(ev::ResetLabDevices{});
  EXPECT_EQ(rig.lab_ids(), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_FALSE(rig.result);
}

}  // namespace
}  // namespace kt_bg::pal
