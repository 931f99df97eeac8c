// GCC 12 at -O2 reports the record decoder's status as maybe-uninitialized once the
// change_speed list is inlined here; it is value-initialised before the field loop.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "rpi_hal/interface/device/uart/types/zd4.hpp"


#include "kit/log.hpp"
#include "kit/serde.hpp"
#include "kt_protocol/command/codes.hpp"
#include "kt_protocol/command/codec.hpp"
#include "kt_protocol/command/pump.hpp"
#include "kt_protocol/command/types/pump.hpp"

namespace rpi_hal::interface::device::uart::types::zd4 {
namespace {

namespace codes = kt_protocol::command::codes;
namespace pump = kt_protocol::command::pump;
namespace kestrane = kt_protocol::command::types::pump::peristaltic::kestrane;
using hal_drivers::motor_control::tmc::TmcError;
using hal_drivers::pump::peristaltic::zdx::ZdxConfig;
constexpr const char* kTarget = "rpi_hal::interface::device::uart::types::zd4";

error::Error zd4_error(TmcError e) { return error::uart_device(kit::Case<"Zd4", TmcError>{e}); }

tmc::Direction direction_of(std::uint8_t code) {
  if (code == 2) return tmc::Direction::CounterClockwise;
  if (code == 1) return tmc::Direction::Clockwise;
  return tmc::Direction::Stopped;
}

// The fixed frame size lets the scheduler finish the exchange as soon as a whole reply is in, and
// the timeout bounds the wait when none comes.
UartTransmitMessage to_request(const tmc::Tmcm6214Command& c) {
  const auto b = c.to_bytes();
  return UartTransmitMessage::request(Bytes(b.begin(), b.end()), Device::kFrameSize, Device::kTimeoutMs);
}

}  // namespace

// Either the whole group is converted, in the order the motor controller gave it, or an error is
// returned and nothing is sent.
std::expected<Messages, error::Error> Device::messages_to_uart_messages(const tmc::TmcMessage& message) {
  auto group = tmcm6214_.handle_message(message);
  if (!group) return std::unexpected(zd4_error(group.error()));
  Messages out;
  for (const auto& c : *group) out.push_back(to_request(c));
  return out;
}

MessagesResult Device::handle_command(UartDeviceObj& obj, kt_protocol::Data& frame, ParsedMarkers& markers) {
  const auto code = markers.markers.command;
  if (markers.markers.payload_marker.end == 0) return Messages{};
  // Payloads that do not decode, and unknown commands, are logged and answered with an empty
  // group. Only set_config and the motor controller's own refusals come back as errors.
  auto ignored = [&](const kt_protocol::Error& e) -> MessagesResult {
    kit::log::error(kTarget, "{}", kit::debug(e));
    return Messages{};
  };
  if (code == codes::kStart) {
    auto list = decode_payload<pump::start::Commands>(frame, markers);
    if (!list) return ignored(list.error());
    tmc::StartMessage m;
    for (std::size_t i = 0; i < tmc::kMotors && i < list->size(); ++i) {
      const auto& entry = (*list)[i];
      // An unusable entry skips its own motor and the others still start. The unit check also has
      // to precede the dereference of the converted rate on the next line.
      if (!entry || entry->mode > 1 || entry->rate_units > 4) continue;
      const float rpm = *zdx_[i].config.rate_to_rpm(entry->rate_units, entry->rate);
      tmc::MotorStart start{std::nullopt, tmc::Rpm{rpm}, entry->mode == 1, true, direction_of(entry->status)};
      if (start.finite) {
        // The start is stored in m only after this test, so a finite start without a usable amount
        // is left out altogether and does not run on as a continuous one.
        if (!entry->finite_value || !entry->finite_units || *entry->finite_units > 6) continue;
        start.target = zdx_[i].config.finite_value_to_usteps(*entry->finite_units, *entry->finite_value, rpm);
      }
      m.motors[i] = start;
    }
    return messages_to_uart_messages(m);
  }
  if (code == codes::kStop) {
    auto list = decode_payload<pump::stop::Commands>(frame, markers);
    if (!list) return ignored(list.error());
    tmc::StopMessage m;
    // A missing entry or a flag other than 1 leaves that motor running.
    for (std::size_t i = 0; i < tmc::kMotors && i < list->size(); ++i) m.stop[i] = (*list)[i] && (*list)[i]->stop == 1;
    return messages_to_uart_messages(m);
  }
  if (code == codes::kChangeSpeed) {
    auto list = decode_payload<pump::change_speed::Commands>(frame, markers);
    if (!list) return ignored(list.error());
    tmc::ChangeSpeedMessage m;
    for (std::size_t i = 0; i < tmc::kMotors && i < list->size(); ++i) {
      const auto& entry = (*list)[i];
      if (!entry) continue;
      // When the rate cannot be converted, the motor's speed stays unset in the message.
      if (auto rpm = zdx_[i].config.rate_to_rpm(entry->rate_units, entry->rate)) m.speeds[i] = tmc::Rpm{*rpm};
    }
    return messages_to_uart_messages(m);
  }
  if (code == codes::kSetConfig) {
    // The stored settings change first and are then encoded, so the reply shows the merged result.
    // Nothing is sent to the motors.
    if (auto r = update_from_set_config_command(obj, frame, markers); !r)
      return std::unexpected(error::protocol(std::move(r.error())));
    markers.config_updated = true;
    auto reply = to_set_config_data(obj);
    if (!reply) return std::unexpected(error::protocol(std::move(reply.error())));
    obj.replies().push_back(std::move(*reply));
    return Messages{};
  }
  return ignored(kt_protocol::Error::unknown_command());
}

std::expected<void, kt_protocol::Error> Device::update_from_set_config_command(UartDeviceObj& obj,
                                                                               kt_protocol::Data& frame,
                                                                               const ParsedMarkers& markers) {
  auto cmd = decode_payload<kestrane::set_config::Commands>(frame, markers);
  if (!cmd) return std::unexpected(std::move(cmd.error()));
  if (cmd->name) obj.set_name(*cmd->name);
  for (std::size_t i = 0; i < zdx_.size(); ++i) {
    auto& c = zdx_[i].config;
    // Both lists may be shorter than the number of motors or have gaps; motors and fields not
    // mentioned keep their values.
    if (i < cmd->stat.size() && cmd->stat[i]) {
      if (cmd->stat[i]->tubing_length_mm) c.tubing_length_mm = *cmd->stat[i]->tubing_length_mm;
      if (cmd->stat[i]->tubing_id_mm) c.tubing_id_mm = *cmd->stat[i]->tubing_id_mm;
    }
    if (i < cmd->config.size() && cmd->config[i]) {
      if (cmd->config[i]->rev_per_ml) c.rev_per_ml = *cmd->config[i]->rev_per_ml;
      if (cmd->config[i]->frequency_scaling) c.frequency_scaling = *cmd->config[i]->frequency_scaling;
    }
  }
  return {};
}

MessagesResult Device::boot(std::uint64_t) {
  Messages out;
  // The commands of one motor stay together and in order, and all motors go into a single group.
  for (std::uint8_t m = 0; m < tmc::kMotors; ++m)
    for (const auto& c : tmc::TMCM6214::boot_commands(m)) out.push_back(to_request(c));
  return out;
}

// Polls one motor per call in turn and returns nullopt while it is not yet time. Motor 0 waits 200
// ms after the previous poll and the others 10 ms, which makes a quick sweep followed by a pause.
// If motor 0 was polled at 1000, motor 1 is due at 1011, since the wait must be exceeded.
MessagesResult Device::generate_low_priority_messages(std::uint64_t now_ms) {
  const std::uint8_t k = ping_pointer_.motor;
  const std::uint64_t wait = k == 0 ? 200 : 10;
  if (now_ms <= ping_pointer_.last_poll_ms + wait) return std::nullopt;
  // The turn moves on without waiting for the reply, so a lost answer costs one sample and does
  // not block the sweep.
  ping_pointer_.motor = static_cast<std::uint8_t>(k + 1 == tmc::kMotors ? 0 : k + 1);
  ping_pointer_.last_poll_ms = now_ms;
  Messages out;
  out.push_back(to_request(tmc::TMCM6214::poll_position(k)));
  return out;
}

std::expected<void, error::Error> Device::update(std::deque<UartTransmitMessage>& inbox) {
  while (!inbox.empty()) {
    UartTransmitMessage exchange = std::move(inbox.front());
    // The exchange is removed before it is examined, so a reply that fails to parse is not met
    // again; the exchanges behind it stay for the next call.
    inbox.pop_front();
    if (!exchange.received) continue;
    auto reply = tmc::Tmcm6214Response::try_from(exchange.received_bytes());
    if (!reply) return std::unexpected(zd4_error(reply.error()));
    // The request is decoded as well because the motor number is taken from it.
    auto sent = tmc::Tmcm6214Command::try_from(exchange.transmitted_bytes());
    if (!sent) return std::unexpected(zd4_error(sent.error()));
    // Replies to anything but a position poll are dropped here, and the motor bound protects the
    // array accesses below.
    if (sent->command != tmc::kGap || sent->type != tmc::kActualPosition || sent->motor >= tmc::kMotors) continue;
    auto& m = tmcm6214_.motors()[sent->motor];
    // The signed cast makes positions below zero readable: a raw 0xFFFFFF00 becomes -256.
    const auto p = static_cast<std::int32_t>(reply->value);
    const bool unchanged = p == m.last_position;
    // A finite move has ended at its target or when two polls agree; a continuous run has ended
    // only when two polls agree. The dirty flag holds this test off for one reply, since a motor
    // that has not yet left its last position would otherwise be taken for stopped.
    if (!m.dirty && ((m.mode == tmc::Mode::Finite && (p == m.target_position || unchanged)) ||
                     (m.mode == tmc::Mode::Continuous && unchanged))) {
      m.pps = 0;
      m.direction = tmc::Direction::Stopped;
    }
    // Overwritten only after the comparison above, which needs the previous poll's value.
    m.last_position = p;
    m.last_position_ms = exchange.received_ticks.value_or(0);
    m.dirty = false;
    m.position = p;
    auto& s = zdx_[sent->motor].status;
    s.status = m.direction;
    // Integer division drops the fraction towards zero: 511 gives 1 and -300 gives -1.
    s.position = p / 256;
    // 51200 pulses per second / 256 / 200 * 60 gives 60 rpm. A motor found stopped above has pps 0
    // and therefore reports 0.
    s.rpm = static_cast<float>(static_cast<double>(m.pps) / 256.0 / 200.0 * 60.0);
  }
  return {};
}

// Takes the same path as an ordinary stop with every motor flagged, and returns the group for the
// caller to queue.
MessagesResult Device::handle_estop() {
  tmc::StopMessage all;
  all.stop.fill(true);
  auto out = messages_to_uart_messages(all);
  if (!out) return std::unexpected(std::move(out.error()));
  return std::move(*out);
}

// Built from the values update stored last, one entry per motor in index order, without asking the
// hardware.
std::expected<kt_protocol::Data, kt_protocol::Error> Device::to_status_data(std::uint8_t device_id, std::uint64_t) {
  kestrane::status::Commands list;
  for (const auto& z : zdx_)
    list.commands.push_back({z.status.rpm, z.status.position, static_cast<std::uint8_t>(z.status.status)});
  return kt_protocol::command::encode_frame(list, device_id, codes::kStatus);
}

std::expected<kt_protocol::Data, kt_protocol::Error> Device::to_set_config_data(const UartDeviceObj& obj) {
  kestrane::set_config::Commands cmd;
  cmd.name = kt_protocol::Text<32>::from(obj.name());
  for (const auto& z : zdx_) {
    cmd.stat.commands.push_back(pump::peristaltic::stat::Command{z.config.tubing_length_mm, z.config.tubing_id_mm, std::nullopt});
    // The 200 is constant and matches the divisor in the rpm calculation; set_config does not
    // change it.
    cmd.config.commands.push_back(kestrane::scaling::Command{z.config.rev_per_ml, 200.0f, z.config.frequency_scaling});
  }
  return kt_protocol::command::encode_frame(cmd, obj.device_id(), codes::kSetConfig);
}

std::expected<void, error::Error> Device::update_from_config_json(const std::optional<kit::Value>& json) {
  // No configuration is not an error: the motors keep the settings they have.
  if (!json) return {};
  auto configs = kit::from_value<std::vector<ZdxConfig>>(*json);
  // The whole array is decoded before a motor is touched, so a bad one leaves the settings as they
  // were.
  if (!configs) {
    std::string text = "bad ZD4 config: Error(";
    kit::debug_string(text, configs.error().message);
    text += ", line: 0, column: 0)";
    return std::unexpected(error::uart_device(kit::Case<"InvalidConfig", std::string>{std::move(text)}));
  }
  // Replaces each motor's configuration as a whole, unlike set_config, which merges single fields.
  // Surplus entries are ignored, and motors without an entry keep theirs.
  for (std::size_t i = 0; i < zdx_.size() && i < configs->size(); ++i) zdx_[i].config = (*configs)[i];
  return {};
}

kit::Value Device::to_config_json() const {
  kit::Array out;
  // The array position is the motor index, which update_from_config_json relies on when it reads
  // the list back.
  for (const auto& z : zdx_) out.push_back(kit::to_value(z.config));
  return kit::Value(std::move(out));
}

std::string Device::debug() const {
  return "Zd4(Device { ping_pointer: (" + std::to_string(ping_pointer_.motor) + ", " +
         std::to_string(ping_pointer_.last_poll_ms) + ") })";
}

}  // namespace rpi_hal::interface::device::uart::types::zd4
