// The set-up's update: one frame of the real device split into one frame per child.
//
// GCC 12 at -O2 reports a false "may be used uninitialized" inside the compact format's
// record reader when it inlines it into the reader of the set-up's configuration
// payload (a std::expected<void> that is always set before it is read); the warning is
// switched off for this file only, which reads nothing else.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <array>
#include <optional>
#include <vector>

#include "kt_devices/frames.hpp"
#include "kt_devices/virtual_device.hpp"
#include "kt_protocol/command/codes.hpp"
#include "kt_protocol/command/types/systems/tff.hpp"
#include "kt_protocol/command/valve.hpp"

namespace kt_devices::virtual_device {

namespace {

namespace codes = kt_protocol::command::codes;
namespace proto = kt_protocol::command;
namespace tff = kt_protocol::command::types::systems::tff;
using Messages = std::vector<common::interface::InterfaceMessage>;

// One frame for child k, carried as if its own device had sent it on the set-up's
// interface. A child whose id would pass 254 has none (the registry never places one).
template <class Payload>
kt_types::device::Result<void> to_child(const common::device::DeviceBase& setup, std::size_t k, std::uint16_t code,
                                        const Payload& payload, Messages& out) {
  const unsigned id = unsigned{setup.device_id} + static_cast<unsigned>(k);
  if (id > kt_types::device::kLastId) return {};
  common::device::DeviceBase child = setup;
  child.device_id = static_cast<std::uint8_t>(id);
  auto m = frames::message_for(child, child.device_id, code, payload);
  if (!m) return std::unexpected(std::move(m.error()));
  out.push_back(std::move(*m));
  return {};
}

template <class Entry, std::size_t N>
proto::StatusList<Entry> all_channels(const std::array<std::optional<Entry>, N>& entries) {
  proto::StatusList<Entry> list;
  list.commands.reserve(N);
  for (const auto& e : entries) list.commands.push_back(e.value_or(Entry{}));
  return list;
}

kt_types::device::Result<void> split_status(const common::device::DeviceBase& setup, const tff::status::Commands& s,
                                            Messages& out) {
  for (std::size_t k = 1; k <= s.pumps.size(); ++k) {
    if (auto r = to_child(setup, k, codes::kStatus, proto::pump::status::Commands{s.pumps[k - 1]}, out); !r) return r;
  }
  if (auto r = to_child(setup, 4, codes::kStatus, all_channels(s.pressure), out); !r) return r;
  if (auto r = to_child(setup, 5, codes::kStatus, all_channels(s.balance), out); !r) return r;
  const proto::valve::pinch::status::Commands pinch{proto::valve::pinch::status::Command{s.pinch_valve.value_or(1.0f)}};
  return to_child(setup, 6, codes::kStatus, pinch, out);
}

kt_types::device::Result<void> split_config(const common::device::DeviceBase& setup,
                                            const tff::set_config::Commands& c, Messages& out) {
  for (std::size_t k = 1; k <= c.pumps.size(); ++k) {
    if (!c.pumps[k - 1]) continue;
    if (auto r = to_child(setup, k, codes::kSetConfig, c.pumps[k - 1]->to_masterflex(), out); !r) return r;
  }
  return {};
}

}  // namespace

kt_types::device::Result<kt_types::device::UpdateOutcome> VirtualDevice::update(
    const common::interface::InterfaceMessage& message) {
  if (!config.is_tff()) return std::unexpected(common::interface::error::Error::virtual_device_error());
  auto frame = frames::parse(message);
  if (!frame) return std::unexpected(std::move(frame.error()));
  kt_types::device::UpdateOutcome outcome;
  outcome.command = frame->markers.command;
  Messages out;
  if (*outcome.command == codes::kStatus) {
    auto status = frames::decode<tff::status::Commands>(*frame);
    if (!status) return std::unexpected(std::move(status.error()));
    if (auto r = split_status(base_, *status, out); !r) return std::unexpected(std::move(r.error()));
  } else if (*outcome.command == codes::kSetConfig) {
    auto config_frame = frames::decode<tff::set_config::Commands>(*frame);
    if (!config_frame) return std::unexpected(std::move(config_frame.error()));
    if (auto r = split_config(base_, *config_frame, out); !r) return std::unexpected(std::move(r.error()));
  }
  if (!out.empty()) outcome.messages = std::move(out);
  return outcome;
}

}  // namespace kt_devices::virtual_device
