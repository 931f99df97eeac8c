// Helpers of the sensor model tests: JSON from text, devices from add-device messages,
// frames as a bus device would send them, simulation ticks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "common/device/message.hpp"
#include "kit/serde.hpp"
#include "kt_devices/create.hpp"
#include "kt_protocol/command/codec.hpp"

namespace sensor_test {

using common::device::kinds::Type;
using common::interface::Instant;
using common::interface::Interface;
using common::interface::InterfaceMessage;
namespace dev = kt_types::device;

inline kit::Value J(std::string_view text) {
  auto v = kit::parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : kit::Value();
}

inline dev::DeviceObj add(Type kind, std::uint32_t channels, Interface interface = Interface::Sim,
                          std::uint16_t variant = 0) {
  kt_events::events::AddDeviceMessage m;
  m.mapping = common::device::kinds::DeviceMapping{kind, channels, variant};
  m.interface = interface;
  auto d = kt_devices::create_device(m);
  EXPECT_TRUE(d.has_value()) << common::device::kinds::as_str(kind);
  return d ? std::move(*d) : dev::DeviceObj();
}

// A frame from a CAN node.
template <class Payload>
InterfaceMessage frame(const Payload& payload, std::uint16_t code, std::uint8_t id = 3) {
  auto data = kt_protocol::command::encode_frame(payload, id, code);
  EXPECT_TRUE(data.has_value());
  common::interface::CanMessage can;
  can.message.device_id = id;
  can.message.data = *data;
  return kit::Case<"Can", common::interface::CanMessage>{can};
}

// The tick `ms` milliseconds after a fixed origin.
inline InterfaceMessage tick(std::int64_t ms) {
  static const auto origin = std::chrono::steady_clock::now();
  return Instant{origin + std::chrono::milliseconds(ms)};
}

// The frame bytes of the one message of a response.
inline kt_protocol::protocol::v1::CommandV1 sent_frame(const dev::ActionResponse& r) {
  EXPECT_TRUE(r.messages && r.messages->size() == 1);
  const auto* can = r.messages->front().get_if<kit::Case<"Can", common::interface::CanMessage>>();
  EXPECT_NE(can, nullptr);
  auto f = kt_protocol::protocol::v1::parse_command(can->value.message.data.as_slice());
  EXPECT_TRUE(f.has_value());
  return *f;
}

inline std::string error_text(const common::error::Error& e) { return e.to_string(); }

}  // namespace sensor_test
