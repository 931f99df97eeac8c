// One network adapter of the host, as the system information reply shows it.
#pragma once

#include <optional>
#include <string>

#include "kit/record.hpp"

namespace kt_util::network {

// JSON: {"mac": ..., "ip": ..., "essid": ...}, null for an absent value.
struct AdapterInfo {
  std::optional<std::string> mac;    // hardware address
  std::optional<std::string> ip;     // IPv4 address
  std::optional<std::string> essid;  // associated Wi-Fi network name
  friend bool operator==(const AdapterInfo&, const AdapterInfo&) = default;
  static constexpr auto kit_record() {
    return kit::record("AdapterInfo", kit::field("mac", &AdapterInfo::mac),
                       kit::field("ip", &AdapterInfo::ip), kit::field("essid", &AdapterInfo::essid));
  }
};

}  // namespace kt_util::network
