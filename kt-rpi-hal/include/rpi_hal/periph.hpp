// The PAL's peripheral slots: three analogue (MIO) channels and four UARTs.
//
// Slot names are exact and case-sensitive: "mio0".."mio2", "uart2".."uart5". They are
// the keys of the `pal.devices` table of settings.toml, so reading an unknown name fails
// with InvalidPeriph carrying the name, in the reader's error text too.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string_view>

#include "kit/enum.hpp"
#include "kit/serde.hpp"
#include "rpi_hal/error.hpp"

namespace rpi_hal {

enum class UartIndex : std::uint8_t { Two, Three, Four, Five };

// One slot: MIO channel 0 to 2 or one of the UARTs. Ordered mio0 < ... < uart5.
class PeriphIndex {
 public:
  constexpr PeriphIndex() = default;  // mio0
  // `channel` must be 0 to 2 (a checked channel; text goes through from_name).
  static constexpr PeriphIndex mio(std::uint8_t channel) { return PeriphIndex(channel); }
  static constexpr PeriphIndex uart(UartIndex uart) {
    return PeriphIndex(static_cast<std::uint8_t>(3 + static_cast<std::uint8_t>(uart)));
  }
  static std::expected<PeriphIndex, error::Error> from_name(std::string_view name);

  constexpr bool is_mio() const { return code_ < 3; }
  constexpr bool is_uart() const { return code_ >= 3; }
  // Meaningful only for the matching kind.
  constexpr std::uint8_t mio_channel() const { return code_; }
  constexpr UartIndex uart_index() const { return static_cast<UartIndex>(code_ - 3); }

  std::string_view name() const;

  friend constexpr auto operator<=>(PeriphIndex, PeriphIndex) = default;

 private:
  explicit constexpr PeriphIndex(std::uint8_t code) : code_(code) {}
  std::uint8_t code_ = 0;
};

// The UART of a slot; a MIO slot fails with InvalidPeriph carrying the slot's name.
std::expected<UartIndex, error::Error> to_uart_index(PeriphIndex periph);
std::expected<UartIndex, error::Error> uart_index_from_name(std::string_view name);

}  // namespace rpi_hal

template <>
struct kit::EnumTraits<rpi_hal::UartIndex> {
  static constexpr std::string_view name = "UartIndex";
  static constexpr EnumForm form = EnumForm::Name;
  static constexpr std::array<EnumEntry<rpi_hal::UartIndex>, 4> entries{{
      {rpi_hal::UartIndex::Two, "uart2"},
      {rpi_hal::UartIndex::Three, "uart3"},
      {rpi_hal::UartIndex::Four, "uart4"},
      {rpi_hal::UartIndex::Five, "uart5"},
  }};
  static constexpr std::array<std::string_view, 4> debug_names{"Two", "Three", "Four", "Five"};
};

// Written and read as the slot name; the debug form is the variant ("Mio(0)", "Uart(Two)").
template <>
struct kit::Codec<rpi_hal::PeriphIndex> {
  static Status read(const Value& v, rpi_hal::PeriphIndex& out);
  static Value write(rpi_hal::PeriphIndex p) { return Value(p.name()); }
  static void debug(std::string& out, rpi_hal::PeriphIndex p);
};
