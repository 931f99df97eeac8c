// The serial manager with a scripted port listing, in-memory ports and the test clock.
#include "tests/serial_fixture.hpp"

#include <cerrno>

#include "kt_bg/lab_reset.hpp"

namespace kt_bg::comm::serial::testing {
namespace {

using namespace std::chrono_literals;

// Drives a DeviceCommManager through port scans, worker failures, resets and shutdown without
// hardware. A test typically calls listing(), then start(), which runs the manager's coroutine on
// the fixture's io_context, and then step(), which moves the manual clock and runs what became
// ready. Results are read from the fake ports' open counts, the worker ids, the bus and the
// captured log. Settings have to be changed before start(), because context() copies them.
SerialPortInfo usb(std::string name, std::uint16_t vid = kBoardVendorId, std::string serial = "S") {
  return SerialPortInfo{std::move(name), kit::Case<"UsbPort", UsbPortInfo>{UsbPortInfo{vid, 0x0483, serial, "Maker", "Board"}}};
}

struct ManagerTest : SerialFixture {
  // Emplaced by start(), and it must stay in place from then on: the run() coroutine works on this
  // object.
  std::optional<DeviceCommManager> manager;
  // Set when run() ends, normally or by an exception, so that TearDown sends no Shutdown to a
  // manager that is already gone.
  bool done = false;

  void TearDown() override {
    if (manager && !done) {
      bus.send(ev::Shutdown{});
      step(10ms);
    }
    // Every worker has ended too: nothing is left waiting on the clock.
    EXPECT_EQ(manual().sleepers(), 0u);
    // The base goes last because it removes the log capture, and the shutdown above may still log
    // into `logs`.
    SerialFixture::TearDown();
  }

  // Replaces what later scans see, so it may be called again after start(). The names are
  // registered before the move, which leaves `list` unusable.
  void listing(std::vector<SerialPortInfo> list) {
    for (const auto& p : list) ports->add(p.port_name);
    enumerator->set(std::move(list));
  }

  void start() {
    manager.emplace(context());
    asio::co_spawn(io, manager->run(), [this](std::exception_ptr e) {
      done = true;
      if (e) std::rethrow_exception(e);
    });
    settle();
  }

  // Moves time on in steps of `grain`, running what becomes ready after each.
  void step(std::chrono::milliseconds total, std::chrono::milliseconds grain = 1ms) {
    // Time moves in whole grains: 3 s at 10 ms is 300 advances, and a total that is no multiple of
    // the grain overshoots.
    for (auto d = 0ms; d < total; d += grain) {
      const auto asleep = manual().sleepers();
      manual().advance(grain);
      // The first pass settles whatever the sleeper count, so an event the test sent just before
      // the call, such as Shutdown, is handled.
      if (d == 0ms || manual().sleepers() != asleep) settle();  // else nothing is ready (see the worker tests)
    }
  }

