// A DeviceHal on an io_context that four threads poll (as the hal runtime runs it on one
// thread per core), with hand-moved time, a bus watcher and captured logs, for the
// background service's tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/log.hpp"
#include "kit/serde.hpp"
#include "kit/time.hpp"
#include "kt_app_lib/state.hpp"
#include "kt_bg/device_hal.hpp"
#include "kt_devices/dispatch.hpp"
#include "kt_events/testing/io_threads.hpp"
#include "kt_protocol/command/codec.hpp"
#include "kit/testing/text.hpp"

namespace kt_bg::test {

namespace asio = boost::asio;
namespace ev = kt_events::events;
using common::user::UserId;
using namespace std::chrono_literals;

using kit::testing::json;

// The account the tests' devices and recipe connections belong to.
inline const UserId kUser = UserId::user(7);

inline ev::AddDeviceMessage add_message(UserId user, std::optional<std::uint8_t> id, std::string_view kind,
                                        common::interface::Interface interface, bool record = true,
                                        std::uint32_t channels = 1) {
  return ev::AddDeviceMessage{user,
                              id,
                              common::device::kinds::DeviceMapping::from_name(kind, channels, 0),
                              std::nullopt,
                              interface,
                              common::device::kinds::CreationDefault{record},
                              std::nullopt,
                              std::nullopt};
}

// A device's reply over CAN: the frame of `payload` with `code`, from `user`'s device `id`.
template <class T>
common::interface::InterfaceMessage can_reply(UserId user, std::uint8_t id, std::uint16_t code, const T& payload) {
  auto frame = kt_protocol::command::encode_frame(payload, id, code);
  EXPECT_TRUE(frame);
  common::interface::CanMessage m;
  m.message.user_id = user;
  m.message.device_id = id;
  m.message.data = frame ? *frame : kt_protocol::Data();
  return kit::Case<"Can", common::interface::CanMessage>{m};
}

struct Logs {
  std::mutex mutex;
  std::vector<std::pair<kit::log::Level, std::string>> lines;

  void install(std::string_view filter = "info,kt_bg=debug") {
    kit::log::set_filter(filter);
    kit::log::set_capture([this](const kit::log::Record& r) {
      std::lock_guard lock(mutex);
      lines.emplace_back(r.level, std::string(r.message));
    });
  }
  static void remove() {
    kit::log::set_capture({});
    kit::log::set_filter("info");
  }
  std::size_t count(std::string_view part) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.second.find(part) != std::string::npos; }));
  }
  std::optional<kit::log::Level> level_of(std::string_view part) {
    std::lock_guard lock(mutex);
    for (const auto& [level, text] : lines)
      if (text.find(part) != std::string::npos) return level;
    return std::nullopt;
  }
  std::string all() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& l : lines) out += l.second + "\n";
    return out;
  }
};

inline common::system::SystemSettings settings_with_ticks(std::optional<std::uint32_t> sim_ms,
                                                          std::optional<std::uint32_t> pid_ms) {
  auto s = common::system::SystemSettings::defaults();
  common::system::AppSettings app;
  app.sim_tick_ms = sim_ms;
  app.pid_tick_ms = pid_ms;
  s.settings.app = app;
  return s;
}

struct HalFixture : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>();
  kit::time::ManualClock clock{1'700'000'000'000};
  kt_app_lib::AppState state;
  ev::GlobalChannels watch;  // sees what the loop and its tasks send
  std::pair<EventSender, EventReceiver> inbox = kt_events::queue::channel<ev::EventPtr>(kDeviceHalInbox);
  std::optional<device_hal::DeviceHal> hal;
  bool ended = false;
  Logs logs;

  explicit HalFixture(common::system::SystemSettings settings = settings_with_ticks(100, 100))
      : state(kt_app_lib::new_app_state(std::move(settings), 4096)), watch(state->channels()) {}

  void SetUp() override {
    logs.install();
    kit::time::set_clock(&clock);
  }
  void TearDown() override {
    if (hal && !ended) {
      send(ev::Shutdown{});
      settle();
    }
    EXPECT_TRUE(!hal || ended) << "the loop ends on Shutdown";
    kit::time::set_clock(nullptr);
    Logs::remove();
  }

  void start() {
    hal.emplace(state, state->channels().tx, std::move(inbox.second), inbox.first, time);
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          co_await hal->run();
          ended = true;
        },
        asio::detached);
    settle();
  }
  // Runs every handler that is ready on four threads, the tasks the loop posted included,
  // until nothing moves.
  void settle() { kt_events::testing::settle(io); }
  void send(ev::GlobalEvent e) { ASSERT_TRUE(watch.send(std::move(e)).has_value()); }
  void queue(std::vector<common::interface::InterfaceMessage> messages) {
    auto sent = inbox.first.try_send(std::make_shared<const ev::GlobalEvent>(ev::HandleInterfaceData{std::move(messages)}));
    ASSERT_TRUE(sent.has_value());
  }
  // Moves time on in steps of `step`, running what becomes ready after each.
  void advance(Duration total, Duration step = 10ms) {
    for (Duration done{}; done < total; done += step) {
      time->advance(step);
      clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(step).count());
      settle();
    }
  }
  // Everything sent on the bus since the last call. The events stay alive for the
  // test's whole run, so pointers into them (of() below) stay valid.
  std::vector<ev::EventPtr> drain() {
    std::vector<ev::EventPtr> out;
    for (;;) {
      auto got = watch.rx.try_recv();
      if (!got) break;
      out.push_back(*got);
      seen.push_back(*got);
    }
    return out;
  }
  std::vector<ev::EventPtr> seen;
  template <class C>
  std::vector<const C*> of(const std::vector<ev::EventPtr>& events) {
    std::vector<const C*> out;
    for (const auto& e : events)
      if (const auto* c = e->get_if<C>()) out.push_back(c);
    return out;
  }
  kt_types::device::DeviceList devices(UserId user) { return state->get_device_list(user); }
  // Applies a JSON action to a user's device as a handler would.
  void act(UserId user, std::string_view action) {
    auto r = kt_devices::json_to_interface_message(json(action), devices(user));
    ASSERT_TRUE(r.has_value()) << action << ": " << kit::debug(r.error());
  }
  std::string live(UserId user, std::uint8_t id) {
    auto d = devices(user).get(id);
    return d ? d->into_live().dump_ordered() : "absent";
  }
};

}  // namespace kt_bg::test
