// The rate a pump's resume question shows: the shortest decimal that reads back to the
// same f32, in plain notation without a trailing ".0" (5, 2.5, 0.00001; never 1e-05).
#pragma once

#include <charconv>
#include <string>

namespace kt_devices::pump {

inline std::string rate_text(float rate) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, rate, std::chars_format::fixed);
  if (r.ec != std::errc{}) return std::to_string(rate);
  return std::string(buf, r.ptr);
}

}  // namespace kt_devices::pump
