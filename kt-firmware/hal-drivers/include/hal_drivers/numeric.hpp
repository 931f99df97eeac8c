// Float-to-integer conversions with the saturating semantics the instrument maths
// relies on: NaN gives 0, values beyond the range give its limit, the rest truncates
// toward zero.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace hal_drivers {

template <class Int, class Float>
constexpr Int saturating_cast(Float x) {
  static_assert(std::is_integral_v<Int> && std::is_floating_point_v<Float>);
  if (std::isnan(x)) return 0;
  // The bounds as floats: max()+1 is a power of two, exact in every float type.
  constexpr long double hi = static_cast<long double>(std::numeric_limits<Int>::max()) + 1.0L;
  constexpr long double lo = static_cast<long double>(std::numeric_limits<Int>::min());
  const long double v = static_cast<long double>(x);
  if (v >= hi) return std::numeric_limits<Int>::max();
  if (v <= lo) return std::numeric_limits<Int>::min();
  return static_cast<Int>(v);
}

}  // namespace hal_drivers
