/*
 * Builds and decodes the nine-byte frames of a motor module and turns start, speed and stop
 * messages into groups of commands. handle_message() picks the handler, which collects commands in
 * a Group and returns them, or an error when the group is full; nothing is sent here. start()
 * records each motor's mode, direction and speed in motors_, and change_speed() later reads them
 * to choose the right command, so the two must stay in step.
 */
#include "hal_drivers/motor_control/tmcm6214.hpp"

#include "hal_drivers/numeric.hpp"

namespace hal_drivers::motor_control::tmc::tmcm6214 {
namespace {

// Adds the first eight bytes modulo 256, leaving out the ninth, which holds the checksum itself.
// The span must have at least eight bytes.
std::uint8_t sum8(std::span<const std::uint8_t> bytes) {
  std::uint8_t s = 0;
  for (auto b : bytes.first(8)) s = static_cast<std::uint8_t>(s + b);
  return s;
}

// The value sits in bytes 4 to 7, most significant first.
std::uint32_t be32(std::span<const std::uint8_t> b) {
  return (std::uint32_t{b[4]} << 24) | (std::uint32_t{b[5]} << 16) | (std::uint32_t{b[6]} << 8) | b[7];
}

// The checksum member stays 0 here, as to_bytes() works it out from the other bytes.
Tmcm6214Command cmd(std::uint8_t command, std::uint8_t type, std::uint8_t motor, std::uint32_t value) {
  return {kModuleAddress, command, type, motor, value, 0};
}

// Keeps the two's complement bits: -1 becomes 0xFFFFFFFF.
std::uint32_t as_wire(std::int32_t v) { return static_cast<std::uint32_t>(v); }

// A group that refuses its 25th command.
class Group {
 public:
  bool push(Tmcm6214Command c) {
    if (cmds_.size() >= kGroupCapacity) return false;
    cmds_.push_back(c);
    return true;
  }
  CommandGroup take() { return std::move(cmds_); }

