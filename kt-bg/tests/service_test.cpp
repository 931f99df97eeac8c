/*
 * Runs the service on one io_context with a manual clock and null transport workers, and checks
 * what it starts, in what order, and how it ends. start() joins the bus, spawns run() and keeps
 * its outcome in `result`, which stays empty while the service is up. The tests then send events,
 * settle, and look at `result`, the recorded worker starts and the log. Work that finishes on a
 * thread outside the context needs run_until() in place of settle(). TearDown() shuts down a
 * service that is still up and then runs the context until its workers are gone.
 */
#include "kt_bg/lib.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cerrno>
#include <csignal>

#include "hal_fixture.hpp"
#include "kt_protocol/command/codes.hpp"
#include "kt_protocol/command/valve.hpp"

namespace kt_bg::test {
namespace {

namespace codes = kt_protocol::command::codes;
using common::interface::Interface;

// Null workers that record what was started and hand out their context, so that a test
// can queue device data on DeviceHal's inbox the way a transport does.
struct TestWorkers final : WorkerFactory {
  std::vector<std::string> started;
  std::optional<WorkerContext> can;
  // When set, serial_manager() fails before it records a start, so "serial" is then missing from
  // `started`.
  std::optional<common::io::Error> serial_fails;

  Task can_manager(WorkerContext context) override {
    started.push_back("can");
    can = context;
    // The subscription is made in this call and not when the task first runs, so the worker also
    // sees a Shutdown sent before its first turn.
    return null_worker("Test CAN", context.bus.subscribe());
  }
  std::expected<Task, common::io::Error> serial_manager(WorkerContext context) override {
    if (serial_fails) return std::unexpected(*serial_fails);
    started.push_back("serial");
    return null_worker("Test serial", context.bus.subscribe());
  }
  Task pal_worker(WorkerContext context) override {
    started.push_back("pal");
    return null_worker("Test PAL", context.bus.subscribe());
  }
};

// Port 0 lets the system pick a free port, so tests running side by side do not collide. The log
// line still shows the configured 0.
common::system::SystemSettings on_port(std::uint16_t port) {
  auto s = settings_with_ticks(100, 100);
  s.servers.tcp = {"127.0.0.1", port};
  return s;
}

struct ServiceTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>();
  std::shared_ptr<TestWorkers> workers = std::make_shared<TestWorkers>();
  kt_app_lib::AppState state;
  // The test's own place on the bus, for sending and for reading what was broadcast.
  std::optional<ev::GlobalChannels> watch;
  // Two levels: the outer one is empty while run() has not returned, the inner one tells a clean
  // end from an error.
  std::optional<std::expected<void, common::io::Error>> result;
  Logs logs;

  explicit ServiceTest(common::system::SystemSettings settings = on_port(0), std::size_t bus = 4096)
      : state(kt_app_lib::new_app_state(std::move(settings), bus)) {}

  void SetUp() override { logs.install(); }
  void TearDown() override {
    if (!result) {
      if (!watch) watch.emplace(state->channels());
      watch->send(ev::Shutdown{});
      settle();
    }
    EXPECT_TRUE(result) << "the service ends on Shutdown";
    // The workers end on their own after the service: a job the housekeeping worker has
    // on its database thread comes back to this context, which must outlive it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!io.stopped() && std::chrono::steady_clock::now() < deadline) {
      // run_one_for() returns at once on a stopped context, so restart() comes first. When no work
      // is left the context stops again, and that ends the loop.
      io.restart();
      io.run_one_for(std::chrono::milliseconds(10));
    }
    Logs::remove();
  }
  void start() {
    // Comes before the spawn, so that the test misses nothing the service sends while starting.
    watch.emplace(state->channels());
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          // A named value: GCC 12 destroys a braced temporary inside co_await twice.
          ServiceOptions options{workers, time};
          result = co_await run(state, std::move(options));
        },
        asio::detached);
    // asio::detached swallows an exception from run(). `result` then stays empty, and that is how
    // a test would notice.
    settle();
  }
  // Runs what is ready on four threads, as the hal runtime does, until nothing moves.
  void settle() { kt_events::testing::settle(io); }
  // For work that completes off this thread (a name lookup): runs the context until
  // `done` holds, or 10 s have passed.
  template <class Done>
  void run_until(Done done) {
    kt_events::testing::run_until(io, done, std::chrono::seconds(10));
  }
  void send(ev::GlobalEvent e) { ASSERT_TRUE(watch->send(std::move(e)).has_value()); }
};

TEST_F(ServiceTest, StartsEveryWorkerInOrderAndEndsOnShutdown) {
  start();
  EXPECT_FALSE(result);
  EXPECT_EQ(workers->started, (std::vector<std::string>{"can", "serial", "pal"}));
  EXPECT_EQ(logs.count("TCP Socket listening on: 127.0.0.1:0"), 1u) << logs.all();
  for (const char* line : {"Test CAN worker starting...", "Test serial worker starting...", "Test PAL worker starting...",
                           "DeviceHal worker starting..."})
    EXPECT_EQ(logs.count(line), 1u) << line << "\n" << logs.all();

  for (ev::GlobalEvent e : {ev::GlobalEvent(ev::Restart{}), ev::GlobalEvent(ev::ResetLabDevices{})}) send(std::move(e));
  settle();
  EXPECT_FALSE(result) << "only Shutdown ends the service";

  send(ev::Shutdown{});
  // The housekeeping worker ends its database thread's work off this thread.
  run_until([&] { return io.stopped(); });
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(logs.count("Exiting manager thread..."), 1u);
  for (const char* line : {"Test CAN worker shutting down...", "Test serial worker shutting down...",
                           "Test PAL worker shutting down...", "DeviceHal worker shutting down...",
                           "Socket server thread exiting..."})
    EXPECT_EQ(logs.count(line), 1u) << line << "\n" << logs.all();
  // The manual clock has no sleeper left, so no worker still waits for a tick.
  EXPECT_EQ(time->sleepers(), 0u);
  EXPECT_TRUE(io.stopped()) << "no task is left running or waiting";
}

