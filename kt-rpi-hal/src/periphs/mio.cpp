/*
 * Runs the three analogue pump channels: run, direction and running feedback go through the port
 * expander, speed goes out by DAC and flow comes in by ADC over SPI. A start message only prepares
 * the pump; a later events() pass raises the run line once the delay is over. Each sampling pass
 * then adds the reading to a volume accumulator and stops the pump when a finite target is
 * reached. MioPeriphs::init resets the hardware and sets the averaging, and configure_mcp23017 has
 * to set the pin directions before the lines can be driven.
 */
#include "rpi_hal/periphs/mio.hpp"

#include <utility>

#include "kit/log.hpp"
#include "rpi_hal/periphs/mcp23017.hpp"

namespace rpi_hal::periphs::mio {
namespace {

using mcp23017::MCP23017;

// One row per channel. In the first row 11 is the run pin, 12 direction, 13 running feedback, 2
// the ADC chip select and 3 the DAC chip select. Channels 0 and 1 use expander port B (pins 8 and
// up), channel 2 uses port A, which configure_mcp23017 relies on.
constexpr std::array<Wiring, 3> kWiring{{{11, 12, 13, 2, 3}, {8, 9, 10, 0, 1}, {0, 1, 2, 4, 5}}};
constexpr std::array<std::uint8_t, 3> kResetPins{18, 16, 10};

error::Error expander_error() { return pal::peripheral(kit::Case<"MCP23017">{}); }

}  // namespace

const Wiring& wiring(std::uint8_t channel) { return kWiring[channel]; }

std::expected<void, error::Error> Periph::set_run(pal::Pal& pal, bool level) {
  if (!MCP23017::digital_write(pal.i2c(), pal.expander_address(), wiring(channel_).run, level))
    return std::unexpected(expander_error());
  return {};
}

std::expected<void, error::Error> Periph::set_mcp492x_adc(pal::Pal& pal, std::uint16_t value) {
  const auto tx = hal_drivers::adc::mcp492x_bytes(value);
  std::array<std::uint8_t, 2> rx{};
  if (!pal.spi(wiring(channel_).dac_cs).transfer(tx, rx))
    return std::unexpected(kit::Case<"Mcp492x", error::Channel>{channel_});
  return {};
}

std::expected<void, error::Error> Periph::start(pal::Pal& pal, const StartParams& p, std::uint64_t steady_ms) {
  if (p.rx_adc_offset) status_.rx_adc_offset = *p.rx_adc_offset;
  // Run goes low before direction and speed change, so the pump is not reversed or given a new
  // speed while it is being driven.
  if (auto r = set_run(pal, false); !r) return r;
  // Any mode other than Finite clears a target left from an earlier dose, which would otherwise
  // end this run early.
  status_.accumulator_target = p.mode == Mode::Finite ? p.accumulator_target : std::nullopt;
  if (p.reset_accumulator) status_.accumulator = 0;
  if (p.direction != Direction::Stopped) {
    const bool ccw = p.direction == Direction::CounterClockwise;
    status_.direction = p.direction;
    if (!MCP23017::digital_write(pal.i2c(), pal.expander_address(), wiring(channel_).direction, ccw))
      return std::unexpected(expander_error());
  }
  if (auto r = set_mcp492x_adc(pal, p.speed); !r) return r;
  // The run line stays low here; events() raises it on the first pass later than this monotonic
  // deadline.
  status_.set_run_pending = steady_ms + kRunDelayMs;
  return {};
}

std::expected<void, error::Error> Periph::estop(pal::Pal& pal) {
  if (auto r = set_run(pal, false); !r) return r;
  // Without this, a stop that arrives during the start delay would be undone by the next events()
  // pass raising the run line.
  status_.set_run_pending.reset();
  return set_mcp492x_adc(pal, 0);
}

std::expected<void, error::Error> Periph::handle_message(pal::Pal& pal, const MioMessage& message,
                                                         std::uint64_t steady_ms) {
  if (const auto* s = std::get_if<StartParams>(&message)) return start(pal, *s, steady_ms);
  if (std::holds_alternative<Stop>(message)) return estop(pal);
  if (const auto* c = std::get_if<ChangeSpeedParams>(&message)) return set_mcp492x_adc(pal, c->speed);
  return {};
}

std::expected<std::optional<Reading>, error::Error> Periph::events(pal::Pal& pal, std::uint64_t now_ms,
                                                                   std::uint64_t steady_ms) {
  // The comparison is strict, so a pass exactly at the deadline still waits. The pass that raises
  // the run line takes no sample and returns no reading.
  if (status_.set_run_pending && steady_ms > *status_.set_run_pending) {
    if (auto r = set_run(pal, true); !r) return std::unexpected(std::move(r.error()));
    status_.set_run_pending.reset();
    return std::nullopt;
  }
  auto& spi = pal.spi(wiring(channel_).adc_cs);
  auto transfer = [&spi](const std::array<std::uint8_t, 2>& tx, std::array<std::uint8_t, 2>& rx) {
    return spi.transfer(tx, rx);
  };
  auto pause = [&pal](std::chrono::microseconds d) { pal.opener().pause(d); };
  auto reading = mcp3201_.get_avg_adc_reading(transfer, &pause);
  if (!reading) return std::unexpected(kit::Case<"Mcp3201", error::Channel>{channel_});
  const std::uint16_t r = *reading;
  status_.rx_adc_value = r;
  status_.last_tick = now_ms;
  // The monotonic time of the previous sample is swapped out here for the interval below. Wall
  // time goes only into last_tick, so a clock adjustment cannot change the accumulated volume.
  const auto previous = std::exchange(last_sample_steady_, steady_ms);

  // The running flag was read at the end of the previous sampling pass, so the first interval
  // after the pump reports running is not counted until the following sample.
  if (status_.accumulate && status_.running) {
    // Readings at or below the offset count as zero instead of wrapping around. A reading of 2000
    // with offset 900, 41 ms after the last sample, adds 1100 * 41 = 45100 count-milliseconds.
    const std::uint64_t counts = r > status_.rx_adc_offset ? r - status_.rx_adc_offset : 0;
    const std::uint64_t dt = previous && steady_ms > *previous ? steady_ms - *previous : 0;
    const std::uint64_t add = counts * dt;
    // Saturates at the maximum, since a wrapped sum would fall below the target and the dose would
    // not end.
    status_.accumulator = add > UINT64_MAX - status_.accumulator ? UINT64_MAX : status_.accumulator + add;
  }
  if (status_.accumulator_target && status_.accumulator >= *status_.accumulator_target) {
    if (auto s = estop(pal); !s) return std::unexpected(std::move(s.error()));
    // The target is cleared only after the stop went through, so a failed stop is tried again on
    // the next sampling pass.
    status_.accumulator_target.reset();
  }
  const auto& w = wiring(channel_);
  auto port = MCP23017::read_register(pal.i2c(), pal.expander_address(), w.running > 7 ? mcp23017::GPIOB : mcp23017::GPIOA);
  if (!port) return std::unexpected(expander_error());
  // For running pin 13 the byte comes from port B and the flag is its bit 5.
  status_.running = (*port >> (w.running % 8)) & 1;
  return Reading{status_.accumulator, r, status_.running ? status_.direction : Direction::Stopped};
}

void set_averaging(Periph& periph, std::uint16_t samples) {
  if (samples == 0) kit::log::warn("rpi_hal::periphs::mio", "ADC averaging of 0 samples on mio{} counts as 1", periph.channel());
  // The count is kept at 1 or more, so a setting of 0 still samples once per reading.
  periph.mcp3201().averaging = samples == 0 ? 1 : samples;
  periph.mcp3201().interval = std::chrono::nanoseconds(1000);
}

std::expected<void, error::Error> MioPeriphs::init(pal::PortOpener& opener) {
  auto gpio = opener.open_gpio();
  if (!gpio) return std::unexpected(pal::peripheral(std::move(gpio.error())));
  // All reset lines are held low together for 100 ms before any is released. An error on the way
  // returns at once and leaves the lines as they are.
  for (const auto pin : kResetPins)
    if (auto r = (*gpio)->write_output(pin, false); !r) return std::unexpected(pal::peripheral(std::move(r.error())));
  opener.pause(std::chrono::milliseconds(100));
  for (const auto pin : kResetPins)
    if (auto r = (*gpio)->write_output(pin, true); !r) return std::unexpected(pal::peripheral(std::move(r.error())));
  for (auto& ch : channels) set_averaging(ch, 10);
  return {};
}

std::expected<void, error::Error> MioPeriphs::configure_mcp23017(pal::Pal& pal) {
  for (std::uint8_t ch = 0; ch < 3; ++ch) {
    const auto& w = wiring(ch);
    const std::uint8_t iodir = ch == 2 ? mcp23017::IODIRA : mcp23017::IODIRB;
    // The pin number is reduced to its bit within the port: pin 12 of channel 0 becomes bit 4 of
    // IODIRB.
    for (const auto& [pin, input] : {std::pair{w.direction, false}, std::pair{w.run, false}, std::pair{w.running, true}})
      if (auto r = MCP23017::set_direction_bit(pal.i2c(), pal.expander_address(), iodir, pin % 8, input); !r)
        return std::unexpected(pal::peripheral(std::move(r.error())));
  }
  return {};
}

}  // namespace rpi_hal::periphs::mio
