/*
 * Turns the calibration points of a channel into two quadratic curves, one from the transmitted
 * count to OD and one to McFarland, and evaluates them.
 */
#include "kt_devices/optical_density/probe.hpp"

#include <cmath>
#include <vector>

#include "kit/log.hpp"
#include "kt_polyfit/polyfit.hpp"

namespace kt_devices::optical_density::types::kestrane::config {

float PolyFit::evaluate(float x) const {
  const float s = p0 + x * p1;
  const float xx = x * x;
  return s + xx * p2;
}

void PolyFit::fit(std::span<const float> x, std::span<const float> y) {
  // With fewer than two points, or when the fit fails below, the coefficients keep their former
  // values.
  if (x.size() < 2 || y.size() < 2) return;
  auto c = kt_polyfit::fit_polynomial(x, y, 2);
  if (!c) {
    kit::log::error(kLogTarget, "{}", kt_polyfit::to_string(c.error()));
    return;
  }
  p0 = (*c)[0];
  p1 = (*c)[1];
  p2 = (*c)[2];
}

void KestraneConfig::fit_polynomials() {
  // isnormal refuses zero as well as NaN, infinity and subnormal numbers, so a point with a zero
  // on either side is left out.
  auto usable = [](float a, float b) { return std::isnormal(a) && std::isnormal(b); };
  std::vector<float> x, y;
  x.reserve(points.size());
  y.reserve(points.size());
  for (const auto& p : points) {
    if (!usable(p.tx, p.od)) continue;
    x.push_back(p.tx);
    y.push_back(p.od);
  }
  od_tx_fit.fit(x, y);

  // The points are filtered again for this curve, so one without a usable McFarland value still
  // counts for OD.
  x.clear();
  y.clear();
  for (const auto& p : points) {
    if (!usable(p.tx, p.mcfarland)) continue;
    x.push_back(p.tx);
    y.push_back(p.mcfarland);
  }
  mcfarland_tx_fit.fit(x, y);
}

Config Config::new_kestrane(common::device::KestraneProtocol protocol, std::size_t n) {
  KestraneData data;
  data.protocol = protocol;
  data.data.resize(n);
  return kit::Case<"Kestrane", KestraneData>{std::move(data)};
}

}  // namespace kt_devices::optical_density::types::kestrane::config
