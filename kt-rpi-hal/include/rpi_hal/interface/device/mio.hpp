// An analogue channel device: a MasterFlex pump on a MIO slot, seen by the rest of the
// system as a one-channel peristaltic pump. Pump commands become channel messages
// (start, stop, change speed), set_config and the two-point calibration change the
// channel's `MioConfig`, and the hub sets the live values from each channel reading.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string_view>

#include "hal_drivers/pump/masterflex.hpp"
#include "kt_protocol/data.hpp"
#include "kt_protocol/text.hpp"
#include "rpi_hal/error.hpp"
#include "rpi_hal/interface/device/uart.hpp"
#include "rpi_hal/interface/messages.hpp"
#include "rpi_hal/periph.hpp"
#include "rpi_hal/periphs/mio.hpp"

namespace rpi_hal::interface::device::mio {

using MioCalibration = hal_drivers::pump::peristaltic::masterflex::config::MioConfig;

class MioDevice {
 public:
  static constexpr std::int64_t kEventIntervalMs = 40;
  static constexpr std::int64_t kStatusIntervalMs = 100;

  // `slot` must be a MIO slot. A name longer than 32 bytes leaves the name empty.
  static MioDevice new_from_config(std::uint8_t device_id, std::string_view name, PeriphIndex slot,
                                   MioCalibration config);

  // The channel message to apply now, if any; may set `config_updated` and queue a
  // configuration reply. An undecodable payload is ProtocolError and changes nothing.
  std::expected<std::optional<periphs::mio::MioMessage>, error::Error> handle_command(
      kt_protocol::Data& frame, uart::ParsedMarkers& markers);

  std::uint8_t to_mio_peripheral() const { return slot_.mio_channel(); }
  // The request that recreates the device; the stored timing settings of the slot are
  // kept by the settings rewrite.
  messages::CreateDeviceMessage to_create_message() const;
  std::expected<kt_protocol::Data, kt_protocol::Error> to_status_data() const;
  std::expected<kt_protocol::Data, kt_protocol::Error> to_set_config_data() const;

  // The hub's due checks on its tick instant (ms): due when never run, or when the last
  // run plus the interval is strictly earlier than the tick.
  bool event_due(std::int64_t tick) const { return !last_event_ || *last_event_ + kEventIntervalMs < tick; }
  bool status_due(std::int64_t tick) const { return !last_status_ || *last_status_ + kStatusIntervalMs < tick; }
  void mark_event(std::int64_t tick) { last_event_ = tick; }
  void mark_status(std::int64_t tick) { last_status_ = tick; }

  // Live values from a channel reading: direction, ADC value, flow and volume done.
  void apply_reading(const periphs::mio::Reading& reading);

  std::uint8_t device_id() const { return device_id_; }
  std::string_view name() const { return name_.view(); }
  MioCalibration& config() { return config_; }
  std::deque<kt_protocol::Data>& replies() { return replies_; }
  double volume_ml() const { return volume_ml_; }
  float flow_ml_min() const { return flow_ml_min_; }
  std::uint16_t commanded_speed() const { return speed_; }
  std::uint16_t rx_adc_value() const { return rx_adc_value_; }

 private:
  std::expected<void, kt_protocol::Error> update_from_set_config_command(kt_protocol::Data& frame,
                                                                         const uart::ParsedMarkers& markers);

  MioCalibration config_;
  kt_protocol::Text<32> name_;
  std::uint8_t device_id_ = 0;
  PeriphIndex slot_;
  std::deque<kt_protocol::Data> replies_;
  kt_protocol::Text<16> masterflex_sn_;
  float tubing_length_mm_ = 0;
  float tubing_id_mm_ = 0;
  std::uint16_t rx_adc_value_ = 0;
  std::uint16_t speed_ = 0;
  double volume_ml_ = 0;
  float flow_ml_min_ = 0;
  periphs::mio::Direction status_ = periphs::mio::Direction::Stopped;
  std::optional<std::int64_t> last_event_;
  std::optional<std::int64_t> last_status_;
};

// mL/min for a pump rate: 1 uL/min, 2 uL/h, 3 mL/min, 4 mL/h; rpm and other codes give 0.
float rate_to_ml_min(std::uint8_t rate_units, float rate);

}  // namespace rpi_hal::interface::device::mio
