// Port listing from sysfs: /sys/class/tty/<name>/device, walked up to the USB device.
#include <algorithm>
#include <charconv>
#include <fstream>
#include <system_error>

#include "kt_bg/comm/serial/port.hpp"

namespace kt_bg::comm::serial {
namespace {

namespace fs = std::filesystem;

// A sysfs attribute's first line, without its line end; none when unreadable or empty.
std::optional<std::string> attribute(const fs::path& dir, const char* name) {
  std::ifstream in(dir / name);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  if (line.empty()) return std::nullopt;
  return line;
}

std::optional<std::uint16_t> hex_attribute(const fs::path& dir, const char* name) {
  auto text = attribute(dir, name);
  if (!text) return std::nullopt;
  std::uint16_t value = 0;
  const auto* end = text->data() + text->size();
  auto [p, ec] = std::from_chars(text->data(), end, value, 16);
  if (ec != std::errc() || p != end) return std::nullopt;
  return value;
}

std::string subsystem_of(const fs::path& dir) {
  std::error_code ec;
  auto target = fs::read_symlink(dir / "subsystem", ec);
  return ec ? std::string() : target.filename().string();
}

SerialPortType type_of(const fs::path& device, const fs::path& devices_root, std::string_view name) {
  // The USB device is the first ancestor with both ids; interfaces and usb-serial
  // children have neither. The walk is bounded by the devices root and a depth.
  fs::path dir = device;
  for (int depth = 0; depth < 16 && !dir.empty() && dir != devices_root && dir != dir.root_path(); ++depth) {
    auto vid = hex_attribute(dir, "idVendor");
    auto pid = hex_attribute(dir, "idProduct");
    if (vid && pid)
      return kit::Case<"UsbPort", UsbPortInfo>{
          UsbPortInfo{*vid, *pid, attribute(dir, "serial"), attribute(dir, "manufacturer"), attribute(dir, "product")}};
    dir = dir.parent_path();
  }
  const auto subsystem = subsystem_of(device);
  if (subsystem == "pci") return kit::Case<"PciPort">{};
  if (subsystem == "bluetooth" || name.starts_with("rfcomm")) return kit::Case<"BluetoothPort">{};
  return kit::Case<"Unknown">{};
}

}  // namespace

std::expected<std::vector<SerialPortInfo>, common::io::Error> SysfsPortEnumerator::available_ports() {
  std::error_code ec;
  const auto class_dir = root_ / "class" / "tty";
  fs::directory_iterator it(class_dir, ec);
  if (ec) return std::unexpected(common::io::Error::from(ec));
  const auto devices_root = fs::weakly_canonical(root_ / "devices", ec);
  std::vector<SerialPortInfo> out;
  for (const auto& entry : it) {
    const auto name = entry.path().filename().string();
    std::error_code e;
    if (!fs::exists(entry.path() / "device", e)) continue;  // a virtual terminal
    const auto device = fs::canonical(entry.path() / "device", e);
    if (e) continue;
    out.push_back(SerialPortInfo{"/dev/" + name, type_of(device, devices_root, name)});
  }
  std::sort(out.begin(), out.end(),
            [](const SerialPortInfo& a, const SerialPortInfo& b) { return a.port_name < b.port_name; });
  return out;
}

}  // namespace kt_bg::comm::serial