 private:
  CommandGroup cmds_;
};

}  // namespace

std::array<std::uint8_t, 9> Tmcm6214Command::to_bytes() const {
  std::array<std::uint8_t, 9> b{module_address,
                                command,
                                type,
                                motor,
                                static_cast<std::uint8_t>(value >> 24),
                                static_cast<std::uint8_t>(value >> 16),
                                static_cast<std::uint8_t>(value >> 8),
                                static_cast<std::uint8_t>(value),
                                0};
  b[8] = sum8(b);
  return b;
}

// Checks only the length; the checksum byte is stored as received, whereas a response must also
// match its sum.
std::expected<Tmcm6214Command, TmcError> Tmcm6214Command::try_from(std::span<const std::uint8_t> b) {
  if (b.size() != 9) return std::unexpected(TmcError::BadCommand);
  return Tmcm6214Command{b[0], b[1], b[2], b[3], be32(b), b[8]};
}

std::expected<Tmcm6214Response, TmcError> Tmcm6214Response::try_from(std::span<const std::uint8_t> b) {
  if (b.size() != 9) return std::unexpected(TmcError::BadCommand);
  if (sum8(b) != b[8]) return std::unexpected(TmcError::Checksum);
  return Tmcm6214Response{b[0], b[1], b[2], b[3], be32(b), b[8]};
}

std::int32_t to_pps(Speed speed) {
  if (const auto* raw = std::get_if<Pps>(&speed)) return raw->value;
  // One revolution is 51200 pulses, so 60 rpm gives 51200 pps and 300 rpm gives 256000.
  return saturating_cast<std::int32_t>(static_cast<double>(std::get<Rpm>(speed).value) * 51200.0 / 60.0);
}

TMCM6214::TMCM6214() {
  for (std::size_t i = 0; i < kMotors; ++i) motors_[i].id = static_cast<std::uint8_t>(i);
}

// Works in two passes so that position resets and speed limits for all motors come before the
// first motion command in the group. The first pass leaves motors_ untouched; the second updates
// it motor by motor, so an error there can leave earlier motors already changed.
std::expected<CommandGroup, TmcError> TMCM6214::start(const StartMessage& m) {
  Group g;
  for (std::uint8_t i = 0; i < kMotors; ++i) {
    const auto& p = m.motors[i];
    if (!p) continue;
    if (p->reset_position && !g.push(cmd(kSap, kActualPosition, i, 0))) return std::unexpected(TmcError::CommandGroupCreation);
    if (p->finite && !g.push(cmd(kSap, kMaxPositioningSpeed, i, as_wire(to_pps(p->speed)))))
      return std::unexpected(TmcError::CommandGroupCreation);
  }
  for (std::uint8_t i = 0; i < kMotors; ++i) {
    const auto& p = m.motors[i];
    if (!p) continue;
    Motor& motor = motors_[i];
    const std::int32_t pps = to_pps(p->speed);
    if (p->finite) {
      // Without a target there is nothing to move to: no move command is added and the motor's
      // recorded state stays as it was.
      if (!p->target) continue;
      // The low 32 bits of the target, negated (wrapping) for counter-clockwise.
      auto target = static_cast<std::uint32_t>(*p->target);
      // Unsigned subtraction makes the wrap well defined: 51200 becomes 0xFFFF3800, which reads as
      // -51200 when signed.
      if (p->direction == Direction::CounterClockwise) target = 0u - target;
      motor.mode = Mode::Finite;
      motor.dirty = true;
      motor.direction = p->direction;
      motor.pps = pps;
      motor.target_position = static_cast<std::int32_t>(target);
      if (!g.push(cmd(kMvp, 0, i, target))) return std::unexpected(TmcError::CommandGroupCreation);
      continue;
    }
    motor.mode = Mode::Continuous;
    motor.dirty = true;
    motor.pps = pps;
    motor.direction = p->direction;
    // Stays empty for a direction that is neither of the two, so the state is recorded but no run
    // command is added.
    std::optional<std::uint8_t> run;
    if (p->direction == Direction::Clockwise) run = kRor;
    if (p->direction == Direction::CounterClockwise) run = kRol;
    if (run && !g.push(cmd(*run, 0, i, as_wire(pps)))) return std::unexpected(TmcError::CommandGroupCreation);
  }
  return g.take();
}

std::expected<CommandGroup, TmcError> TMCM6214::change_speed(const ChangeSpeedMessage& m) {
  Group g;
  for (std::uint8_t i = 0; i < kMotors; ++i) {
    if (!m.speeds[i]) continue;
    Motor& motor = motors_[i];
    motor.pps = to_pps(*m.speeds[i]);
    std::optional<Tmcm6214Command> c;
    // A finite run only has its speed limit changed, so its target stands; a continuous one gets
    // its run command again with the new speed, in the direction start() recorded.
    if (motor.mode == Mode::Finite) c = cmd(kSap, kMaxPositioningSpeed, i, as_wire(motor.pps));
    else if (motor.direction == Direction::Clockwise) c = cmd(kRor, 0, i, as_wire(motor.pps));
    else if (motor.direction == Direction::CounterClockwise) c = cmd(kRol, 0, i, as_wire(motor.pps));
    if (c && !g.push(*c)) return std::unexpected(TmcError::CommandGroupCreation);
  }
  return g.take();
}

// Adds one stop command per selected motor and leaves motors_ as it is, so the last mode and
// direction remain recorded.
std::expected<CommandGroup, TmcError> TMCM6214::stop(const StopMessage& m) {
  Group g;
  for (std::uint8_t i = 0; i < kMotors; ++i)
    if (m.stop[i] && !g.push(cmd(kMst, 0, i, 0))) return std::unexpected(TmcError::CommandGroupCreation);
  return g.take();
}

std::expected<CommandGroup, TmcError> TMCM6214::handle_message(const TmcMessage& m) {
  if (const auto* s = std::get_if<StartMessage>(&m)) return start(*s);
  if (const auto* c = std::get_if<ChangeSpeedMessage>(&m)) return change_speed(*c);
  return stop(std::get<StopMessage>(m));
}

Tmcm6214Command TMCM6214::poll_position(std::uint8_t motor) { return cmd(kGap, kActualPosition, motor, 0); }

// Gives the same five settings for whichever motor is named, without reading or changing motors_.
CommandGroup TMCM6214::boot_commands(std::uint8_t motor) {
  return {cmd(kSap, kMaxAcceleration, motor, 500000), cmd(kSap, kMaxDeceleration, motor, 500000),
          cmd(kSap, kRampA1, motor, 100), cmd(kSap, kRampV1, motor, 0), cmd(kSap, kMaxCurrent, motor, 60)};
}

}  // namespace hal_drivers::motor_control::tmc::tmcm6214
