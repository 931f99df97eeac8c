// GCC 12 at -O2 reports the record decoder's status as maybe-uninitialized once the
// command lists are inlined here; it is value-initialised before the field loop.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "rpi_hal/interface/device/mio.hpp"

#include "kt_protocol/command/codec.hpp"
#include "kt_protocol/command/codes.hpp"
#include "kt_protocol/command/pump.hpp"
#include "kt_protocol/command/types/pump.hpp"

namespace rpi_hal::interface::device::mio {
namespace {

namespace codes = kt_protocol::command::codes;
namespace pump = kt_protocol::command::pump;
namespace masterflex = kt_protocol::command::types::pump::peristaltic::masterflex;
using periphs::mio::Direction;
using periphs::mio::Mode;
using periphs::mio::StartParams;

// Codes other than 1 and 2 are not refused; they become Stopped and the command still goes out.
Direction direction_of(std::uint8_t code) {
  if (code == 2) return Direction::CounterClockwise;
  if (code == 1) return Direction::Clockwise;
  return Direction::Stopped;
}

// The volume in mL a finite start asks for: 0 steps and 4 mL are taken as mL, 1 seconds
// and 2 minutes run at the flow, 5 uL; angles and revolutions mean nothing here.
float finite_volume_ml(const pump::start::Command& c, float flow) {
  // At a flow of 30 mL/min, 10 in seconds gives 30 / 60 * 10 = 5 mL, 2 in minutes gives 60 mL, and
  // 500 in uL gives 0.5 mL. A missing value gives 0, and a missing unit leaves the value as mL.
  if (!c.finite_value) return 0;
  const float v = *c.finite_value;
  if (!c.finite_units) return v;
  switch (*c.finite_units) {
    case 0: return v;
    case 1: return flow / 60.0f * v;
    case 2: return flow * v;
    case 4: return v;
    case 5: return v / 1000.0f;
    default: return 0;
  }
}

}  // namespace

// Converts to mL/min: 120 with code 4 gives 2, and 120000 with code 2 also gives 2. An unknown
// code, 0 included, gives a rate of 0 instead of an error, so callers carry on with zero flow.
float rate_to_ml_min(std::uint8_t rate_units, float rate) {
  switch (rate_units) {
    case 1: return rate / 1000.0f;
    case 2: return rate / 60000.0f;
    case 3: return rate;
    case 4: return rate / 60.0f;
    default: return 0;
  }
}

MioDevice MioDevice::new_from_config(std::uint8_t device_id, std::string_view name, PeriphIndex slot,
                                     MioCalibration config) {
  MioDevice d;
  d.config_ = config;
  // A name that Text<32> does not accept becomes an empty name; creation does not fail.
  d.name_ = kt_protocol::Text<32>::from(name).value_or(kt_protocol::Text<32>{});
  d.device_id_ = device_id;
  d.slot_ = slot;
  return d;
}

// Has three outcomes: an error when a payload does not decode or a reply does not encode, an empty
// optional when there is nothing for the pump to do, or one message for the pump. Calibration and
// configuration changes are made on this object and announced through markers.config_updated.
std::expected<std::optional<periphs::mio::MioMessage>, error::Error> MioDevice::handle_command(
    kt_protocol::Data& frame, uart::ParsedMarkers& markers) {
  using Result = std::optional<periphs::mio::MioMessage>;
  auto failed = [](kt_protocol::Error e) { return std::unexpected(error::protocol(std::move(e))); };
  switch (markers.markers.command) {
    case codes::kStart: {
      auto list = uart::decode_payload<pump::start::Commands>(frame, markers);
      if (!list) return failed(list.error());
      // Only the first entry of a list is used, here and in the other pump commands; an empty list
      // or an empty first slot is accepted and does nothing.
      if (list->empty() || !(*list)[0]) return Result{};
      const auto& c = *(*list)[0];
      if (c.mode > 1) return Result{};
      const float flow = rate_to_ml_min(c.rate_units, c.rate);
      // speed_ remembers the last value commanded, because the second calibration step stores it
      // as the written value of its point.
      speed_ = config_.ml_min_to_tx_adc(flow);
      StartParams p;
      p.mode = c.mode == 1 ? Mode::Finite : Mode::Continuous;
      p.direction = direction_of(c.status);
      p.speed = speed_;
      p.reset_accumulator = true;
      p.rx_adc_offset = config_.get_rx_adc_offset();
      // The target uses the same flow as the speed, so that seconds and minutes turn into the
      // volume pumped in that time. A continuous start leaves the target at its default.
      if (p.mode == Mode::Finite)
        p.accumulator_target = config_.ml_to_accumulator_target(static_cast<double>(finite_volume_ml(c, flow)));
      return Result{p};
    }
    case codes::kStop: {
      auto list = uart::decode_payload<pump::stop::Commands>(frame, markers);
      if (!list) return failed(list.error());
      if (!list->empty() && (*list)[0] && (*list)[0]->stop == 1) return Result{periphs::mio::Stop{}};
      return Result{};
    }
    case codes::kChangeSpeed: {
      auto list = uart::decode_payload<pump::change_speed::Commands>(frame, markers);
      if (!list) return failed(list.error());
      if (list->empty() || !(*list)[0]) return Result{};
      // The running mode, direction and accumulator are not part of this message; only the speed
      // is replaced.
      speed_ = config_.ml_min_to_tx_adc(rate_to_ml_min((*list)[0]->rate_units, (*list)[0]->rate));
      return Result{periphs::mio::ChangeSpeedParams{speed_}};
    }
    case codes::kSetCalibration: {
      auto list = uart::decode_payload<masterflex::set_calibration::Commands>(frame, markers);
      if (!list) return failed(list.error());
      if (list->empty() || !(*list)[0]) return Result{};
      // Calibration takes two commands per point. Step 0 runs the pump at a fixed output, and step
      // 1 brings the flow measured meanwhile. Point 0 is the low end and point 1 the high end.
      const auto& c = *(*list)[0];
      if (c.point > 1) return Result{};
      const bool high = c.point == 1;
      if (c.step == 0) {
        // Step 1 reads this value back from speed_. A start or change of speed between the two
        // steps overwrites it, and the point is then stored with that newer value.
        speed_ = high ? 4000 : 1000;
        StartParams p;
        p.mode = Mode::Continuous;
        p.direction = Direction::Clockwise;
        p.speed = speed_;
        p.reset_accumulator = true;
        p.rx_adc_offset = config_.get_rx_adc_offset();
        return Result{p};
      }
      // Step 1 without a measured flow changes nothing and does not set config_updated.
      if (c.step == 1 && c.ml_min) {
        const float measured = *c.ml_min;
        // This is the value from the latest apply_reading, so a reading has to have arrived while
        // the pump ran at the step 0 speed for the pair to belong together.
        const auto adc = static_cast<float>(rx_adc_value_);
        const auto dac = static_cast<float>(speed_);
        if (high) {
          // One measured flow serves both directions: it is paired with the value written for
          // transmit and with the value read back for receive.
          config_.tx_adc_ml_min_value_high = config_.rx_adc_ml_min_value_high = measured;
          config_.rx_adc_read_value_high = adc;
          config_.tx_adc_write_value_high = dac;
        } else {
          config_.tx_adc_ml_min_value_low = config_.rx_adc_ml_min_value_low = measured;
          config_.rx_adc_read_value_low = adc;
          config_.tx_adc_write_value_low = dac;
        }
        markers.config_updated = true;
        // Runs after the point is stored, so that the calculation sees the new pair and not the
        // old one.
        config_.calc_vals();
      }
      return Result{};
    }
    case codes::kSetConfig: {
      // The update comes before the encoding, so the reply reports the values now in force,
      // including those the command left out.
      if (auto r = update_from_set_config_command(frame, markers); !r) return failed(r.error());
      markers.config_updated = true;
      auto reply = to_set_config_data();
      if (!reply) return failed(reply.error());
      replies_.push_back(std::move(*reply));
      return Result{};
    }
    default: return Result{};
  }
}

// Each optional field that is absent keeps its present value, so a command may carry only what
// changes. A payload that does not decode changes nothing.
std::expected<void, kt_protocol::Error> MioDevice::update_from_set_config_command(kt_protocol::Data& frame,
                                                                                  const uart::ParsedMarkers& markers) {
  auto cmd = uart::decode_payload<masterflex::set_config::Commands>(frame, markers);
  if (!cmd) return std::unexpected(std::move(cmd.error()));
  if (cmd->name) name_ = *cmd->name;
  if (!cmd->stat.empty() && cmd->stat[0]) {
    if (cmd->stat[0]->tubing_length_mm) tubing_length_mm_ = *cmd->stat[0]->tubing_length_mm;
    if (cmd->stat[0]->tubing_id_mm) tubing_id_mm_ = *cmd->stat[0]->tubing_id_mm;
  }
  // Without a scaling entry the calibration points are untouched, so the recalculation is skipped;
  // a new name or tubing size has already been stored by now.
  if (cmd->config.empty() || !cmd->config[0]) return {};
  const auto& s = *cmd->config[0];
  if (s.masterflex_sn) masterflex_sn_ = *s.masterflex_sn;
  config_.update_points(s);
  config_.calc_vals();
  return {};
}

messages::CreateDeviceMessage MioDevice::to_create_message() const {
  config::MioConfig c;
  c.config = config_;
  c.periph = slot_.mio_channel();
  return {device_id_, name_.str(), kit::Case<"MioConfig", config::MioConfig>{std::move(c)}};
}

std::expected<kt_protocol::Data, kt_protocol::Error> MioDevice::to_status_data() const {
  pump::status::Commands list{pump::status::Command{volume_ml_, flow_ml_min_, static_cast<std::uint8_t>(status_)}};
  return kt_protocol::command::encode_frame(list, device_id_, codes::kStatus);
}

std::expected<kt_protocol::Data, kt_protocol::Error> MioDevice::to_set_config_data() const {
  masterflex::set_config::Commands cmd;
  cmd.name = name_;
  cmd.stat.commands.push_back(pump::peristaltic::stat::Command{tubing_length_mm_, tubing_id_mm_, std::nullopt});
  // The values are positional: serial number, then written value and flow for the low and high
  // transmit points, then read value and flow for the low and high receive points. Swapping two
  // floats would still compile.
  cmd.config.commands.push_back(masterflex::scaling::Command{
      masterflex_sn_, config_.tx_adc_write_value_low, config_.tx_adc_ml_min_value_low, config_.tx_adc_write_value_high,
      config_.tx_adc_ml_min_value_high, config_.rx_adc_read_value_low, config_.rx_adc_ml_min_value_low,
      config_.rx_adc_read_value_high, config_.rx_adc_ml_min_value_high});
  return kt_protocol::command::encode_frame(cmd, device_id_, codes::kSetConfig);
}

void MioDevice::apply_reading(const periphs::mio::Reading& r) {
  status_ = r.direction;
  rx_adc_value_ = r.rx_adc_value;
  flow_ml_min_ = config_.rx_adc_to_ml_min(r.rx_adc_value);
  // Must come before the slope is dereferenced in the volume calculation below.
  config_.init();
  volume_ml_ = static_cast<double>(r.accumulator / 60000) * static_cast<double>(*config_.rx_slope_ml_min_per_adc);
}

}  // namespace rpi_hal::interface::device::mio
