// The host's serial ports, behind narrow ports.
//
// PortEnumerator lists the serial ports with their type and, for a USB port, the USB
// device's ids and texts; SysfsPortEnumerator reads /sys/class/tty (no udev), a scripted
// one stands in for tests (fake_port.hpp).
//
// PortOpener opens one port by name for non-blocking reading and writing; SerialPort is
// such an open port. Readiness is waited for through native_handle() (readable while
// bytes wait), so the real port and the stand-in are awaited the same way. TermiosPorts
// opens device files over termios (8N1, no flow control, raw, exclusive); in tests it
// opens the slave side of a pseudo-terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/io.hpp"
#include "kit/enum.hpp"
#include "kit/record.hpp"
#include "kit/serde.hpp"

namespace kt_bg::comm::serial {

struct UsbPortInfo {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;

  friend bool operator==(const UsbPortInfo&, const UsbPortInfo&) = default;
  static constexpr auto kit_record() {
    return kit::record("UsbPortInfo", kit::field("vid", &UsbPortInfo::vid), kit::field("pid", &UsbPortInfo::pid),
                       kit::field("serial_number", &UsbPortInfo::serial_number),
                       kit::field("manufacturer", &UsbPortInfo::manufacturer),
                       kit::field("product", &UsbPortInfo::product));
  }
};

// Debug "UsbPort(UsbPortInfo { vid: 5824, .. })", "PciPort", "Unknown".
struct SerialPortType : kit::Enum<kit::Case<"UsbPort", UsbPortInfo>, kit::Case<"PciPort">,
                                  kit::Case<"BluetoothPort">, kit::Case<"Unknown">> {
  using Enum::Enum;
  friend bool operator==(const SerialPortType& a, const SerialPortType& b) { return a.as_variant() == b.as_variant(); }
};

// One listed port: its device file and its type. Two descriptions are the same port only
// when they agree in every part.
struct SerialPortInfo {
  std::string port_name;
  SerialPortType port_type = kit::Case<"Unknown">{};

  friend bool operator==(const SerialPortInfo&, const SerialPortInfo&) = default;
  static constexpr auto kit_record() {
    return kit::record("SerialPortInfo", kit::field("port_name", &SerialPortInfo::port_name),
                       kit::field("port_type", &SerialPortInfo::port_type));
  }
};

class PortEnumerator {
 public:
  virtual ~PortEnumerator() = default;
  virtual std::expected<std::vector<SerialPortInfo>, common::io::Error> available_ports() = 0;
};

class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // A descriptor that is readable while bytes wait (or the port failed); owned by the port.
  virtual int native_handle() const = 0;
  // Bytes read (0: end of stream), or an error; EAGAIN when nothing waits.
  virtual std::expected<std::size_t, common::io::Error> try_read(std::span<std::uint8_t> out) = 0;
  // Bytes taken (possibly fewer than given), or an error; EAGAIN when none fit now.
  virtual std::expected<std::size_t, common::io::Error> try_write(std::span<const std::uint8_t> bytes) = 0;
  // Bytes the driver still holds of earlier writes, not yet out on the line.
  virtual std::expected<std::size_t, common::io::Error> output_pending() = 0;
  // Drops whatever output the driver still holds; failures are not reported.
  virtual void discard_output() = 0;
};

class PortOpener {
 public:
  virtual ~PortOpener() = default;
  // 8 data bits, no parity, one stop bit, no flow control, at `baud_rate`.
  virtual std::expected<std::unique_ptr<SerialPort>, common::io::Error> open(std::string_view name,
                                                                            std::uint32_t baud_rate) = 0;
};

// Device files over termios. The port is opened exclusively (TIOCEXCL), so a second
// opener fails with EBUSY ("Device or resource busy"). A baud rate termios has no
// constant for fails with InvalidInput.
class TermiosPorts final : public PortOpener {
 public:
  std::expected<std::unique_ptr<SerialPort>, common::io::Error> open(std::string_view name,
                                                                    std::uint32_t baud_rate) override;
};

// Lists /sys/class/tty/* entries that have a device link (virtual terminals have none).
// A port is USB when an ancestor of its device directory (up to /sys/devices) carries
// idVendor and idProduct; its serial, manufacturer and product files are read from the
// same directory. Otherwise the first ancestor's subsystem decides: "pci" a PCI port,
// "bluetooth" (or an rfcomm name) a Bluetooth port, anything else Unknown. Names become
// "/dev/<entry>". The list is sorted by name.
class SysfsPortEnumerator final : public PortEnumerator {
 public:
  explicit SysfsPortEnumerator(std::filesystem::path sys_root = "/sys") : root_(std::move(sys_root)) {}
  std::expected<std::vector<SerialPortInfo>, common::io::Error> available_ports() override;

 private:
  std::filesystem::path root_;
};

}  // namespace kt_bg::comm::serial
