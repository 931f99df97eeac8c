// The serial side over a real pseudo-terminal and the steady clock: the manager lists the
// terminal's slave as a board port, the worker opens it over termios, and a fake board
// on the master side answers like a board. Waits are on conditions with deadlines; the
// timing bounds are loose enough for a loaded 2-core machine.
#include "tests/serial_fixture.hpp"

// GCC 12 pairs Asio's aligned coroutine-frame allocation with the wrong delete in its
// warning (as in the benchmarks); the frame is freed through the matching path.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

namespace kt_bg::comm::serial::testing {
namespace {

using namespace std::chrono_literals;

struct PtyBoard {
  int master = -1;
  std::uint32_t random_id = 0xB0A4D;
  std::uint16_t interval_ms = 20;
  bool silent = false;
  std::optional<std::uint8_t> id;
  std::vector<Instant> polls;
  std::vector<kt_protocol::Data> sent;  // data frames the board sent
  int estops = 0;
  bool closed = false;

  void write(const kt_protocol::Data& frame) {
    auto unit = on_line(frame);
    ASSERT_EQ(::write(master, unit.data(), unit.size()), static_cast<ssize_t>(unit.size()));
  }

  void on_frame(Written w) {
    if (w.command == codes::kReset && w.device_id == v1::kBroadcastId) {
      if (!silent) write(identification("ZC5", random_id, std::nullopt, interval_ms));
    } else if (w.command == codes::kIdAssignment) {
      auto a = payload_of<v1::IdAssignment>(w);
      if (a.random_id == random_id) id = a.device_id;
    } else if (w.command == codes::kEmergencyStop) {
      ++estops;
    } else if (w.command == codes::kStatus && id && w.device_id == *id) {
      polls.push_back(std::chrono::steady_clock::now());
      if (silent) return;
      write(board_frame(*id, codes::kStatus, 0x55));
      auto data = board_frame(*id, 256, static_cast<std::uint8_t>(1 + sent.size() % 200));
      sent.push_back(data);
      write(data);
    }
  }

  // Reads the controller's units (a frame ends with its payload's 0x00 and then 0x0A).
  asio::awaitable<void> run() {
    asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, ::dup(master));
    Bytes buffer;
    std::array<std::uint8_t, 512> chunk;
    for (;;) {
      boost::system::error_code ec;
      auto n = co_await sd.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;  // the slave was closed
      buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      for (;;) {
        auto end = std::adjacent_find(buffer.begin(), buffer.end(),
                                      [](std::uint8_t a, std::uint8_t b) { return a == 0x00 && b == 0x0A; });
        if (end == buffer.end()) break;
        Bytes unit(buffer.begin(), end + 2);
        buffer.erase(buffer.begin(), end + 2);
        auto w = read_back(unit);
        EXPECT_TRUE(w) << "a whole frame";
        if (w) on_frame(std::move(*w));
      }
    }
    closed = true;
  }
};

struct PtyTest : SerialFixture {
  PtyTest() : SerialFixture(steady_time()) {}

  int master = -1;
  std::string slave;
  PtyBoard board;  // outlives the io_context's last run in TearDown
  std::optional<DeviceCommManager> manager;
  bool done = false;

  void SetUp() override {
    SerialFixture::SetUp();
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    slave = ::ptsname(master);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  void TearDown() override {
    if (manager && !done) {
      bus.send(ev::Shutdown{});
      run_until([&] { return done; }, 5s);
    }
    EXPECT_TRUE(done);
    io.stop();
    io.restart();
    io.poll();
    ::close(master);
    SerialFixture::TearDown();
  }

  // Runs the io_context until `cond` holds or the deadline passes.
  bool run_until(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      io.restart();
      io.run_for(5ms);
    }
    return true;
  }

