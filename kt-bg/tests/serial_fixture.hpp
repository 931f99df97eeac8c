// What the serial tests share: the lab list stand-in, frames of the board protocol, and a
// fixture that runs the serial side on an io_context with the bus, DeviceHal's queue and
// the manager's inbox in reach.
#pragma once

// GCC 12 at -O2 reports the payload decoder's status as maybe-uninitialized once the
// IdAssignment reader is inlined here (as in the peripheral drivers); it is set on every path.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/system/settings.hpp"
#include "kit/log.hpp"
#include "fake_lab.hpp"
#include "kt_bg/comm/serial/fake_port.hpp"
#include "kt_bg/comm/serial/mod.hpp"
#include "kt_protocol/command/codec.hpp"
#include "kt_protocol/command/codes.hpp"
#include "kt_events/testing/io_threads.hpp"

namespace kt_bg::comm::serial::testing {

namespace asio = boost::asio;
namespace ev = kt_events::events;
namespace v1 = kt_protocol::protocol::v1;
namespace codes = kt_protocol::command::codes;
using Bytes = std::vector<std::uint8_t>;

using comm::testing::FakeLab;

// A frame the controller wrote, read back.
struct Written {
  std::uint8_t device_id = 0;
  std::uint16_t command = 0;
  std::uint16_t message_id = 0;
  kt_protocol::protocol::v1::CommandV1 parsed;
  Bytes raw;  // as written, 0x0A included
};

inline std::optional<Written> read_back(const Bytes& unit) {
  if (unit.empty() || unit.back() != 0x0A) return std::nullopt;
  auto parsed = v1::parse_command(unit);
  if (!parsed) return std::nullopt;
  return Written{parsed->markers.device_id, parsed->markers.command, parsed->markers.message_id, *parsed, unit};
}

// A board's unit on the line: the frame and 0D 0A.
inline Bytes on_line(const kt_protocol::Data& frame) {
  Bytes out(frame.begin(), frame.end());
  out.push_back(0x0D);
  out.push_back(0x0A);
  return out;
}

inline kt_protocol::Data identification(std::string_view type, std::uint32_t random_id,
                                        std::optional<std::uint8_t> requested, std::uint16_t interval_ms) {
  return *kt_protocol::command::encode_frame(v1::EdsPayload{type, random_id, requested, interval_ms}, v1::kBroadcastId,
                                             codes::kDeviceAnnouncement);
}

// A board frame with a one-byte payload and the given message id.
inline kt_protocol::Data board_frame(std::uint8_t device_id, std::uint16_t command, std::uint8_t tag,
                                     std::uint16_t message_id = 0) {
  kt_protocol::Data payload;
  (void)payload.push(0x02);
  (void)payload.push(tag);
  (void)payload.push(0x00);
  auto f = *std::move(payload).to_v1_protocol(device_id, command);
  v1::encode_field(message_id, f.data() + 5);
  return f;
}

template <class T>
T payload_of(Written& w) {
  auto v = kt_protocol::command::decode<T>(w.parsed);
  EXPECT_TRUE(v) << "payload reads";
  return v ? *v : T{};
}

inline common::system::SystemSettings test_settings() {
  auto s = common::system::SystemSettings::defaults();
  s.settings.devices.timeout_ms = 2000;
  s.settings.devices.default_record = true;
  s.settings.serial.common.emplace();
  s.settings.serial.common->discovery_delay_ms = 50;
  return s;
}

struct SerialFixture : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<TimeSource> time;
  std::shared_ptr<FakePorts> ports = std::make_shared<FakePorts>();
  std::shared_ptr<ScriptedEnumerator> enumerator = std::make_shared<ScriptedEnumerator>();
  std::shared_ptr<FakeLab> lab = std::make_shared<FakeLab>();
  common::system::SystemSettings settings = test_settings();
  ev::GlobalChannels bus{4096};
  std::pair<EventSender, EventReceiver> hal = kt_events::queue::channel<EventPtr>(1024);
  std::vector<std::string> logs;

  explicit SerialFixture(std::shared_ptr<TimeSource> t = std::make_shared<ManualTime>()) : time(std::move(t)) {}

  void SetUp() override {
    kit::log::set_filter("info,kt_bg=debug");
    kit::log::set_capture([this](const kit::log::Record& r) { logs.emplace_back(r.message); });
  }
  void TearDown() override {
    kit::log::set_capture({});
    kit::log::set_filter("info");
  }

  SerialContext context() {
    return SerialContext{ports, enumerator, lab, time,
                         std::make_shared<const common::system::SystemSettings>(settings), bus.tx, hal.first};
  }

  ManualTime& manual() { return static_cast<ManualTime&>(*time); }

  // Runs every handler that is ready on four threads (as the hal runtime does) until
  // nothing moves.
  void settle() { kt_events::testing::settle(io); }

  std::vector<EventPtr> bus_events() {
    std::vector<EventPtr> out;
    while (auto e = bus.rx.try_recv()) out.push_back(*e);
    return out;
  }
  template <class C>
  static std::vector<typename C::value_type> events_of(const std::vector<EventPtr>& events) {
    std::vector<typename C::value_type> out;
    for (const auto& e : events)
      if (const auto* c = e->template get_if<C>()) out.push_back(c->value);
    return out;
  }
  std::vector<common::interface::Message> hal_frames() {
    std::vector<common::interface::Message> out;
    while (auto e = hal.second.try_recv())
      if (const auto* h = (*e)->get_if<ev::HandleInterfaceData>())
        for (const auto& m : h->value)
          if (const auto* s = m.get_if<kit::Case<"Serial", common::interface::SerialMessage>>())
            out.push_back(s->value.message);
    return out;
  }
  std::size_t count_logs(std::string_view part) const {
    return static_cast<std::size_t>(
        std::count_if(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }

  void send_serial(std::uint8_t device_id, const kt_protocol::Data& frame) {
    common::interface::Message m{common::user::UserId::lab(), device_id, frame, std::nullopt, std::nullopt};
    bus.send(ev::SendInterfaceData{common::interface::InterfaceMessage(
        kit::Case<"Serial", common::interface::SerialMessage>{common::interface::SerialMessage{std::move(m)}})});
  }
};

}  // namespace kt_bg::comm::serial::testing
