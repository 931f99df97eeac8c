// Pump run-state vocabulary and the checked form of a start entry.
//
// A start entry arrives as raw bytes (Command); before a pump applies it, it is
// converted into StartParams, which only holds values the pump understands.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kit/enum.hpp"
#include "kit/record.hpp"
#include "kt_protocol/command/pump.hpp"

namespace kt_protocol::device::pump {

enum class Mode : std::uint8_t { Continuous = 0, Finite = 1 };
std::string_view to_string(Mode m);  // "continuous", "finite"

// Errors of the pump models' protocol checks, each with the offending byte
// where there is one. Debug form, e.g. "InvalidMode(2)".
struct Error : kit::Enum<kit::Case<"InvalidMode", std::uint8_t>,            //
                         kit::Case<"InvalidStatus", std::uint8_t>,          //
                         kit::Case<"InvalidDirection", std::uint8_t>,       //
                         kit::Case<"InvalidFiniteUnits", std::uint8_t>,     //
                         kit::Case<"InvalidRateUnits", std::uint8_t>,       //
                         kit::Case<"NotAllowedRateUnits", std::uint8_t>,    //
                         kit::Case<"NotAllowedFiniteUnits", std::uint8_t>,  //
                         kit::Case<"InvalidFiniteParams">> {
  using Enum::Enum;
  std::string to_string() const;  // the debug form
  friend bool operator==(const Error& a, const Error& b) { return a.as_variant() == b.as_variant(); }
};

namespace peristaltic {

enum class Status : std::uint8_t { Stopped = 0, Clockwise = 1, CounterClockwise = 2 };
std::string_view to_string(Status s);  // "stopped", "clockwise", "counter-clockwise"

// Finite unit code that stands for "no finite part".
inline constexpr std::uint8_t kNoFiniteUnits = 7;

struct StartParams {
  Mode mode = Mode::Continuous;
  Status status = Status::Stopped;
  std::uint8_t rate_units = 0;
  float rate = 0;
  std::optional<float> finite_value;
  std::uint8_t finite_units = kNoFiniteUnits;

  // Mode above 1 is InvalidMode; a status other than 0, 1, 2 becomes Stopped;
  // rate units of 5 or more are InvalidRateUnits; absent finite units become 7,
  // present ones above 6 are InvalidFiniteUnits.
  static std::expected<StartParams, Error> try_from(const command::pump::start::Command& c);

  friend bool operator==(const StartParams&, const StartParams&) = default;
};

}  // namespace peristaltic

namespace syringe {

enum class Status : std::uint8_t { Stopped = 0, Infusing = 1, Withdrawing = 2, Paused = 3 };
std::string_view to_string(Status s);  // "stopped", "infusing", "withdrawing", "paused"

// Finite unit code that stands for "no finite part" (0 uL and 1 mL are the units).
inline constexpr std::uint8_t kNoFiniteUnits = 2;

struct StartParams {
  Mode mode = Mode::Continuous;
  Status status = Status::Stopped;
  std::uint8_t rate_units = 0;
  float rate = 0;
  std::optional<float> finite_value;
  std::uint8_t finite_units = kNoFiniteUnits;

  // Mode above 1 is InvalidMode; status 4 or more InvalidStatus; rate units of 4
  // or more InvalidRateUnits; absent finite units become 2, present ones other
  // than 0 and 1 are InvalidFiniteUnits.
  static std::expected<StartParams, Error> try_from(const command::pump::start::Command& c);

  friend bool operator==(const StartParams&, const StartParams&) = default;
};

}  // namespace syringe

}  // namespace kt_protocol::device::pump

// Mode and peristaltic Status travel in JSON as their numbers; their debug forms
// are the identifiers.
template <>
struct kit::EnumTraits<kt_protocol::device::pump::Mode> {
  using E = kt_protocol::device::pump::Mode;
  static constexpr std::string_view name = "Mode";
  static constexpr EnumForm form = EnumForm::Integer;
  static constexpr std::array<EnumEntry<E>, 2> entries{{{E::Continuous, "continuous"}, {E::Finite, "finite"}}};
  static constexpr std::array<std::string_view, 2> debug_names{"Continuous", "Finite"};
};

template <>
struct kit::EnumTraits<kt_protocol::device::pump::peristaltic::Status> {
  using E = kt_protocol::device::pump::peristaltic::Status;
  static constexpr std::string_view name = "Status";
  static constexpr EnumForm form = EnumForm::Integer;
  static constexpr std::array<EnumEntry<E>, 3> entries{
      {{E::Stopped, "stopped"}, {E::Clockwise, "clockwise"}, {E::CounterClockwise, "counter-clockwise"}}};
  static constexpr std::array<std::string_view, 3> debug_names{"Stopped", "Clockwise", "CounterClockwise"};
};

template <>
struct kit::EnumTraits<kt_protocol::device::pump::syringe::Status> {
  using E = kt_protocol::device::pump::syringe::Status;
  static constexpr std::string_view name = "Status";
  static constexpr EnumForm form = EnumForm::Integer;
  static constexpr std::array<EnumEntry<E>, 4> entries{{{E::Stopped, "stopped"},
                                                        {E::Infusing, "infusing"},
                                                        {E::Withdrawing, "withdrawing"},
                                                        {E::Paused, "paused"}}};
  static constexpr std::array<std::string_view, 4> debug_names{"Stopped", "Infusing", "Withdrawing", "Paused"};
};
