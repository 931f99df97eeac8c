/*
 * Runs fit_polynomial on small inputs and checks coefficients, refusals and error texts. One table
 * drives the successful and refused fits through a shared loop, while separate tests cover NaN
 * input and repeatability. Coefficients are compared lowest power first.
 */
#include "kt_polyfit/polyfit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kt_polyfit {
namespace {

struct Case {
  std::string name;
  std::vector<float> x;
  std::vector<float> y;
  unsigned degree;
  std::optional<FitError> error;
  std::vector<float> coefficients;  // expected within 0.001 when no error
};

TEST(FitPolynomial, Table) {
  // With x all 5 and degree 2, the matrix rows are multiples of (1, 5, 25), so elimination leaves
  // an exactly zero second pivot and the fit is refused.
  const Case cases[] = {
      {"exact quadratic 1+2x+3x^2", {1, 2, 3, 4}, {6, 17, 34, 57}, 2, std::nullopt, {1, 2, 3}},
      {"three points on a line", {0, 1, 2}, {1, 3, 5}, 2, std::nullopt, {1, 2, 0}},
      {"straight line of degree 1", {1, 2, 3}, {2, 4, 6}, 1, std::nullopt, {0, 2}},
      {"lengths differ before count", {1, 2, 3}, {1, 2, 3, 4}, 2, FitError::LengthMismatch, {}},
      {"two points for degree 2", {1, 2}, {1, 2}, 2, FitError::TooFewPoints, {}},
      {"no points", {}, {}, 2, FitError::TooFewPoints, {}},
      {"all x zero", {0, 0, 0}, {1, 2, 3}, 2, FitError::NoUniqueSolution, {}},
      {"all x five", {5, 5, 5}, {1, 2, 3}, 2, FitError::NoUniqueSolution, {}},
  };
  for (const auto& c : cases) {
    auto r = fit_polynomial(c.x, c.y, c.degree);
    if (c.error) {
      // Must come before error(), which is undefined on a result holding a value; a failed ASSERT
      // also ends the test, skipping later cases.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
      continue;
    }
    // The streamed message is evaluated only on failure, so error() is not called on a success.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << to_string(r.error());
    ASSERT_EQ(r->size(), c.coefficients.size()) << c.name;
    for (std::size_t i = 0; i < c.coefficients.size(); ++i) {
      EXPECT_NEAR((*r)[i], c.coefficients[i], 0.001f) << c.name << " coefficient " << i;
    }
  }
}

TEST(FitPolynomial, ErrorTexts) {
  EXPECT_EQ(to_string(FitError::LengthMismatch), "X and Y values arrays must be of the same length.");
  EXPECT_EQ(to_string(FitError::TooFewPoints),
            "The number of data points must be greater than the degree of the polynomial.");
  EXPECT_EQ(to_string(FitError::NoUniqueSolution), "No unique solution found.");
}

// The NaN sits in y, so it reaches every right-hand side but no pivot, and the zero-pivot check
// still passes.
TEST(FitPolynomial, NonFiniteInputFlowsThrough) {
  const std::vector<float> x{1, 2, 3}, y{1, std::nanf(""), 3};
  auto r = fit_polynomial(x, y, 2);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(std::isnan((*r)[0]));
}

TEST(FitPolynomial, IsDeterministic) {
  // The same input gives bit-identical output (no fused multiply-add, no reordering).
  const std::vector<float> x{120.f, 150.f, 180.f, 200.f}, y{0.3f, 0.225f, 0.15f, 0.1f};
  auto a = fit_polynomial(x, y, 2), b = fit_polynomial(x, y, 2);
  ASSERT_TRUE(a && b);
  // Exact float equality without tolerance; a NaN coefficient would fail here.
  EXPECT_EQ(*a, *b);
}

}  // namespace
}  // namespace kt_polyfit
