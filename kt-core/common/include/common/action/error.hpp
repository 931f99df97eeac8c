// The action error: a JSON device action that was refused or could not be read.
#pragma once

#include <cstdint>
#include <string>

#include "kit/enum.hpp"
#include "kit/serde.hpp"

namespace common::action::error {

// Which device family refused an action; the display text of the family variants.
enum class PumpKind : std::uint8_t { Peristaltic, Syringe };
enum class ValveKind : std::uint8_t { Rotary, Pinch, Solenoid };
// Balance has no enum of this sort because its case in Error carries no payload.
enum class PressureKind : std::uint8_t { Controller, Transducer };

// InvalidAction shows its text quoted: "Invalid Action: \"...\"".
struct Error : kit::Enum<kit::Case<"InvalidAction", std::string>, kit::Case<"Pump", PumpKind>,
                         kit::Case<"Valve", ValveKind>, kit::Case<"Balance">,
                         kit::Case<"Pressure", PressureKind>> {
  using Enum::Enum;
  std::string to_string() const;

  // The returned case turns into an Error through the constructors inherited from Enum. Its name
  // and payload type must match the first case of the base list exactly, or the conversion has no
  // alternative to select.
  static Error invalid_action(std::string text) { return kit::Case<"InvalidAction", std::string>{std::move(text)}; }
  friend bool operator==(const Error& a, const Error& b) { return a.as_variant() == b.as_variant(); }
};

}  // namespace common::action::error

// Specialisations of a kit template must stand in an enclosing namespace, hence after the error
// namespace closes, and before any use that would instantiate the primary template.
template <>
struct kit::EnumTraits<common::action::error::PumpKind> {
  using E = common::action::error::PumpKind;
  static constexpr std::string_view name = "PumpKind";
  // Selects the entry texts, unlike EnumForm::Integer, with which KestraneProtocol is written as
  // 0.
  static constexpr EnumForm form = EnumForm::Name;
  static constexpr std::array<EnumEntry<E>, 2> entries{{{E::Peristaltic, "Peristaltic"}, {E::Syringe, "Syringe"}}};
};
template <>
struct kit::EnumTraits<common::action::error::ValveKind> {
  using E = common::action::error::ValveKind;
  static constexpr std::string_view name = "ValveKind";
  static constexpr EnumForm form = EnumForm::Name;
  // The count is spelled out, so a fourth kind needs both a new entry and a 4 here; the compiler
  // does not report an enumerator left out.
  static constexpr std::array<EnumEntry<E>, 3> entries{
      {{E::Rotary, "Rotary"}, {E::Pinch, "Pinch"}, {E::Solenoid, "Solenoid"}}};
};
template <>
struct kit::EnumTraits<common::action::error::PressureKind> {
  using E = common::action::error::PressureKind;
  static constexpr std::string_view name = "PressureKind";
  static constexpr EnumForm form = EnumForm::Name;
  static constexpr std::array<EnumEntry<E>, 2> entries{{{E::Controller, "Controller"}, {E::Transducer, "Transducer"}}};
};
