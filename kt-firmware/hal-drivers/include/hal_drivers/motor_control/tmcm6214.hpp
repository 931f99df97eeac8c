// The Trinamic TMCM-6214 six-axis stepper controller, spoken to in TMCL: 9-byte command
// and reply frames (module address, command, type, motor, a big-endian 32-bit value,
// and a checksum that is the sum of the first eight bytes modulo 256).
//
// `TMCM6214` turns pump-level requests (start, change speed, stop per motor) into
// command groups and keeps what it commanded per motor; the driver above it feeds back
// the polled positions. No I/O here.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kit/enum.hpp"
#include "kit/record.hpp"
#include "kit/serde.hpp"
#include "kt_protocol/device/pump.hpp"

namespace hal_drivers::motor_control::tmc {

enum class TmcError : std::uint8_t {
  Checksum,
  BadCommand,
  EnableError,
  MotorIndex,
  ParsingError,
  RxOverflow,
  WriteError,
  NoResponse,
  TxQueueFull,
  CommandGroupCreation,
};

namespace tmcm6214 {

using kt_protocol::device::pump::Mode;
using Direction = kt_protocol::device::pump::peristaltic::Status;

inline constexpr std::size_t kMotors = 6;
inline constexpr std::size_t kGroupCapacity = 24;
inline constexpr std::uint8_t kModuleAddress = 1;
inline constexpr std::int32_t kMicrostepsPerRev = 200 * 256;

// TMCL command numbers and axis parameters used here.
inline constexpr std::uint8_t kRor = 1, kRol = 2, kMst = 3, kMvp = 4, kSap = 5, kGap = 6;
inline constexpr std::uint8_t kActualPosition = 1, kMaxPositioningSpeed = 4, kMaxAcceleration = 5,
                              kMaxCurrent = 6, kRampA1 = 15, kRampV1 = 16, kMaxDeceleration = 17;

struct Tmcm6214Command {
  std::uint8_t module_address = kModuleAddress;
  std::uint8_t command = 0;
  std::uint8_t type = 0;
  std::uint8_t motor = 0;
  std::uint32_t value = 0;
  std::uint8_t checksum = 0;  // placeholder; the frame's is computed when written

  std::array<std::uint8_t, 9> to_bytes() const;
  // Any length but 9 is BadCommand; the checksum is not checked.
  static std::expected<Tmcm6214Command, TmcError> try_from(std::span<const std::uint8_t> bytes);
  friend bool operator==(const Tmcm6214Command&, const Tmcm6214Command&) = default;
};

struct Tmcm6214Response {
  std::uint8_t reply_address = 0;
  std::uint8_t module_address = 0;
  std::uint8_t status = 0;
  std::uint8_t command = 0;
  std::uint32_t value = 0;
  std::uint8_t checksum = 0;

  // Any length but 9 is BadCommand; a wrong checksum is Checksum.
  static std::expected<Tmcm6214Response, TmcError> try_from(std::span<const std::uint8_t> bytes);
  friend bool operator==(const Tmcm6214Response&, const Tmcm6214Response&) = default;
};

// A speed in rpm or raw microsteps per second.
struct Rpm {
  float value = 0;
};
struct Pps {
  std::int32_t value = 0;
};
using Speed = std::variant<Rpm, Pps>;
// rpm to microsteps/s: truncated toward zero in double precision, saturating at i32.
std::int32_t to_pps(Speed speed);

struct MotorStart {
  std::optional<std::uint64_t> target;  // microsteps, finite runs
  Speed speed;
  bool finite = false;
  bool reset_position = false;
  Direction direction = Direction::Stopped;
};

struct Motor {
  Direction direction = Direction::Stopped;
  std::uint8_t id = 0;
  std::int32_t last_position = 0;
  std::uint64_t last_position_ms = 0;
  Mode mode = Mode::Continuous;
  std::int32_t position = 0;
  std::int32_t pps = 0;
  std::int32_t target_position = 0;
  bool dirty = false;
  friend bool operator==(const Motor&, const Motor&) = default;
};

using CommandGroup = std::vector<Tmcm6214Command>;  // at most kGroupCapacity

struct StartMessage {
  std::array<std::optional<MotorStart>, kMotors> motors;
};
struct ChangeSpeedMessage {
  std::array<std::optional<Speed>, kMotors> speeds;
};
struct StopMessage {
  std::array<bool, kMotors> stop{};
};
using TmcMessage = std::variant<StartMessage, ChangeSpeedMessage, StopMessage>;

class TMCM6214 {
 public:
  TMCM6214();

  std::expected<CommandGroup, TmcError> start(const StartMessage& m);
  std::expected<CommandGroup, TmcError> change_speed(const ChangeSpeedMessage& m);
  std::expected<CommandGroup, TmcError> stop(const StopMessage& m);
  std::expected<CommandGroup, TmcError> handle_message(const TmcMessage& m);

  // The position-poll command for motor `m`.
  static Tmcm6214Command poll_position(std::uint8_t motor);
  // The boot group of one motor (accelerations, ramp, current).
  static CommandGroup boot_commands(std::uint8_t motor);

  std::array<Motor, kMotors>& motors() { return motors_; }
  const std::array<Motor, kMotors>& motors() const { return motors_; }

 private:
  std::array<Motor, kMotors> motors_{};
};

}  // namespace tmcm6214
}  // namespace hal_drivers::motor_control::tmc

template <>
struct kit::EnumTraits<hal_drivers::motor_control::tmc::TmcError> {
  using E = hal_drivers::motor_control::tmc::TmcError;
  static constexpr std::string_view name = "TmcError";
  static constexpr EnumForm form = EnumForm::Name;
  static constexpr std::array<EnumEntry<E>, 10> entries{{{E::Checksum, "Checksum"},
                                                         {E::BadCommand, "BadCommand"},
                                                         {E::EnableError, "EnableError"},
                                                         {E::MotorIndex, "MotorIndex"},
                                                         {E::ParsingError, "ParsingError"},
                                                         {E::RxOverflow, "RxOverflow"},
                                                         {E::WriteError, "WriteError"},
                                                         {E::NoResponse, "NoResponse"},
                                                         {E::TxQueueFull, "TxQueueFull"},
                                                         {E::CommandGroupCreation, "CommandGroupCreation"}}};
};
