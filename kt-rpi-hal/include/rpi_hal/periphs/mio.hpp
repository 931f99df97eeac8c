// The three analogue (MIO) channels, each wired to a MasterFlex pump: a DAC (MCP492x)
// sets the speed, an ADC (MCP3201) reads the measured speed back, and three expander
// lines carry run, direction and the running feedback.
//
//   channel  run  dir  running  ADC cs  DAC cs
//   0        11   12   13       2       3
//   1         8    9   10       0       1
//   2         0    1    2       4       5
//
// Owned by the hub with the port set; nothing here waits except the ADC's averaging pauses.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>

#include "hal_drivers/adc.hpp"
#include "hal_drivers/pump/masterflex.hpp"
#include "kt_protocol/device/pump.hpp"
#include "rpi_hal/error.hpp"
#include "rpi_hal/pal/pal.hpp"

namespace rpi_hal::periphs::mio {

using Direction = kt_protocol::device::pump::peristaltic::Status;
using kt_protocol::device::pump::Mode;

struct Wiring {
  std::uint8_t run;
  std::uint8_t direction;
  std::uint8_t running;
  std::uint8_t adc_cs;
  std::uint8_t dac_cs;
};
const Wiring& wiring(std::uint8_t channel);

struct StartParams {
  Mode mode = Mode::Continuous;
  Direction direction = Direction::Stopped;
  std::uint16_t speed = 0;  // DAC value
  std::optional<std::uint64_t> accumulator_target;
  bool reset_accumulator = false;
  std::optional<std::uint16_t> rx_adc_offset;
};
struct Stop {};
struct ChangeSpeedParams {
  std::uint16_t speed = 0;
};
// `monostate` does nothing.
using MioMessage = std::variant<std::monostate, StartParams, Stop, ChangeSpeedParams>;

// What one sampling tick read.
struct Reading {
  std::uint64_t accumulator = 0;
  std::uint16_t rx_adc_value = 0;
  Direction direction = Direction::Stopped;
};

// Run is asserted this long after a start, once the DAC has settled.
inline constexpr std::uint64_t kRunDelayMs = 80;

class Periph {
 public:
  explicit Periph(std::uint8_t channel) : channel_(channel) {}

  std::expected<void, error::Error> set_run(pal::Pal& pal, bool level);
  std::expected<void, error::Error> set_mcp492x_adc(pal::Pal& pal, std::uint16_t value);
  // `steady_ms` is monotonic-clock time: the delayed run and the dose are timed on it, so
  // a setting of the system clock neither stretches nor cuts them.
  std::expected<void, error::Error> start(pal::Pal& pal, const StartParams& params, std::uint64_t steady_ms);
  std::expected<void, error::Error> handle_message(pal::Pal& pal, const MioMessage& message, std::uint64_t steady_ms);
  // One sampling tick: asserts a due run (no reading), or reads the ADC, integrates the
  // dose over the monotonic time since the last reading, stops at its target and reads
  // the running feedback. `now_ms` (wall clock) is kept as the reading's time.
  std::expected<std::optional<Reading>, error::Error> events(pal::Pal& pal, std::uint64_t now_ms,
                                                             std::uint64_t steady_ms);
  // Run off, pending run cleared, DAC 0.
  std::expected<void, error::Error> estop(pal::Pal& pal);

  hal_drivers::adc::MCP3201& mcp3201() { return mcp3201_; }
  hal_drivers::pump::peristaltic::masterflex::Status& status() { return status_; }
  std::uint8_t channel() const { return channel_; }

 private:
  hal_drivers::adc::MCP3201 mcp3201_;
  hal_drivers::pump::peristaltic::masterflex::Status status_;
  std::optional<std::uint64_t> last_sample_steady_;  // monotonic time of the last reading
  std::uint8_t channel_;
};

struct MioPeriphs {
  std::array<Periph, 3> channels{Periph(0), Periph(1), Periph(2)};

  // The reset pulse on BCM 18, 16, 10 (low, 100 ms, high), then 10-sample averaging
  // 1 us apart on every channel's ADC.
  std::expected<void, error::Error> init(pal::PortOpener& opener);
  // Per channel, in the direction register of its port: direction and run outputs,
  // running input.
  std::expected<void, error::Error> configure_mcp23017(pal::Pal& pal);
};

// Sets a channel's ADC averaging (1 us apart); 0 samples count as 1.
void set_averaging(Periph& periph, std::uint16_t samples);

}  // namespace rpi_hal::periphs::mio
