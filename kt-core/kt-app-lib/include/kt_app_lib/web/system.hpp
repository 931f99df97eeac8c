// Payloads of the system pages: the application-settings form, the system information
// and the offer of the aged system log events for download.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/system/settings.hpp"
#include "kit/record.hpp"
#include "kit/value.hpp"
#include "kt_app_lib/state/datetime.hpp"
#include "kt_entity/app_settings.hpp"
#include "kt_util/network/adapter_info.hpp"

namespace kt_app_lib::web::system {

struct SetAppSettingsRequestPayload {
  kt_entity::app_settings::Model app_settings;  // read without `id`

  // Present numbers and the cycle flag replace the stored values; a present text
  // replaces it, an empty one clears it to NULL; absent values leave the column. No
  // range is checked.
  void update_app_settings_model(kt_entity::app_settings::ActiveModel& am) const;

  static constexpr auto kit_record() {
    return kit::record("SetAppSettingsRequestPayload",
                       kit::field("app_settings", &SetAppSettingsRequestPayload::app_settings));
  }
};

std::expected<SetAppSettingsRequestPayload, kit::Error> read_set_app_settings(std::string_view body);

// The system information. Written directly its keys keep this order; the system page
// sends it as a generic JSON value, where they come out sorted.
struct GetSystemSettingsResponsePayload {
  kit::Value status;                               // the system status, in its own JSON form
  common::system::SystemSettings system_settings;  // the secret key is written masked
  state::app::datetime::Datetime datetime;
  std::optional<kit::Value> app_settings;  // the AppSettingsData rows (a JSON array), or null
  std::map<std::string, kt_util::network::AdapterInfo> network_interfaces;  // by interface name

  static constexpr auto kit_record() {
    using P = GetSystemSettingsResponsePayload;
    return kit::record("GetSystemSettingsResponsePayload", kit::field("status", &P::status),
                       kit::field("system_settings", &P::system_settings), kit::field("datetime", &P::datetime),
                       kit::field("app_settings", &P::app_settings),
                       kit::field("network_interfaces", &P::network_interfaces));
  }
};

// The body of the Wi-Fi connect route. The passphrase goes to the host's tools only:
// no reply, log line or debug text carries it.
struct ConnectToWifiNetworkRequestPayload {
  std::string essid;
  std::string passkey;

  static constexpr auto kit_record() {
    return kit::record("ConnectToWifiNetworkRequestPayload",
                       kit::field("essid", &ConnectToWifiNetworkRequestPayload::essid),
                       kit::field("passkey", &ConnectToWifiNetworkRequestPayload::passkey));
  }
};

std::expected<ConnectToWifiNetworkRequestPayload, kit::Error> read_connect_to_wifi_network(std::string_view body);

// The networks in reach, by name, in the order of the scan (a name seen twice is listed
// twice).
struct GetAvailableWifiNetworksResponsePayload {
  std::vector<std::string> networks;

  static constexpr auto kit_record() {
    return kit::record("GetAvailableWifiNetworksResponsePayload",
                       kit::field("networks", &GetAvailableWifiNetworksResponsePayload::networks));
  }
};

// The installed Python packages: [name, version] pairs in the installer's order.
struct GetPythonPackagesResponsePayload {
  std::vector<std::array<std::string, 2>> python_packages;

  static constexpr auto kit_record() {
    return kit::record("GetPythonPackagesResponsePayload",
                       kit::field("python_packages", &GetPythonPackagesResponsePayload::python_packages));
  }
};

// The aged system log events (older than the purge age), offered for download.
struct AgedSystemLogEventResponsePayload {
  std::uint64_t count = 0;
  std::uint32_t older_than = 0;  // the purge age in days that selected them
  std::string word;              // "day " for one day, else "days": four characters either way
  std::string download_url;      // the download route with the query naming these events
  std::string delete_url;        // always empty
  std::vector<std::int32_t> ids;

  // count from the ids, word from the age, delete_url empty.
  static AgedSystemLogEventResponsePayload make(std::vector<std::int32_t> ids, std::uint32_t older_than,
                                                std::string download_url);

  friend bool operator==(const AgedSystemLogEventResponsePayload&, const AgedSystemLogEventResponsePayload&) = default;
  static constexpr auto kit_record() {
    using P = AgedSystemLogEventResponsePayload;
    return kit::record("AgedSystemLogEventResponsePayload", kit::field("count", &P::count),
                       kit::field("older_than", &P::older_than), kit::field("word", &P::word),
                       kit::field("download_url", &P::download_url), kit::field("delete_url", &P::delete_url),
                       kit::field("ids", &P::ids));
  }
};

}  // namespace kt_app_lib::web::system
