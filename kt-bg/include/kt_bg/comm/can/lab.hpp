// The lab's device list as the CAN side uses it: id reservations for new nodes, the
// deletion of a node that went missing, and the clearing on reset. The list keeps its
// own lock; these calls are short and may be made from the hal thread.
#pragma once

#include <cstdint>
#include <expected>

#include "common/error.hpp"

namespace kt_bg::comm::can {

class LabDevices {
 public:
  virtual ~LabDevices() = default;
  // Holds the first free lab id (1 to 254) with a placeholder device and returns it.
  virtual std::expected<std::uint8_t, common::error::Error> add_temp_device() = 0;
  virtual std::expected<void, common::error::Error> delete_device(std::uint8_t id) = 0;
  // Removes every lab device, whatever its interface.
  virtual void clear() = 0;
};

}  // namespace kt_bg::comm::can
