/*
 * Turns raw pump start commands into typed parameters for peristaltic and syringe pumps. Both
 * conversions check the mode through one shared helper, then the unit codes, and return the first
 * failure with the offending byte. Rates and finite values pass through without a range check.
 */
#include "kt_protocol/device/pump.hpp"

#include "kit/serde.hpp"

namespace kt_protocol::device::pump {

std::string_view to_string(Mode m) { return kit::enum_name(m); }

std::string Error::to_string() const { return kit::debug(*this); }

namespace {

// The range test must precede the cast, which would accept any byte. Only 0 and 1 pass.
std::expected<Mode, Error> check_mode(std::uint8_t b) {
  if (b > 1) return std::unexpected(Error(kit::Case<"InvalidMode", std::uint8_t>{b}));
  return static_cast<Mode>(b);
}

}  // namespace

namespace peristaltic {

std::string_view to_string(Status s) { return kit::enum_name(s); }

std::expected<StartParams, Error> StartParams::try_from(const command::pump::start::Command& c) {
  auto mode = check_mode(c.mode);
  if (!mode) return std::unexpected(mode.error());
  // An unknown direction is taken as "stopped" rather than refused: the pump
  // then does nothing, which is the safe reading of a byte it does not know.
  const Status status = c.status <= 2 ? static_cast<Status>(c.status) : Status::Stopped;
  if (c.rate_units >= 5) return std::unexpected(Error(kit::Case<"InvalidRateUnits", std::uint8_t>{c.rate_units}));
  // An absent unit skips the range check and is stored as kNoFiniteUnits; a present one must be 0
  // to 6.
  std::uint8_t finite_units = kNoFiniteUnits;
  if (c.finite_units) {
    if (*c.finite_units > 6)
      return std::unexpected(Error(kit::Case<"InvalidFiniteUnits", std::uint8_t>{*c.finite_units}));
    finite_units = *c.finite_units;
  }
  return StartParams{*mode, status, c.rate_units, c.rate, c.finite_value, finite_units};
}

}  // namespace peristaltic

namespace syringe {

std::string_view to_string(Status s) { return kit::enum_name(s); }

std::expected<StartParams, Error> StartParams::try_from(const command::pump::start::Command& c) {
  auto mode = check_mode(c.mode);
  if (!mode) return std::unexpected(mode.error());
  // Unlike the peristaltic conversion, an unknown status is an error here: 4 is refused, not read
  // as stopped.
  if (c.status >= 4) return std::unexpected(Error(kit::Case<"InvalidStatus", std::uint8_t>{c.status}));
  if (c.rate_units >= 4) return std::unexpected(Error(kit::Case<"InvalidRateUnits", std::uint8_t>{c.rate_units}));
  std::uint8_t finite_units = kNoFiniteUnits;
  // Syringe pumps accept only units 0 and 1 here, a narrower range than the peristaltic one.
  if (c.finite_units) {
    if (*c.finite_units > 1)
      return std::unexpected(Error(kit::Case<"InvalidFiniteUnits", std::uint8_t>{*c.finite_units}));
    finite_units = *c.finite_units;
  }
  return StartParams{*mode, static_cast<Status>(c.status), c.rate_units, c.rate, c.finite_value, finite_units};
}

}  // namespace syringe

}  // namespace kt_protocol::device::pump
