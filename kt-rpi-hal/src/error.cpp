/*
 * Turns the two layers of error into text by visiting whichever alternative the variant holds. The
 * peripheral layer's text is built first and then embedded by the library layer behind its own
 * prefix, so one message carries both. The library layer tests a few cases by type before a
 * general fallback, and that order decides the wording.
 */
#include "rpi_hal/error.hpp"

#include <variant>

#include "kit/serde.hpp"

namespace rpi_hal {

namespace pal::error {

std::string Error::to_string() const {
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::remove_cvref_t<decltype(c)>;
        // The payload is joined as plain text, so a case with a payload of another type would not
        // compile here.
        if constexpr (C::has_payload) return std::string(C::name) + " error: " + c.value;
        else return std::string(C::name);
      },
      as_variant());
}

}  // namespace pal::error

namespace error {

std::string Error::to_string() const {
  if (const auto* e = get_if<kit::Case<"Peripheral", pal::error::Error>>())
    return "Pi peripheral: " + e->value.to_string();
  if (const auto* e = get_if<kit::Case<"InvalidPeriph", std::string>>()) return "InvalidPeriph: " + e->value;
  if (const auto* e = get_if<kit::Case<"Custom", std::string>>()) return "Custom: " + e->value;
  // Handled before the fallback because that one appends ": " even when a case has no payload.
  if (is<kit::Case<"NoneType">>()) return "NoneType";
  // The remaining variants show their payload in its debug form.
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::remove_cvref_t<decltype(c)>;
        std::string out(C::name);
        out += ": ";
        if constexpr (C::has_payload) kit::debug_to(out, c.value);
        return out;
      },
      as_variant());
}

}  // namespace error
}  // namespace rpi_hal
