/*
 * Converts UartMode to and from a JSON-like value in which the variant name is the single key of
 * an object, as in {"Rs232": {"mode": "fast"}}. The payload under the key is handled by the codec
 * of the matching config type. Anything else is refused with an error for its kind of mismatch:
 * wrong type, wrong number of keys or unknown name.
 */
#include "rpi_hal/interface/options/uart.hpp"

#include <array>
#include <string>

namespace kit {

using rpi_hal::interface::options::uart::Rs232Config;
using rpi_hal::interface::options::uart::Rs485Config;
using rpi_hal::interface::options::uart::UartMode;

// GCC 12 reports the payload of a disengaged std::optional<enum> as maybe-uninitialized
// when the case is moved into the variant; the optional's flag guards every read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
Status Codec<UartMode>::read(const Value& v, UartMode& out) {
  // Passed to the error for an unknown key such as "Rs422"; a new variant has to be added here as
  // well as in the branches below.
  static constexpr std::array<std::string_view, 2> kVariants{"Rs232", "Rs485"};
  if (!v.is_object()) return std::unexpected(invalid_type(v, "enum UartMode"));
  const auto& members = v.as_object();
  // An empty object names no variant and two keys would be ambiguous, so both are refused. This
  // check also guarantees that front() has an element.
  if (members.size() != 1) return std::unexpected(invalid_type(v, "map with a single key"));
  const auto& [key, inner] = members.front();
  if (key == "Rs232") {
    kit::Case<"Rs232", Rs232Config> mode{};
    // The payload is read into a local case first, so a bad payload returns its error without
    // changing the caller's value.
    if (auto s = Codec<Rs232Config>::read(inner, mode.value); !s) return s;
    out = std::move(mode);
    return {};
  }
  if (key == "Rs485") {
    kit::Case<"Rs485", Rs485Config> mode{};
    if (auto s = Codec<Rs485Config>::read(inner, mode.value); !s) return s;
    out = std::move(mode);
    return {};
  }
  return std::unexpected(unknown_variant(key, kVariants.data(), kVariants.size()));
}
#pragma GCC diagnostic pop

Value Codec<UartMode>::write(const UartMode& mode) {
  Object o;
  if (const auto* rs232 = mode.get_if<kit::Case<"Rs232", Rs232Config>>())
    o.emplace_back("Rs232", Codec<Rs232Config>::write(rs232->value));
  else if (const auto* rs485 = mode.get_if<kit::Case<"Rs485", Rs485Config>>())
    o.emplace_back("Rs485", Codec<Rs485Config>::write(rs485->value));
  return Value(std::move(o));
}

}  // namespace kit
