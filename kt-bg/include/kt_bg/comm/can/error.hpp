// The error of the CAN side: which kernel step failed, with the system's own error.
#pragma once

#include "common/io.hpp"
#include "isotp_socket/lib.hpp"
#include "kit/enum.hpp"

namespace kt_bg::comm::can::error {

// Debug: the variant name and the inner error in parentheses, "CanSocket(Os { .. })".
struct Error : kit::Enum<kit::Case<"CanSocket", common::io::Error>,     // opening or using a raw socket
                         kit::Case<"CanFilter", common::io::Error>,     // building a filter
                         kit::Case<"CanFilterSet", common::io::Error>,  // the kernel refused a filter list
                         kit::Case<"CanIsoTp", isotp_socket::Error>> {
  using Enum::Enum;
};

}  // namespace kt_bg::comm::can::error
