/*
 * Runs a device whose channels hold a value and a rate, roc, either simulated in place or mirrored
 * from a board. inner.config decides which: in simulation a set-roc writes inner.live directly and
 * a Sim message advances the values, while otherwise the action becomes an outgoing frame and
 * inner.live changes when update decodes a status or set-roc frame. to_recordable_stream samples
 * inner.live in both cases.
 */
#include "kt_devices/test_device.hpp"

#include <limits>

#include "common/action/action.hpp"
#include "common/action/payloads.hpp"
#include "common/action/types.hpp"
#include "kt_devices/frames.hpp"
#include "kt_protocol/command/codes.hpp"
#include "kt_protocol/command/types/test_device.hpp"
#include "../model_entries.hpp"

namespace kt_devices::test_device {

namespace act = common::action;
namespace codes = kt_protocol::command::codes;
namespace proto = kt_protocol::command::types::test_device;
namespace rec = kt_types::recordable;
using act::Code;
using common::error::Error;
using common::interface::Interface;

namespace {

// The number carried is the channel count, not the index that missed: a fifth entry on a device of
// 4 channels reports 4.
Error invalid_index(std::size_t n) { return Error(common::device::error::Error::invalid_index(n)); }

}  // namespace

types::kestrane::config::Config types::kestrane::config::Config::new_test_device(std::size_t channels) {
  common::device::ConfigT<std::vector<TestDeviceConfig>> c;
  // One default entry per channel, so the board config matches the channel count that make gives
  // the live data.
  c.data.resize(channels);
  return kit::Case<"TestDevice", decltype(c)>{std::move(c)};
}

Inner::Defaults Test::new_channel() {
  Inner::Defaults d;
  d.recorded.value = rec::Recordable<std::uint32_t>(false, rec::RecordableType::on_change());
  d.recorded.roc = rec::Recordable<std::uint16_t>(false, rec::RecordableType::on_change());
  return d;
}

Test Test::make(std::uint32_t channels, Interface interface, bool variant) {
  Test t;
  t.inner = Inner::with_channels(common::device::DeviceBase::from_kind(kKind), channels, new_channel());
  // The board config needs both a non-simulated interface and a variant of 0. In the other cases
  // the interface and config set by with_channels stay.
  if (interface != Interface::Sim && !variant) {
    t.inner.base.interface = interface;
    t.inner.config = kit::Case<"Kestrane", types::kestrane::config::Config>{
        types::kestrane::config::Config::new_test_device(channels)};
  }
  return t;
}

dev::DeviceObj Test::create(const kt_events::events::AddDeviceMessage& message) {
  return dev::DeviceObj(
      std::make_unique<Test>(make(message.mapping.size, message.interface, message.mapping.variant != 0)));
}

dev::Result<dev::ActionResponse> Test::handle_action(const kit::Value& action, std::uint8_t target) {
  auto code = act::accept_code(action, {Code::SetConfig, Code::UpdateRecord, Code::SetRoc});
  if (!code) return std::unexpected(Error(std::move(code.error())));
  const bool sim = inner.config.is_sim();
  if (*code == Code::UpdateRecord) {
    auto a = act::to_action<act::UpdateRecordCommand>(action);
    if (!a) return std::unexpected(Error(std::move(a.error())));
    if (a->record) update_recordable(*a->record);
    return dev::ActionResponse::publish();
  }
  if (*code == Code::SetRoc) {
    auto a = act::to_action<act::types::test_device::set_roc::ActionCommand>(action);
    if (!a) return std::unexpected(Error(std::move(a.error())));
    const auto list = a->command.to_commands();
    if (!sim) {
      // The whole list goes out; the board decides about entries beyond its channels.
      auto m = frames::message_for(inner.base, target, codes::kSetRoc, list);
      if (!m) return std::unexpected(std::move(m.error()));
      return dev::ActionResponse(std::move(*m));
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Checked as the loop goes, so entries before the first surplus one are already written when
      // the error returns. An unset surplus entry counts too.
      if (i >= inner.live.size()) return std::unexpected(invalid_index(inner.live.size()));
      // An unset entry leaves that channel's rate as it was.
      if (list[i]) inner.live[i].roc = list[i]->roc;
    }
  }
  // Set-config changes nothing; a simulated device answers with a tick of its own.
  if (!sim) return dev::ActionResponse{};
  // A simulated set-roc falls through to this reply as well; for a board it has returned its frame
  // above.
  return dev::ActionResponse(common::interface::InterfaceMessage::from_base(inner.base));
}

dev::Result<dev::UpdateOutcome> Test::update(const common::interface::InterfaceMessage& message) {
  if (inner.config.is_sim()) {
    if (message.is<kit::Case<"Sim", common::interface::Instant>>()) {
      constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
      // Adding saturates instead of wrapping. The test subtracts because the sum itself could
      // overflow: with roc 10 the limit is 4294967285, so 4294967290 becomes 4294967295, while
      // 4294967280 becomes 4294967290.
      for (auto& l : inner.live) l.value = l.value > kMax - l.roc ? kMax : l.value + l.roc;
    }
    // Other messages are ignored in simulation without an error.
    return dev::UpdateOutcome{};
  }
  auto frame = frames::parse(message);
  if (!frame) return std::unexpected(std::move(frame.error()));
  dev::UpdateOutcome outcome;
  outcome.command = frame->markers.command;
  const std::size_t n = inner.live.size();
  // Status overwrites both fields; a set-roc reply below touches the rate of set entries and
  // leaves the value. Other commands change no channel and are just reported in the outcome.
  if (*outcome.command == codes::kStatus) {
    auto status = frames::decode<proto::status::Commands>(*frame);
    if (!status) return std::unexpected(std::move(status.error()));
    for (std::size_t i = 0; i < status->size(); ++i) {
      if (i >= n) return std::unexpected(invalid_index(n));
      inner.live[i].roc = (*status)[i].roc;
      inner.live[i].value = (*status)[i].value;
    }
  } else if (*outcome.command == codes::kSetRoc) {
    auto list = frames::decode<proto::set_roc::Commands>(*frame);
    if (!list) return std::unexpected(std::move(list.error()));
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i >= n) return std::unexpected(invalid_index(n));
      if ((*list)[i]) inner.live[i].roc = (*list)[i]->roc;
    }
  }
  return outcome;
}

std::optional<rec::RecordableStream> Test::to_recordable_stream(std::int64_t now_ms) {
  // Channel i pairs its recorded set with its live values; the stream comes from reuse_stream and
  // is moved into the result.
  auto stream = rec::build_stream(reuse_stream<kit::Case<"TestDevice", rec::test_device::Stream>>(), std::span(inner.recorded), inner.live.size(),
                                  [&](rec::test_device::RecordableSet& set, std::size_t i)
                                      -> std::optional<rec::test_device::StreamEntry> {
                                    return rec::test_device::sample(set, now_ms,
                                                                    {inner.live[i].value, inner.live[i].roc});
                                  });
  return rec::RecordableStream(kit::Case<"TestDevice", rec::test_device::Stream>{std::move(stream)});
}

}  // namespace kt_devices::test_device

kt_types::device::ModelEntry kt_devices::detail::test_device_entry() {
  return kt_types::device::model_entry<kt_devices::test_device::Test>();
}
