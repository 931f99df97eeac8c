// The TriContinent board's replies: set-config, start, stop and rotary-valve echoes
// and the periodic status list (status word, rate, volume done, plunger steps).
// GCC 12 at -O2 takes the status of the binary reader's record decoder for
// uninitialised once the reply readers below are inlined; it is set before every read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <span>

#include "kt_devices/pump/syringe/pump.hpp"
#include "kt_protocol/command/codec.hpp"
#include "kt_protocol/command/codes.hpp"
#include "kt_protocol/command/valve.hpp"

namespace kt_devices::pump::syringe {

namespace act = common::action;
namespace codes = kt_protocol::command::codes;
namespace tri = kt_protocol::command::types::pump::syringe::tricontinent;
using common::error::Error;

namespace {

// The frame bytes a message carries; none for a tick or a virtual message.
std::span<const std::uint8_t> frame_of(const common::interface::InterfaceMessage& m) {
  // The span points into the message's own data, so the message must outlive every use of it.
  if (const auto* c = m.get_if<kit::Case<"Can", common::interface::CanMessage>>()) return c->value.message.data.as_slice();
  if (const auto* s = m.get_if<kit::Case<"Serial", common::interface::SerialMessage>>())
    return s->value.message.data.as_slice();
  if (const auto* e = m.get_if<kit::Case<"Ethernet", common::interface::EthernetMessage>>())
    return e->value.message.data.as_slice();
  if (const auto* p = m.get_if<kit::Case<"Pal", common::interface::ProtocolCommandMessage>>())
    return p->value.data.as_slice();
  return {};
}

template <class T>
dev::Result<T> decode(kt_protocol::protocol::v1::CommandV1& frame) {
  auto v = kt_protocol::command::decode<T>(frame);
  if (!v) return std::unexpected(Error::protocol(std::move(v.error())));
  return std::move(*v);
}

}  // namespace

// Applies a sparse list: a missing entry or field keeps the stored value. The index is checked
// before the entry is looked at, so an extra entry fails even when it is empty. With two channels
// and a list of three, channels 0 and 1 are updated and then invalid_index(2) is returned.
dev::Result<void> Pump::update_from_stat_commands(const proto::pump::syringe::stat::Commands& list) {
  const std::size_t n = inner.stat.size();
  for (std::size_t k = 0; k < list.size(); ++k) {
    if (k >= n) return std::unexpected(common::device::error::Error::invalid_index(n));
    if (!list[k]) continue;
    const auto& e = *list[k];
    Static& s = inner.stat[k];
    if (e.syringe_length_mm) s.syringe_length_mm = *e.syringe_length_mm;
    if (e.syringe_diam_mm) s.syringe_diam_mm = *e.syringe_diam_mm;
    if (e.syringe_material) s.syringe_material = *e.syringe_material;
    if (e.syringe_volume_ul) s.syringe_volume_ul = *e.syringe_volume_ul;
    if (e.valve_configuration) s.valve_configuration = *e.valve_configuration;
  }
  return {};
}

// The command code of the parsed frame picks the decoder and is passed on in the outcome, also for
// codes that change nothing here. Each case decodes first, so a reply that cannot be decoded
// leaves the pump's state as it was.
dev::Result<dev::UpdateOutcome> Pump::update_tricontinent(const common::interface::InterfaceMessage& message) {
  auto frame = kt_protocol::protocol::v1::parse_command(frame_of(message));
  if (!frame) return std::unexpected(Error::protocol(std::move(frame.error())));
  const std::uint16_t code = frame->markers.command;
  dev::UpdateOutcome out;
  out.command = code;
  // May be null; the set-config and status cases then skip the vendor fields and still update the
  // static and live values.
  auto* board = inner.config.board();

  switch (code) {
    case codes::kSetConfig: {
      auto reply = decode<tri::set_config::Commands>(*frame);
      if (!reply) return std::unexpected(std::move(reply.error()));
      if (reply->name) inner.base.set_name(reply->name->view());
      if (auto s = update_from_stat_commands(reply->stat); !s) return std::unexpected(std::move(s.error()));
      // Config entries beyond the board's channels are ignored, while extra static entries have
      // already failed above. The series stored here selects the step count with which later
      // status frames are read.
      for (std::size_t k = 0; board && k < reply->config.size() && k < board->size(); ++k)
        if (reply->config[k] && reply->config[k]->pump_series) (*board)[k].pump_series = *reply->config[k]->pump_series;
      out.publish_device = true;
      return out;
    }
    case codes::kStatus: {
      auto reply = decode<tri::status::Commands>(*frame);
      if (!reply) return std::unexpected(std::move(reply.error()));
      const std::size_t n = inner.live.size();
      bool changed = false;
      // Channels are updated as the list is walked, so those before an entry out of range keep
      // their new values.
      for (std::size_t k = 0; k < reply->size(); ++k) {
        if (k >= n) return std::unexpected(common::device::error::Error::invalid_index(n));
        const auto& e = (*reply)[k];
        Live& l = inner.live[k];
        l.status = e.status();
        // Stored before the position is worked out below, because the mode decides how many steps
        // make a full stroke.
        l.plunger_mode = e.plunger_mode();
        l.valve_position = e.valve_position();
        l.ul_min = e.ul_min;
        // The board reports one volume done per channel, and the status tells its direction: 2 is
        // withdrawing, 1 infusing. In any other status both totals keep their last value.
        if (l.status == 2) l.finite_ul_withdrawn = e.ul_done;
        else if (l.status == 1) l.finite_ul_infused = e.ul_done;
        if (board && k < board->size()) {
          TriContinentConfig& c = (*board)[k];
          // The copy lets the comparison catch a change in the booted, error or initialized
          // fields. Only such a change publishes the device; a new rate or position alone does
          // not, which keeps the periodic status from publishing it each time.
          const TriContinentConfig before = c;
          c.booted = e.booted() ? 1 : 0;
          c.c_series_error = e.c_series_error();
          c.initialized = e.initialized() ? 1 : 0;
          changed = changed || !(before == c);
          // For series 1 in plunger mode 0, 12000 steps give 12000 / 48000 = 0.25.
          const float fraction = static_cast<float>(e.steps) /
                                 static_cast<float>(full_stroke_steps(c.pump_series, l.plunger_mode));
          // A count above the full stroke is not a usable position, so the last one stays.
          if (!(fraction > 1.0f)) l.position = fraction;
        }
      }
      out.publish_device = changed;
      return out;
    }
    // The echo is turned back into an action command, and the live state follows from what the
    // board answered. Stop and valve echoes take the same route.
    case codes::kStart: {
      auto reply = decode<kt_protocol::command::pump::start::Commands>(*frame);
      if (!reply) return std::unexpected(std::move(reply.error()));
      if (auto s = update_from_start_action_command(act::pump::start::ActionCommand::from_commands(*reply)); !s)
        return std::unexpected(std::move(s.error()));
      return out;
    }
    case codes::kStop: {
      auto reply = decode<kt_protocol::command::pump::stop::Commands>(*frame);
      if (!reply) return std::unexpected(std::move(reply.error()));
      if (auto s = update_from_stop_action_command(act::pump::stop::ActionCommand::from_commands(*reply)); !s)
        return std::unexpected(std::move(s.error()));
      return out;
    }
    case codes::kRotarySetPosition: {
      auto reply = decode<kt_protocol::command::valve::rotary::set_position::Commands>(*frame);
      if (!reply) return std::unexpected(std::move(reply.error()));
      if (auto s = update_from_set_rotary_valve_position_action_command(
              act::valve::rotary::set_position::ActionCommand::from_commands(*reply));
          !s)
        return std::unexpected(std::move(s.error()));
      return out;
    }
    default:
      return out;  // change-speed, set-plunger and initialize echoes carry nothing to apply
  }
}

}  // namespace kt_devices::pump::syringe
