// The simulation signal of a simulated sensor channel: on each simulation tick the
// value drifts by a rate of change, gets uniform noise and is kept between a minimum
// and a maximum. The value itself lives in the channel's live state and is passed in.
//
// Threading: a signal is updated under its device's exclusive access. Noise comes from
// a generator private to the calling thread (thread_random()); tests pass their own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/device/message.hpp"
#include "kit/enum.hpp"
#include "kit/record.hpp"
#include "kit/serde.hpp"

namespace common::device::sim {

// A source of uniform samples.
class Random {
 public:
  virtual ~Random() = default;
  // A uniform 32-bit float in [0, 1).
  virtual float next_unit() = 0;
};

// A small seedable generator (SplitMix64): per-thread noise and reproducible tests.
class SeededRandom final : public Random {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
  float next_unit() override;
  std::uint64_t next_u64();

 private:
  std::uint64_t state_;
};

// The calling thread's generator, seeded from the operating system on first use.
Random& thread_random();

// The time of the last update.
struct Ticker {
  std::optional<interface::Instant> last;

  friend bool operator==(const Ticker&, const Ticker&) = default;
  static constexpr auto kit_record() { return kit::record("Ticker", kit::field("last", &Ticker::last)); }
};

// Invariant: min <= max and neither is NaN (the device models build their signals with
// fixed limits; no parameter changes them).
struct Signal {
  Ticker ticker;
  std::optional<float> roc;    // value units per second; absent: no drift
  std::optional<float> noise;  // half-width of the uniform noise; absent, <= 0 or not finite: none
  float min = 0;
  float max = 0;

  // All arithmetic in 32-bit floats:
  // 1. with `roc`: value += roc * ms / 1000, ms being the whole milliseconds since the
  //    last update (0 on the first update and when the clock reads earlier than it);
  // 2. with a finite noise > 0: value += a sample from [-noise, noise);
  // 3. the ticker takes `now`;
  // 4. value is clamped to [min, max] (lower limit first); NaN stays NaN.
  // Allocates nothing and draws at most one sample.
  void update(float& value, interface::Instant now, Random& random);
  void update(float& value, interface::Instant now) { update(value, now, thread_random()); }

  friend bool operator==(const Signal&, const Signal&) = default;
  static constexpr auto kit_record() {
    return kit::record("Signal", kit::field("ticker", &Signal::ticker), kit::field("roc", &Signal::roc),
                       kit::field("noise", &Signal::noise), kit::field("min", &Signal::min),
                       kit::field("max", &Signal::max));
  }
};

// The keys of the simulation parameters: "value", "roc", "noise".
enum class SimParamKey : std::uint8_t { Value, Roc, Noise };

constexpr std::string_view as_str(SimParamKey key) {
  switch (key) {
    case SimParamKey::Value: return "value";
    case SimParamKey::Roc: return "roc";
    case SimParamKey::Noise: break;
  }
  return "noise";
}

}  // namespace common::device::sim

template <>
struct kit::EnumTraits<common::device::sim::SimParamKey> {
  using E = common::device::sim::SimParamKey;
  static constexpr std::string_view name = "SimParamKey";
  static constexpr EnumForm form = EnumForm::Name;
  static constexpr std::array<EnumEntry<E>, 3> entries{{{E::Value, "value"}, {E::Roc, "roc"}, {E::Noise, "noise"}}};
  static constexpr std::array<std::string_view, 3> debug_names{"Value", "Roc", "Noise"};
};
