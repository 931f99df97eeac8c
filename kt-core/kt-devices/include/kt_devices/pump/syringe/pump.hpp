// The syringe pump: one syringe with a rotary valve in front of it per channel, either
// simulated or a TriContinent board reached through protocol v1 frames.
//
// A simulated pump changes its state in handle_action and moves its plungers on each
// simulation tick; a board pump turns an action into one frame and takes its state
// from the board's replies (pump.cpp: record and stream; action.cpp: actions;
// sim.cpp and tricontinent.cpp: update; eresumable.cpp: emergency stop and resume).
//
// Positions are fractions of the full stroke (0 empty, 1 full); rates are uL/min and
// volumes uL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/action/pump.hpp"
#include "common/action/valve.hpp"
#include "common/device/config.hpp"
#include "common/device/sim.hpp"
#include "kit/record.hpp"
#include "kt_events/events.hpp"
#include "kt_protocol/command/types/pump.hpp"
#include "kt_protocol/text.hpp"
#include "kt_types/device/device_t.hpp"
#include "kt_types/recordable.hpp"

namespace kt_devices::pump::syringe {

namespace dev = kt_types::device;
namespace proto = kt_protocol::command;

// One channel's live state. All twelve keys are always written, u8 fields as numbers.
struct Live {
  std::uint8_t status = 0;  // syringe Status code: 0 stopped, 1 infusing, 2 withdrawing, 3 paused
  std::uint8_t mode = 0;    // pump Mode code: 0 continuous, 1 finite
  float ul_min = 0;
  float finite_value = 0;   // carried only
  std::uint8_t finite_units = 0;  // carried only
  float finite_ul_target = 0;     // carried only
  float finite_ul_infused = 0;    // as last reported by the board
  float finite_ul_withdrawn = 0;  // as last reported by the board
  float position = 0;             // fraction of the full stroke; infusing lowers it
  float position_target = 0;      // where a finite run ends
  std::uint8_t valve_position = 0;
  std::uint8_t plunger_mode = 0;  // the board's step resolution (1 and 2 are fine steps)

  friend bool operator==(const Live&, const Live&) = default;
  static constexpr auto kit_record() {
    return kit::record("Live", kit::field("s", &Live::status).debug_as("status"),
                       kit::field("m", &Live::mode).debug_as("mode"), kit::field("um", &Live::ul_min).debug_as("ul_min"),
                       kit::field("fv", &Live::finite_value).debug_as("finite_value"),
                       kit::field("fu", &Live::finite_units).debug_as("finite_units"),
                       kit::field("ft", &Live::finite_ul_target).debug_as("finite_ul_target"),
                       kit::field("fi", &Live::finite_ul_infused).debug_as("finite_ul_infused"),
                       kit::field("fw", &Live::finite_ul_withdrawn).debug_as("finite_ul_withdrawn"),
                       kit::field("p", &Live::position).debug_as("position"),
                       kit::field("pt", &Live::position_target).debug_as("position_target"),
                       kit::field("v", &Live::valve_position).debug_as("valve_position"),
                       kit::field("pm", &Live::plunger_mode).debug_as("plunger_mode"));
  }
};

// One syringe's fixed data.
struct Static {
  float syringe_length_mm = 200.0f;
  float syringe_diam_mm = 25.0f;
  kt_protocol::Text<32> syringe_material = *kt_protocol::Text<32>::from("glass");
  float syringe_volume_ul = 5000.0f;
  std::uint8_t valve_configuration = 3;

  friend bool operator==(const Static&, const Static&) = default;
  static constexpr auto kit_record() {
    return kit::record("Static", kit::field("syringe_length_mm", &Static::syringe_length_mm),
                       kit::field("syringe_diam_mm", &Static::syringe_diam_mm),
                       kit::field("syringe_material", &Static::syringe_material),
                       kit::field("syringe_volume_ul", &Static::syringe_volume_ul),
                       kit::field("valve_configuration", &Static::valve_configuration));
  }
};

// The board's settings and flags of one channel.
struct TriContinentConfig {
  std::uint8_t pump_series = 3;     // selects the full-stroke step counts
  std::uint8_t booted = 0;          // status word bit 8
  std::uint8_t c_series_error = 0;  // status word bits 9 to 13
  std::uint8_t initialized = 0;     // status word bit 14

