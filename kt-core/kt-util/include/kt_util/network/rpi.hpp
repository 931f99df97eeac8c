// Wi-Fi administration of the Raspberry Pi host through host programs: list the networks
// a scan sees, read the network an interface is associated with, join a network, and
// describe the host's adapters. Keeps no state.
//
// Every host program goes through the CommandRunner it is given, with an argument vector
// and no shell; whether host programs run at all is the runner's business (the real
// runner is enabled only in the Raspberry Pi deployment). Every call blocks its thread
// until its host programs have ended (a scan takes seconds): call from a worker thread.
//
// Joining a network:
// - the SSID must be 1 to 32 bytes without control characters or '"' (it is written
//   between double quotes into the supplicant file); the passphrase must be 8 to 63
//   bytes without control characters (the WPA passphrase rule: wpa_passphrase reads its
//   input line into a 64-byte buffer and would silently cut a longer one);
// - the passphrase reaches wpa_passphrase on its standard input, never its command line;
// - the supplicant file is replaced only when wpa_passphrase exited with 0 and printed
//   exactly one network block, and never holds the tool's plain-text "#psk=" line: the
//   new content goes to a temporary file beside it (mode 0600), is synced and renamed over
//   the old file. Any failure up to the rename leaves the old file as it was.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/enum.hpp"
#include "kit/serde.hpp"
#include "kt_util/command_runner.hpp"
#include "kt_util/network/adapter_info.hpp"

namespace kt_util::network::rpi {

inline constexpr std::string_view kSupplicantConfigPath = "/etc/wpa_supplicant/wpa_supplicant-wlan1.conf";
// The interface that a join reconfigures.
inline constexpr std::string_view kJoinInterface = "wlan1";
// The lines before the network block in the supplicant file.
inline constexpr std::string_view kSupplicantHeader =
    "ctrl_interface=DIR=/var/run/wpa_supplicant GROUP=netdev\nupdate_config=1\ncountry=US\n\n";

// Display texts: the cases' own texts below; CreateFile and WriteFile read
// "Failed to create file: <cause>" and "Failed to write to file: <cause>", and carry that
// whole text, so their debug forms (which callers pass on) say it too. No text ever
// holds the passphrase or the derived key.
struct Error : kit::Enum<kit::Case<"InvalidSsid", std::string>,        // "invalid SSID: <why>"
                         kit::Case<"InvalidPassphrase", std::string>,  // "invalid passphrase: <why>"
                         kit::Case<"Command", CommandError>,           // a host program did not run
                         kit::Case<"Passphrase", std::string>,         // "wpa_passphrase failed: <why>"
                         kit::Case<"CreateFile", std::string>,
                         kit::Case<"WriteFile", std::string>,
                         kit::Case<"Reconfigure", std::string>>  // "wpa_cli reconfigure failed: <why>"
{
  using Enum::Enum;
  std::string to_string() const;
};

// The names a scan of `interface` sees, in scan order, repeats kept. Empty when the scan
// cannot be run or `interface` is not a plausible interface name.
std::vector<std::string> find_available_networks(CommandRunner& runner, std::string_view interface);

// The network `interface` is associated with, or nothing.
std::optional<std::string> get_essid(CommandRunner& runner, std::string_view interface);

// Writes the supplicant file for (ssid, passphrase) and asks the supplicant of wlan1 to
// reload it. A failure of the reload leaves the new file in place.
std::expected<void, Error> connect_to_network(
    CommandRunner& runner, std::string_view ssid, std::string_view passphrase,
    const std::filesystem::path& config_path = std::filesystem::path(kSupplicantConfigPath));

// Every adapter ifconfig lists, with its network name. Only a failure to run ifconfig is
// an error; odd output gives fewer entries or fields.
std::expected<std::map<std::string, AdapterInfo>, Error> adapter_info(CommandRunner& runner);

// ---- the parsers, exposed for tests ------------------------------------------------

// The network names in the output of "iw dev <if> scan".
std::vector<std::string> parse_scan_output(std::string_view output);
// The name in the output of "iwgetid <if>".
std::optional<std::string> parse_iwgetid_output(std::string_view output);
// The adapters in the output of "ifconfig", without their network names.
std::map<std::string, AdapterInfo> parse_ifconfig_output(std::string_view output);
// The supplicant file content for the standard output of wpa_passphrase: the header, then
// the one network block without its "#psk=" line. Refuses anything but one block.
std::expected<std::string, Error> supplicant_config(std::string_view wpa_passphrase_output);

std::expected<void, Error> check_ssid(std::string_view ssid);
std::expected<void, Error> check_passphrase(std::string_view passphrase);

}  // namespace kt_util::network::rpi

template <>
struct kit::Codec<kt_util::CommandError> {
  static void debug(std::string& out, const kt_util::CommandError& e);
};