TEST_F(ServiceTest, DeviceDataFromATransportReachesDeviceHal) {
  start();
  // The device has to be in the lab's list before its data arrives, hence the settle before the
  // reply is queued.
  send(ev::AddDevice{add_message(UserId::lab(), 5, "pinch_valve", Interface::Can)});
  settle();
  ASSERT_TRUE(workers->can);
  // Uses the sender a transport worker was given, so the reply takes the usual way through
  // DeviceHal into the device's live values. 0.25 has an exact float form and prints without
  // rounding digits.
  auto sent = workers->can->hal.try_send(std::make_shared<const ev::GlobalEvent>(ev::HandleInterfaceData{
      {can_reply(UserId::lab(), 5, codes::kStatus, kt_protocol::command::valve::pinch::status::Commands{{0.25f}})}}));
  ASSERT_TRUE(sent.has_value());
  settle();
  auto d = state->get_device_list(UserId::lab()).get(5);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->into_live().dump_ordered(), R"([{"p":0.25}])");
}

TEST_F(ServiceTest, CtrlCBroadcastsShutdownAndEndsAfterAPause) {
  start();
  // Raised in the test process itself: start() must have settled with the handler in place, or the
  // default action would end the test program.
  std::raise(SIGINT);
  settle();
  EXPECT_EQ(logs.count("ctrl-c received..."), 1u) << logs.all();
  std::size_t shutdowns = 0;
  // Reads the bus until it is empty, so that a second Shutdown would be counted too.
  for (;;) {
    auto got = watch->rx.try_recv();
    if (!got) break;
    if ((*got)->is<ev::Shutdown>()) ++shutdowns;
  }
  EXPECT_EQ(shutdowns, 1u);
  EXPECT_EQ(logs.count("DeviceHal worker shutting down..."), 1u) << "the workers see it at once";
  EXPECT_FALSE(result) << "the service pauses 500 ms first";
  // 499 ms and then one more pin the pause to exactly 500 ms on the manual clock.
  time->advance(std::chrono::milliseconds(499));
  settle();
  EXPECT_FALSE(result);
  time->advance(std::chrono::milliseconds(1));
  settle();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(logs.count("Exiting manager thread..."), 1u);
}

struct SmallBusTest : ServiceTest {
  SmallBusTest() : ServiceTest(on_port(0), 4) {}
};

TEST_F(SmallBusTest, AShutdownLostToLaggingIsWaitedOutUntilTheNextOne) {
  start();
  send(ev::Shutdown{});
  // Seven events go to a bus with four places before the service gets to run. The oldest are
  // overwritten, the Shutdown first, and the service finds only that it has lagged.
  for (int i = 0; i < 6; ++i) send(ev::Restart{});
  settle();
  EXPECT_FALSE(result) << "the Shutdown was lost: " << logs.all();
  send(ev::Shutdown{});
  settle();
  EXPECT_TRUE(result);
}

TEST_F(ServiceTest, AnAddressInUseFailsBeforeAnyWorkerStarts) {
  // Holds a real port for the whole test, so that the service's own bind to it must fail.
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = taken.local_endpoint().port();
  // Replaced before start(), which takes both the bus and the settings from `state`.
  state = kt_app_lib::new_app_state(on_port(port), 64);
  start();
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().os_code(), EADDRINUSE) << result->error().debug();
  EXPECT_TRUE(workers->started.empty());
  EXPECT_EQ(logs.count("TCP Socket listening on"), 0u);
  EXPECT_EQ(logs.count("DeviceHal worker starting..."), 0u);
}

TEST_F(ServiceTest, AnUnreadableAddressIsInvalidInput) {
  auto s = on_port(0);
  s.servers.tcp.ip = "not an address";
  state = kt_app_lib::new_app_state(s, 64);
  start();
  // The text is not a numeric address, so the failure comes from a lookup on another thread and
  // start() may return with `result` still empty.
  run_until([&] { return result.has_value(); });
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(workers->started.empty());
}

TEST_F(ServiceTest, ASerialManagerThatCannotBeCreatedEndsTheStart) {
  workers->serial_fails = common::io::Error::custom(common::io::ErrorKind::NotFound, "no ports");
  start();
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind(), common::io::ErrorKind::Other);
  // The original error is wrapped: its kind becomes Other, and NotFound survives only in the text.
  EXPECT_EQ(result->error().to_string(), R"(Custom { kind: NotFound, error: "no ports" })");
  EXPECT_EQ(workers->started, (std::vector<std::string>{"can"})) << "the PAL worker and DeviceHal never start";
  EXPECT_EQ(logs.count("DeviceHal worker starting..."), 0u);
  // The CAN worker and the TCP server already run; they end with the bus's Shutdown.
  watch->send(ev::Shutdown{});
  settle();
}

}  // namespace
}  // namespace kt_bg::test
