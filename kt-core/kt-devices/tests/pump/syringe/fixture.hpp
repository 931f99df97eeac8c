// Small helpers shared by the syringe pump tests.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "kit/serde.hpp"
#include "kt_devices/pump/syringe/pump.hpp"
#include "kt_protocol/command/codec.hpp"
#include "kit/testing/text.hpp"

namespace syringe_test {

using kt_devices::pump::syringe::Live;
using kt_devices::pump::syringe::Pump;
using common::interface::Interface;
using common::interface::InterfaceMessage;

inline Pump sim_pump(std::size_t n) { return Pump(n, Interface::Sim, false); }
inline Pump board_pump(std::size_t n) { return Pump(n, Interface::Can, false); }

using kit::testing::json;

// The frame bytes of a board pump's single outgoing message.
inline std::vector<std::uint8_t> frame_of(const kt_types::device::ActionResponse& r) {
  if (!r.messages || r.messages->size() != 1) return {};
  const auto* can = (*r.messages)[0].get_if<kit::Case<"Can", common::interface::CanMessage>>();
  if (can == nullptr) return {};
  const auto bytes = can->value.message.data.as_slice();
  return {bytes.begin(), bytes.end()};
}

// A board reply as the CAN worker hands it to the pump.
template <class T>
InterfaceMessage reply(const Pump& pump, const T& payload, std::uint16_t code) {
  auto frame = kt_protocol::command::encode_frame(payload, pump.base().device_id, code);
  EXPECT_TRUE(frame.has_value());
  return InterfaceMessage::from_base(pump.base(), *frame);
}

}  // namespace syringe_test
