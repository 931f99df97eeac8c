/*
 * Packs syringe initialize flags into a 16-bit word, unpacks them again, and wraps the plain
 * fields of a pump configuration in the command types used for MasterFlex pumps.
 */
#include "kt_protocol/command/types/pump.hpp"
#include "kt_protocol/command/types/systems/tff.hpp"

namespace kt_protocol::command::types::pump::syringe::tricontinent {

std::uint16_t encode_optional_initialize(const initialize::Commands& commands) noexcept {
  std::uint16_t word = 0;
  // Flag 0 goes to bit 15 and later flags to lower bits, so flags 0 and 2 give 0xA000.
  for (std::size_t i = 0; i < commands.flags.size(); ++i)
    if (commands.flags[i].value_or(false)) word = static_cast<std::uint16_t>(word | (1u << (15 - i)));
  return word;
}

// Clear bits leave their flag unset, so an explicit false comes back as no value.
initialize::Commands decode_optional_initialize(std::uint16_t word) noexcept {
  initialize::Commands commands;
  for (std::size_t i = 0; i < commands.flags.size(); ++i)
    if (word & (1u << (15 - i))) commands.flags[i] = true;
  return commands;
}

}  // namespace kt_protocol::command::types::pump::syringe::tricontinent

namespace kt_protocol::command::types::systems::tff::set_config {

pump::peristaltic::masterflex::set_config::Commands PumpSetConfig::to_masterflex() const {
  pump::peristaltic::masterflex::set_config::Commands out;
  out.name = name;
  out.stat = command::pump::peristaltic::stat::Commands{stat};
  out.config = pump::peristaltic::masterflex::scaling::Commands{config};
  return out;
}

}  // namespace kt_protocol::command::types::systems::tff::set_config