  // No time passes here: the worker's read error and the manager's reaction to it both run inside
  // settle().
  void fail_worker(const std::string& port) {
    ports->fail_read(port, EIO);
    settle();
  }
};

TEST_F(ManagerTest, CandidatePortsGetWorkersNumberedFromZero) {
  common::system::SerialInterfaceSettings blocked;
  blocked.port = "/dev/ttyACM9";
  blocked.block = true;
  settings.settings.serial.ports = std::vector{blocked};
  // Only ttyACM0 and ttyACM1 qualify. The usbmodem entry has the board's vendor id but another
  // kind of name, ttyUSB0 has a foreign vendor id, three entries are not USB, and ttyACM9 is
  // blocked by the settings above.
  listing({
      usb("/dev/ttyACM0"),
      usb("/dev/tty.usbmodem1421"),
      usb("/dev/ttyUSB0", 0x0403),
      SerialPortInfo{"/dev/ttyS4", kit::Case<"PciPort">{}},
      SerialPortInfo{"/dev/rfcomm0", kit::Case<"BluetoothPort">{}},
      SerialPortInfo{"/dev/ttyAMA0", kit::Case<"Unknown">{}},
      usb("/dev/ttyACM9"),
      usb("/dev/ttyACM1", kBoardVendorId, "S2"),
  });
  start();
  EXPECT_EQ(manager->worker_ids(), std::vector<std::size_t>{0}) << "the first at once";
  step(2ms);
  EXPECT_EQ(manager->worker_ids(), (std::vector<std::size_t>{0, 1})) << "the second 1 ms later";
  struct Case {
    const char* port;
    int opens;
  };
  const Case cases[] = {{"/dev/ttyACM0", 1},  {"/dev/ttyACM1", 1}, {"/dev/tty.usbmodem1421", 0}, {"/dev/ttyUSB0", 0},
                        {"/dev/ttyS4", 0},    {"/dev/rfcomm0", 0}, {"/dev/ttyAMA0", 0},          {"/dev/ttyACM9", 0}};
  // Long enough for further scans, which must neither open a served port again nor take up a
  // rejected one.
  step(3s, 10ms);
  for (const auto& c : cases) EXPECT_EQ(ports->opens(c.port), c.opens) << c.port;
  EXPECT_TRUE(manager->port_is_active(usb("/dev/ttyACM0")));
  EXPECT_FALSE(manager->port_is_active(usb("/dev/ttyACM0", kBoardVendorId, "other"))) << "every detail counts";
  EXPECT_EQ(manager->get_next_available_worker_id(), 2u);
}

TEST_F(ManagerTest, FreedIdsAreReused) {
  listing({usb("/dev/ttyACM0"), usb("/dev/ttyACM1", kBoardVendorId, "S1"), usb("/dev/ttyACM2", kBoardVendorId, "S2")});
  start();
  step(5ms);
  ASSERT_EQ(manager->worker_ids(), (std::vector<std::size_t>{0, 1, 2}));
  // Set before the failure so that ttyACM1 is gone by the next scan. ttyACM3 is then the one port
  // without a worker, and the freed id 1 must go to it.
  listing({usb("/dev/ttyACM0"), usb("/dev/ttyACM2", kBoardVendorId, "S2"), usb("/dev/ttyACM3", kBoardVendorId, "S3")});
  const auto stops = count_logs("DeviceManager stopping worker: 1");  // one at its creation
  fail_worker("/dev/ttyACM1");
  EXPECT_EQ(count_logs("DeviceManager stopping worker: 1"), stops + 1);
  EXPECT_EQ(manager->worker_ids(), (std::vector<std::size_t>{0, 2}));
  step(1s, 10ms);
  EXPECT_EQ(manager->worker_ids(), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(ports->opens("/dev/ttyACM3"), 1) << "the new port took id 1";
}

TEST_F(ManagerTest, FailedWorkersPortIsRetried) {
  listing({usb("/dev/ttyACM0")});
  ports->fail_open("/dev/ttyACM0", EBUSY);
  start();
  step(3s, 10ms);
  // Attempts at about 0, 1, 2 and perhaps 3 s give three or four opens.
  EXPECT_GE(ports->opens("/dev/ttyACM0"), 3) << "about once a second";
  EXPECT_LE(ports->opens("/dev/ttyACM0"), 4);
  ports->fail_open("/dev/ttyACM0", 0);
  step(1s, 10ms);
  EXPECT_TRUE(ports->is_open("/dev/ttyACM0"));
  EXPECT_EQ(manager->worker_ids(), std::vector<std::size_t>{0});
}

TEST_F(ManagerTest, InboxEventsThatNameNoWorkerChangeNothing) {
  listing({usb("/dev/ttyACM0")});
  start();
  step(2ms);  // past the pause after a worker's start
  const auto stops = count_logs("DeviceManager stopping worker: 0");
  // Id 7 belongs to no worker and is only logged. The Can error carries id 0, which is also the
  // live serial worker's id, so the interface has to be compared as well as the number.
  auto inbox = manager->inbox();
  ASSERT_TRUE(inbox.try_send(std::make_shared<const ev::GlobalEvent>(
      ev::InterfaceError{ev::InterfaceId(kit::Case<"Serial", std::size_t>{7})})));
  ASSERT_TRUE(inbox.try_send(
      std::make_shared<const ev::GlobalEvent>(ev::InterfaceError{ev::InterfaceId(kit::Case<"Can", std::size_t>{0})})));
  settle();
  EXPECT_EQ(count_logs("DeviceCommWorker[7] not found"), 1u);
  EXPECT_EQ(count_logs("DeviceManager stopping worker: 0"), stops) << "another interface's error";
  EXPECT_EQ(manager->worker_ids(), std::vector<std::size_t>{0});
}

// A worker told to stop keeps its port and id until it has ended: here it is held up in
// an e-stop (a transmit interval of 5 s between the copies) when StopAllWorkers comes.
TEST_F(ManagerTest, StoppingWorkerKeepsItsPortUntilItEnds) {
  settings.settings.serial.common->transmit_interval_ms = 5000;
  listing({usb("/dev/ttyACM0")});
  start();
  step(100ms);
  bus.send(ev::Estop{ev::EstopMessage{common::user::UserId::lab(), std::nullopt}});
  settle();
  bus.send(ev::StopAllWorkers{});
  settle();
  // The stopping worker leaves this list at once, while its port and id 0 stay reserved, which is
  // why the next free id below is 1.
  EXPECT_TRUE(manager->worker_ids().empty());
  EXPECT_TRUE(manager->port_is_active(usb("/dev/ttyACM0"))) << "its worker has not ended";
  EXPECT_EQ(manager->get_next_available_worker_id(), 1u) << "nor given up its id";
  step(3s, 10ms);
  EXPECT_EQ(ports->opens("/dev/ttyACM0"), 1) << "no second worker on the port";
  // With the 3 s before, 17 s have passed, more than three copies at 5 s intervals can take, which
  // leaves time for the next scan.
  step(14s, 10ms);  // the e-stop ends, the worker takes its Shutdown, a scan starts a new one
  EXPECT_EQ(ports->opens("/dev/ttyACM0"), 2);
  EXPECT_TRUE(ports->is_open("/dev/ttyACM0"));
  EXPECT_EQ(manager->worker_ids(), std::vector<std::size_t>{0});
  EXPECT_EQ(count_logs("error opening port"), 0u);
}

// A board on /dev/ttyACM0 comes back after each reset; the list is emptied once per reset
// before it does, by the manager or by whichever worker saw the reset first.
TEST_F(ManagerTest, ResetEmptiesTheLabListOnceBeforeBoardsReturn) {
  const std::string port = "/dev/ttyACM0";
  listing({usb(port)});
  start();
  // Plays the board's answer and returns the AddDevice events. bus_events() drains the bus, so
  // each call sees only what came since the last one.
  auto board_answers = [&] {
    step(5ms);  // the worker's broadcast reset is out
    ports->inject(port, on_line(identification("ZC", 0xC0FFEE, std::nullopt, 20)));
    settle();
    return events_of<ev::AddDevice>(bus_events());
  };
  ASSERT_EQ(board_answers().size(), 1u) << "the board found at start";
  step(100ms);

  struct Case {
    const char* name;
    bool other_first;  // another worker cleared for this reset and re-added a device
    int clears;        // by the manager
    std::uint8_t board_id;
  };
  // An emptied list gives the board id 1. If another worker has already cleared it and added a
  // device, that device holds 1 and the board gets 2.
  for (const auto c : {Case{"manager first", false, 1, 1}, Case{"another worker first", true, 0, 2}}) {
    SCOPED_TRACE(c.name);
    lab->used[200] = true;  // a device of another interface
    // One event object serves both the other worker's clear and the bus, since clear_lab_once is
    // keyed on the reset it is given.
    auto reset = std::make_shared<const ev::GlobalEvent>(ev::ResetLabDevices{});
    if (c.other_first) {
      ASSERT_TRUE(clear_lab_once(reset, [&] { lab->clear(); }));
      ASSERT_EQ(lab->add_temp_device(std::nullopt), 1);
    }
    // Taken after the other worker's clear, so the difference counts only what the manager's side
    // adds.
    const int clears = lab->clears;
    ASSERT_TRUE(bus.tx.send(reset));
    settle();
    EXPECT_EQ(lab->clears - clears, c.clears) << "cleared once per reset";
    EXPECT_FALSE(lab->used[200]) << "the whole list went";
    auto added = board_answers();
    ASSERT_EQ(added.size(), 1u) << "the board is discovered again";
    EXPECT_EQ(added[0].device_id, c.board_id);
    EXPECT_EQ(lab->clears - clears, c.clears) << "nothing cleared after the board's return";
    step(100ms);
  }
  EXPECT_EQ(ports->opens(port), 1) << "the same worker all along";
}

TEST_F(ManagerTest, PiUartIsServedWithoutAnyListing) {
  settings.deployment.rpi = true;
  ports->add(std::string(kPiUart));
  // The listing fails on every scan, so the port can only come from the rpi setting, and the
  // failures must not cost the worker its place.
  enumerator->fail(common::io::Error::os(ENOENT));
  start();
  step(3s, 10ms);
  EXPECT_EQ(ports->opens(std::string(kPiUart)), 1) << "one worker, kept";
  EXPECT_EQ(manager->worker_ids(), std::vector<std::size_t>{0});
}

TEST_F(ManagerTest, ShutdownStopsEveryWorkerAndTheManager) {
  listing({usb("/dev/ttyACM0"), usb("/dev/ttyACM1", kBoardVendorId, "S1")});
  start();
  step(5ms);
  bus.send(ev::Shutdown{});
  step(5ms);
  EXPECT_TRUE(done);
  EXPECT_FALSE(ports->is_open("/dev/ttyACM0"));
  EXPECT_FALSE(ports->is_open("/dev/ttyACM1"));
  EXPECT_EQ(count_logs("DeviceCommManager worker shutting down..."), 1u);
}

TEST_F(ManagerTest, SettingsAreLoggedWithTheSecretMasked) {
  settings.deployment.secret_key.value = "hunter2-secret";
  start();
  EXPECT_EQ(count_logs("System Settings: SystemSettings"), 1u);
  EXPECT_EQ(count_logs("hunter2"), 0u);
  // The mask has to appear too: a log that left the key out altogether would pass the check above.
  EXPECT_EQ(count_logs("XXXXXXXX"), 1u);
}

}  // namespace
}  // namespace kt_bg::comm::serial::testing
