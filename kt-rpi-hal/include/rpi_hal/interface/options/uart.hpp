// Options for (re)opening a PAL UART, as given in a `pal.devices` entry's `settings`.
//
// Every field is optional: an absent one takes the port default when the port is opened
// (115200 baud, no parity, 8 data bits, 1 stop bit, line mode unchanged). Reading from a
// structured value: a missing or null key is absent, unknown keys are ignored, a value
// of the wrong type or width fails.
#pragma once

#include <cstdint>
#include <optional>

#include "kit/enum.hpp"
#include "kit/record.hpp"
#include "kit/serde.hpp"

namespace rpi_hal::interface::options::uart {

enum class Parity : std::uint8_t { None, Even, Odd, Mark, Space };
enum class Rs232Mode : std::uint8_t { Fast, Slow };

// A span of time written as {"secs": u64, "nanos": u32}.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const Duration&, const Duration&) = default;
  static constexpr auto kit_record() {
    return kit::record("Duration", kit::field("secs", &Duration::secs), kit::field("nanos", &Duration::nanos));
  }
};

struct Rs232Config {
  std::optional<Rs232Mode> mode;
  friend bool operator==(const Rs232Config&, const Rs232Config&) = default;
  static constexpr auto kit_record() { return kit::record("Rs232Config", kit::field("mode", &Rs232Config::mode)); }
};

struct Rs485Config {
  std::optional<bool> termination_enabled;  // absent counts as false
  std::optional<Duration> after_transmit_delay;  // carried, not applied
  friend bool operator==(const Rs485Config&, const Rs485Config&) = default;
  static constexpr auto kit_record() {
    return kit::record("Rs485Config", kit::field("termination_enabled", &Rs485Config::termination_enabled),
                       kit::field("after_transmit_delay", &Rs485Config::after_transmit_delay));
  }
};

// The line mode: an object with exactly one key naming the variant,
// {"Rs232": {...}} or {"Rs485": {...}}.
struct UartMode : kit::Enum<kit::Case<"Rs232", Rs232Config>, kit::Case<"Rs485", Rs485Config>> {
  using Enum::Enum;
};

struct UartOpenOptions {
  std::optional<std::uint32_t> baud;
  std::optional<Parity> parity;
  std::optional<std::uint8_t> data_bits;
  std::optional<std::uint8_t> stop_bits;
  std::optional<UartMode> mode;
  friend bool operator==(const UartOpenOptions&, const UartOpenOptions&) = default;
  static constexpr auto kit_record() {
    return kit::record("UartOpenOptions", kit::field("baud", &UartOpenOptions::baud),
                       kit::field("parity", &UartOpenOptions::parity),
                       kit::field("data_bits", &UartOpenOptions::data_bits),
                       kit::field("stop_bits", &UartOpenOptions::stop_bits),
                       kit::field("mode", &UartOpenOptions::mode));
  }
};

}  // namespace rpi_hal::interface::options::uart

template <>
struct kit::EnumTraits<rpi_hal::interface::options::uart::Parity> {
  using P = rpi_hal::interface::options::uart::Parity;
  static constexpr std::string_view name = "Parity";
  static constexpr EnumForm form = EnumForm::Name;
  static constexpr std::array<EnumEntry<P>, 5> entries{
      {{P::None, "none"}, {P::Even, "even"}, {P::Odd, "odd"}, {P::Mark, "mark"}, {P::Space, "space"}}};
  static constexpr std::array<std::string_view, 5> debug_names{"None", "Even", "Odd", "Mark", "Space"};
};

template <>
struct kit::EnumTraits<rpi_hal::interface::options::uart::Rs232Mode> {
  using M = rpi_hal::interface::options::uart::Rs232Mode;
  static constexpr std::string_view name = "Rs232Mode";
  static constexpr EnumForm form = EnumForm::Name;
  static constexpr std::array<EnumEntry<M>, 2> entries{{{M::Fast, "fast"}, {M::Slow, "slow"}}};
  static constexpr std::array<std::string_view, 2> debug_names{"Fast", "Slow"};
};

template <>
struct kit::Codec<rpi_hal::interface::options::uart::UartMode> {
  static Status read(const Value& v, rpi_hal::interface::options::uart::UartMode& out);
  static Value write(const rpi_hal::interface::options::uart::UartMode& mode);
  static void debug(std::string& out, const rpi_hal::interface::options::uart::UartMode& mode) {
    debug_enum(out, mode);
  }
};
