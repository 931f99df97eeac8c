// The sysfs port listing over a made-up /sys tree in a temporary directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kt_bg/comm/serial/port.hpp"

namespace kt_bg::comm::serial {
namespace {

namespace fs = std::filesystem;

// Builds a small /sys tree on disk and checks which ports SysfsPortEnumerator lists from it and
// how it types them. device() makes a directory with a subsystem link, file() adds attributes to
// it, and tty() makes a class entry that links to it, so a device has to exist before its tty
// unless a broken link is wanted. The enumerator gets the tree's root in place of the real /sys.
struct SysfsTree : ::testing::Test {
  fs::path root;

  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's trees.
    root = fs::temp_directory_path() / ("kt_sysfs_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "class" / "tty");
    fs::create_directories(root / "bus");
  }
  void TearDown() override { fs::remove_all(root); }

  void file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The text ends in a newline, as sysfs attributes do, while the expected values have none, so
    // the enumerator has to trim it.
    std::ofstream(p) << text << "\n";
  }
  // A device directory under /sys/devices with its subsystem link.
  fs::path device(const std::string& rel, const std::string& subsystem) {
    auto dir = root / "devices" / rel;
    fs::create_directories(dir);
    fs::create_directories(root / "bus" / subsystem);
    // The target directory is empty: only its name, the last part of the link, tells the
    // subsystem.
    fs::create_symlink(root / "bus" / subsystem, dir / "subsystem");
    return dir;
  }
  void tty(const std::string& name, const std::optional<fs::path>& dev) {
    auto dir = root / "class" / "tty" / name;
    fs::create_directories(dir);
    // The target need not exist for the link to be made, which the ttyACM7 case relies on.
    if (dev) fs::create_symlink(*dev, dir / "device");
  }
};

TEST_F(SysfsTree, PortsAreTypedFromTheirDeviceAncestors) {
  // A CDC-ACM board: the tty's device is the USB interface, its parent the USB device.
  auto usb_dev = device("pci0000:00/0000:00:14.0/usb1/1-2", "usb");
  // Ids are hex text without a prefix: "16c0" must read as 0x16C0.
  file(usb_dev / "idVendor", "16c0");
  file(usb_dev / "idProduct", "0483");
  file(usb_dev / "serial", "KT-0042");
  file(usb_dev / "manufacturer", "Maker");
  auto acm = device("pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0", "usb");
  tty("ttyACM0", acm);
  // A usb-serial adapter: one level further down, no product text.
  auto ftdi_dev = device("pci0000:00/0000:00:14.0/usb1/1-3", "usb");
  file(ftdi_dev / "idVendor", "0403");
  file(ftdi_dev / "idProduct", "6001");
  auto ftdi_if = device("pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0", "usb");
  // The ids lie two levels above this directory, so looking at the direct parent alone would miss
  // them.
  tty("ttyUSB0", device("pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/ttyUSB0", "usb-serial"));
  (void)ftdi_if;
  tty("ttyS4", device("pci0000:00/0000:00:16.3", "pci"));
  tty("ttyAMA0", device("platform/fe201000.serial", "amba"));
  tty("rfcomm0", device("virtual/bt/rfcomm0", "bluetooth"));
  tty("tty1", std::nullopt);  // a virtual terminal: no device
  tty("ttyACM7", root / "devices" / "gone");  // a dangling link

  SysfsPortEnumerator e(root);
  auto ports = e.available_ports();
  ASSERT_TRUE(ports) << kit::debug(ports.error());
  struct Case {
    const char* name;
    SerialPortType type;
  };
  // Entries are compared by index, in name order and not in the order of creation. Of the seven
  // ttys made, tty1 and ttyACM7 must be absent, while ttyAMA0 stays listed although its type is
  // Unknown.
  const Case cases[] = {
      {"/dev/rfcomm0", kit::Case<"BluetoothPort">{}},
      {"/dev/ttyACM0", kit::Case<"UsbPort", UsbPortInfo>{UsbPortInfo{0x16C0, 0x0483, "KT-0042", "Maker", std::nullopt}}},
      {"/dev/ttyAMA0", kit::Case<"Unknown">{}},
      {"/dev/ttyS4", kit::Case<"PciPort">{}},
      {"/dev/ttyUSB0", kit::Case<"UsbPort", UsbPortInfo>{UsbPortInfo{0x0403, 0x6001, std::nullopt, std::nullopt, std::nullopt}}},
  };
  ASSERT_EQ(ports->size(), std::size(cases)) << kit::debug(*ports);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ((*ports)[i].port_name, cases[i].name) << i;
    EXPECT_EQ((*ports)[i].port_type, cases[i].type) << cases[i].name << ": " << kit::debug((*ports)[i]);
  }
}

TEST_F(SysfsTree, MissingClassDirectoryIsAnError) {
  // This root was never created. The result must be an error, not an empty list that would look
  // like a machine without ports.
  SysfsPortEnumerator e(root / "nothing");
  EXPECT_FALSE(e.available_ports());
}

}  // namespace
}  // namespace kt_bg::comm::serial