  friend bool operator==(const TriContinentConfig&, const TriContinentConfig&) = default;
  static constexpr auto kit_record() {
    return kit::record("TriContinentConfig", kit::field("pump_series", &TriContinentConfig::pump_series),
                       kit::field("booted", &TriContinentConfig::booted),
                       kit::field("c_series_error", &TriContinentConfig::c_series_error),
                       kit::field("initialized", &TriContinentConfig::initialized));
  }
};

using TriContinentConfigT = common::device::ConfigT<std::vector<TriContinentConfig>>;

// {"type": "TriContinent", "config": {"protocol": 0, "data": [...]}}
struct VendorConfig : kit::Enum<kit::Case<"TriContinent", TriContinentConfigT>> {
  using Enum::Enum;
  VendorConfig() : Enum(kit::Case<"TriContinent", TriContinentConfigT>{}) {}
  static constexpr std::string_view tagged_name = "TriContinent";
  std::vector<TriContinentConfig>& channels() {
    return std::get<kit::Case<"TriContinent", TriContinentConfigT>>(as_variant()).value.data;
  }
  const std::vector<TriContinentConfig>& channels() const {
    return std::get<kit::Case<"TriContinent", TriContinentConfigT>>(as_variant()).value.data;
  }
  friend bool operator==(const VendorConfig& a, const VendorConfig& b) { return a.as_variant() == b.as_variant(); }
};

// {"type": "Sim"} or {"type": "TriContinent", "config": <VendorConfig>}.
struct Config : kit::Enum<kit::Case<"Sim">, kit::Case<"TriContinent", VendorConfig>> {
  using Enum::Enum;
  Config() : Enum(kit::Case<"Sim">{}) {}
  static constexpr std::string_view tagged_name = "Config";

  // The board configuration of n channels with the defaults.
  static Config new_tricontinent(common::device::KestraneProtocol protocol, std::size_t n);

  bool is_sim() const { return is<kit::Case<"Sim">>(); }
  // The board's per-channel records; nullptr for a simulated pump.
  std::vector<TriContinentConfig>* board();
  const std::vector<TriContinentConfig>* board() const;

  friend bool operator==(const Config& a, const Config& b) { return a.as_variant() == b.as_variant(); }
};

// The live list as it was at the first emergency stop since the last clear_cache().
struct Snapshot {
  std::vector<Live> live;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

using Inner = dev::DeviceT<Live, Static, kt_types::recordable::pump::syringe::RecordableSet,
                           common::device::sim::Ticker, Config, std::optional<Snapshot>>;

class Pump : public dev::DeviceModel<Pump, Inner> {
 public:
  static constexpr common::device::kinds::Type kKind = common::device::kinds::Type::SyringePump;

  Pump() = default;
  // n channels with the defaults; a board configuration when the interface is not Sim
  // and the hardware variant is 0, simulated otherwise.
  Pump(std::size_t channels, common::interface::Interface interface, bool variant);

  static Inner::Defaults new_channel();
  static dev::DeviceObj create(const kt_events::events::AddDeviceMessage& message);

  dev::Result<dev::ActionResponse> handle_action(const kit::Value& action, std::uint8_t target) override;
  dev::Result<dev::UpdateOutcome> update(const common::interface::InterfaceMessage& message) override;
  std::optional<kt_types::recordable::RecordableStream> to_recordable_stream(std::int64_t now_ms) override;

  void estop() override;
  std::optional<kt_types::recipe::RecipeStatusPayloadMessage> get_eresume_actions() const override;
  std::vector<kit::Value> do_eresume_actions(std::optional<dev::ResumeSelection> selection) override;

  // Per-channel command lists applied to the channel state (actions and board replies).
  dev::Result<void> update_from_start_action_command(const common::action::pump::start::ActionCommand& list);
  dev::Result<void> update_from_stop_action_command(const common::action::pump::stop::ActionCommand& list);
  dev::Result<void> update_from_change_speed_action_command(
      const common::action::pump::change_speed::ActionCommand& list);
  dev::Result<void> update_from_set_rotary_valve_position_action_command(
      const common::action::valve::rotary::set_position::ActionCommand& list);
  // A settings list (set-config reply), field by field.
  dev::Result<void> update_from_stat_commands(const proto::pump::syringe::stat::Commands& list);

  bool is_sim() const { return inner.config.is_sim(); }

 private:
  dev::Result<dev::UpdateOutcome> update_sim(const common::interface::InterfaceMessage& message);
  dev::Result<dev::UpdateOutcome> update_tricontinent(const common::interface::InterfaceMessage& message);
  // The simulation state of a record read from JSON is rebuilt on first use.
  void ensure_emulated();
  // The channel's syringe volume; a record read from JSON may carry fewer settings than
  // channels, and such a channel has the default syringe.
  float syringe_volume_ul(std::size_t channel) const;
};

// Full-stroke motor steps of a TriContinent plunger by pump series and plunger mode.
std::uint32_t full_stroke_steps(std::uint8_t pump_series, std::uint8_t plunger_mode) noexcept;

// Rate in uL/min from a rate unit code (0 uL/min, 1 uL/h, 2 mL/min, 3 mL/h); none for
// other codes.
std::optional<float> to_ul_min(std::uint8_t rate_units, float rate) noexcept;

}  // namespace kt_devices::pump::syringe

template <>
struct kit::Codec<kt_devices::pump::syringe::VendorConfig>
    : common::device::TaggedCodec<kt_devices::pump::syringe::VendorConfig> {};
template <>
struct kit::Codec<kt_devices::pump::syringe::Config> : common::device::TaggedCodec<kt_devices::pump::syringe::Config> {};
template <>
struct kit::Codec<kt_devices::pump::syringe::Snapshot> {
  static void debug(std::string& out, const kt_devices::pump::syringe::Snapshot& s) {
    out += "Snapshot { live: ";
    kit::debug_to(out, s.live);
    out += " }";
  }
};
