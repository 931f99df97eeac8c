#include "kt_polyfit/polyfit.hpp"

#include <cstddef>
#include <utility>

namespace kt_polyfit {

namespace {

using F = Num<float>;

// Square-and-multiply from 1.0, so x^0 is exactly 1.0, x^3 is x·(x·x) and x^4 is
// (x·x)·(x·x).
float power(float x, unsigned e) {
  float result = 1.0f;
  float base = x;
  while (e != 0) {
    if (e & 1u) result *= base;
    base *= base;
    e >>= 1;
  }
  return result;
}

}  // namespace

std::string_view to_string(FitError e) {
  switch (e) {
    case FitError::LengthMismatch:
      return "X and Y values arrays must be of the same length.";
    case FitError::TooFewPoints:
      return "The number of data points must be greater than the degree of the polynomial.";
    case FitError::NoUniqueSolution:
      return "No unique solution found.";
  }
  return "No unique solution found.";
}

std::expected<std::vector<float>, FitError> fit_polynomial(std::span<const float> x,
                                                           std::span<const float> y,
                                                           unsigned degree) {
  if (x.size() != y.size()) return std::unexpected(FitError::LengthMismatch);
  const std::size_t n = x.size();
  if (n <= degree) return std::unexpected(FitError::TooFewPoints);

  const std::size_t m = std::size_t{degree} + 1;
  // Row-major m × (m+1); the last column is the right-hand side.
  std::vector<float> a(m * (m + 1), 0.0f);
  auto at = [&](std::size_t r, std::size_t c) -> float& { return a[r * (m + 1) + c]; };

  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < m; ++j) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < n; ++k) sum += power(x[k], static_cast<unsigned>(i + j));
      at(i, j) = sum;
    }
    float rhs = 0.0f;
    for (std::size_t k = 0; k < n; ++k) rhs += y[k] * power(x[k], static_cast<unsigned>(i));
    at(i, m) = rhs;
  }

  // Forward elimination with partial pivoting: a strictly greater magnitude wins, so
  // ties keep the upper row and a NaN never wins.
  for (std::size_t k = 0; k < m; ++k) {
    std::size_t best = k;
    for (std::size_t r = k + 1; r < m; ++r) {
      if (F::abs(at(r, k)) > F::abs(at(best, k))) best = r;
    }
    if (best != k) {
      for (std::size_t c = 0; c <= m; ++c) std::swap(at(k, c), at(best, c));
    }
    // Only an exact zero is refused; a tiny pivot goes on.
    if (at(k, k) == 0.0f) return std::unexpected(FitError::NoUniqueSolution);
    for (std::size_t i = k + 1; i < m; ++i) {
      const float factor = at(i, k) / at(k, k);
      for (std::size_t j = k; j <= m; ++j) at(i, j) = at(i, j) - factor * at(k, j);
    }
  }

  // Reduction from the bottom row up.
  for (std::size_t i = m; i-- > 0;) {
    const float v = at(i, i);
    for (std::size_t j = i; j <= m; ++j) at(i, j) /= v;
    for (std::size_t r = 0; r < i; ++r) {
      at(r, m) = at(r, m) - at(r, i) * at(i, m);
      at(r, i) = 0.0f;
    }
  }

  // Back substitution over the reduced matrix.
  std::vector<float> c(m, 0.0f);
  for (std::size_t i = m; i-- > 0;) {
    float s = at(i, m);
    for (std::size_t j = i + 1; j < m; ++j) s = s - c[j] * at(i, j);
    c[i] = s / at(i, i);
  }
  return c;
}

}  // namespace kt_polyfit