  void start() {
    enumerator->set({SerialPortInfo{slave, kit::Case<"UsbPort", UsbPortInfo>{UsbPortInfo{kBoardVendorId, 0x0483, "P1", "M", "B"}}}});
    auto ctx = context();
    ctx.ports = std::make_shared<TermiosPorts>();
    manager.emplace(ctx);
    asio::co_spawn(io, manager->run(), [this](std::exception_ptr e) {
      done = true;
      if (e) std::rethrow_exception(e);
    });
  }
};

TEST_F(PtyTest, BoardIsFoundPolledForwardedAndMissed) {
  settings.settings.serial.common->discovery_delay_ms = 100;
  settings.settings.devices.timeout_ms = 600;
  board.master = master;
  asio::co_spawn(io, board.run(), asio::detached);
  start();

  ASSERT_TRUE(run_until([&] { return board.id.has_value(); }, 10s)) << "the board answered the reset and got its id";
  auto adds = events_of<ev::AddDevice>(bus_events());
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].device_id, board.id);
  EXPECT_EQ(adds[0].mapping, common::device::kinds::DeviceMapping::from_code("ZC5"));

  ASSERT_TRUE(run_until([&] { return board.polls.size() >= 8; }, 10s)) << "polled";
  // Announced 20 ms, clamped to 100 ms: no two polls closer than that (less a little for
  // the two sides' clocks being read at different moments).
  std::vector<Duration> gaps;
  for (std::size_t i = 1; i < board.polls.size(); ++i) gaps.push_back(board.polls[i] - board.polls[i - 1]);
  for (auto g : gaps) EXPECT_GE(g, 90ms);
  std::sort(gaps.begin(), gaps.end());
  EXPECT_LT(gaps[gaps.size() / 2], 250ms) << "median gap near the interval";

  // Every data frame the board sent reaches DeviceHal, in order, with the status replies.
  std::vector<kt_protocol::Data> forwarded;
  ASSERT_TRUE(run_until(
      [&] {
        for (auto& m : hal_frames())
          if (v1::parse_command(m.data.as_slice())->markers.command == 256) forwarded.push_back(m.data);
        return forwarded.size() >= 5;
      },
      10s));
  for (std::size_t i = 0; i < forwarded.size(); ++i)
    EXPECT_EQ(forwarded[i], *kt_protocol::Data::from_slice(on_line(board.sent[i]))) << "frame " << i;

  board.silent = true;
  const auto silent_from = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> missing;
  ASSERT_TRUE(run_until(
      [&] {
        auto m = events_of<ev::MissingDevice>(bus_events());
        missing.insert(missing.end(), m.begin(), m.end());
        return !missing.empty();
      },
      10s));
  EXPECT_EQ(missing, std::vector<std::uint8_t>{*board.id});
  EXPECT_GE(std::chrono::steady_clock::now() - silent_from, 600ms) << "not before the timeout";
}

TEST_F(PtyTest, EstopReachesTheBoardThreeTimes) {
  board.master = master;
  asio::co_spawn(io, board.run(), asio::detached);
  settings.settings.serial.common->discovery_delay_ms = 100;
  start();
  ASSERT_TRUE(run_until([&] { return board.id.has_value(); }, 10s));
  bus.send(ev::Estop{ev::EstopMessage{common::user::UserId::lab(), std::nullopt}});
  ASSERT_TRUE(run_until([&] { return board.estops >= 3; }, 10s));
  run_until([] { return false; }, 200ms);  // room for a fourth copy that must not come
  EXPECT_EQ(board.estops, 3);
  EXPECT_EQ(lab->estops, 1);
}

TEST_F(PtyTest, SecondOpenOfAPortIsRefusedAsBusy) {
  TermiosPorts opener;
  auto first = opener.open(slave, 115200);
  ASSERT_TRUE(first) << kit::debug(first.error());
  // The kernel lets a privileged process past the exclusive flag.
  if (::geteuid() != 0) {
    auto second = opener.open(slave, 115200);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().os_code(), EBUSY);
  }
  auto odd = opener.open(slave, 12345);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().kind(), common::io::ErrorKind::InvalidInput);
  done = true;
}

}  // namespace
}  // namespace kt_bg::comm::serial::testing
