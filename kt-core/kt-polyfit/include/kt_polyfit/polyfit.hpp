// Least-squares polynomial fit in single precision: normal equations solved by
// Gaussian elimination with partial pivoting. Every operation is a separately rounded
// 32-bit float step (the library is built without fused multiply-add), so a fit gives
// the same coefficients on every target. Pure functions; no state.
#pragma once

#include <cmath>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace kt_polyfit {

// The numeric trait the fit is written over; only 32-bit floats implement it.
template <class T>
struct Num;

template <>
struct Num<float> {
  static float abs(float v) { return std::fabs(v); }
};

enum class FitError : unsigned char { LengthMismatch, TooFewPoints, NoUniqueSolution };

// The fixed text of each error.
std::string_view to_string(FitError e);

// Fits y ≈ c0 + c1·x + … + c_d·x^d and returns the d+1 coefficients, lowest power
// first. Non-finite inputs are not refused; they flow through to the coefficients.
std::expected<std::vector<float>, FitError> fit_polynomial(std::span<const float> x,
                                                           std::span<const float> y,
                                                           unsigned degree);

}  // namespace kt_polyfit
