#include "common/device/sim.hpp"

#include <cmath>
#include <random>

namespace common::device::sim {

std::uint64_t SeededRandom::next_u64() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

float SeededRandom::next_unit() {
  // The top 24 bits: every value k / 2^24 is exact in a float and below 1.
  return static_cast<float>(next_u64() >> 40) * 0x1p-24f;
}

Random& thread_random() {
  thread_local SeededRandom random([] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }());
  return random;
}

void Signal::update(float& value, interface::Instant now, Random& random) {
  if (roc) {
    std::int64_t ms = 0;
    if (ticker.last && now.at >= ticker.last->at)
      ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.at - ticker.last->at).count();
    value = value + *roc * static_cast<float>(ms) / 1000.0f;
  }
  // A non-finite amplitude counts as no noise: the draw must stay finite. The sample is
  // noise * (2u - 1) rather than low + u * (high - low), so that an amplitude above half
  // the largest float does not overflow the width of the range.
  if (noise && *noise > 0.0f && std::isfinite(*noise)) {
    const float n = *noise;
    float sample = n * (2.0f * random.next_unit() - 1.0f);
    if (sample >= n) sample = std::nextafter(n, 0.0f);  // only for subnormal amplitudes
    value = value + sample;
  }
  ticker.last = now;
  if (value < min) value = min;
  if (value > max) value = max;
}

}  // namespace common::device::sim
