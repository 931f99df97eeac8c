// Helpers for the device model tests: actions from JSON text, simulation ticks on a
// hand-driven monotonic clock, and board replies as interface messages.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/device/base.hpp"
#include "common/device/message.hpp"
#include "kit/serde.hpp"
#include "kt_protocol/command/codec.hpp"
#include "kt_protocol/data.hpp"
#include "kit/testing/text.hpp"

namespace model_test {

using kit::testing::json;

// The simulation tick at `ms` milliseconds of the test's own monotonic clock.
inline common::interface::InterfaceMessage tick_at(std::int64_t ms) {
  return common::interface::Instant{std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms))};
}

// A board reply: the frame of `payload` with `code`, from device `id` over CAN.
template <class T>
common::interface::InterfaceMessage reply(std::uint8_t id, std::uint16_t code, const T& payload) {
  auto frame = kt_protocol::command::encode_frame(payload, id, code);
  EXPECT_TRUE(frame);
  common::interface::CanMessage m;
  m.message.device_id = id;
  m.message.data = frame ? *frame : kt_protocol::Data();
  return kit::Case<"Can", common::interface::CanMessage>{m};
}

// The frame bytes of a message a device sent (empty for one without a frame).
inline std::vector<std::uint8_t> bytes(const common::interface::InterfaceMessage& m) {
  using namespace common::interface;
  if (const auto* c = m.get_if<kit::Case<"Can", CanMessage>>())
    return {c->value.message.data.begin(), c->value.message.data.end()};
  if (const auto* s = m.get_if<kit::Case<"Serial", SerialMessage>>())
    return {s->value.message.data.begin(), s->value.message.data.end()};
  if (const auto* p = m.get_if<kit::Case<"Pal", ProtocolCommandMessage>>()) return {p->value.data.begin(), p->value.data.end()};
  return {};
}

// The bytes of the frame `payload` with `code` for `id`, as the codec builds it.
template <class T>
std::vector<std::uint8_t> frame_bytes(std::uint8_t id, std::uint16_t code, const T& payload) {
  auto frame = kt_protocol::command::encode_frame(payload, id, code);
  EXPECT_TRUE(frame);
  if (!frame) return {};
  return {frame->begin(), frame->end()};
}

}  // namespace model_test
