// Per-port resolution of the serial settings.
#include <gtest/gtest.h>

#include "common/system/settings.hpp"

namespace common::system {
namespace {

// Only the port is set. Everything else stays unset, so each case shows exactly which values its
// entry supplies.
SerialInterfaceSettings entry(std::optional<std::string> port) {
  SerialInterfaceSettings e;
  e.port = std::move(port);
  return e;
}

// Holds the answers of all seven serial getters for one port, so a case can compare them at once.
// Interval and shared are optional because those getters have no built-in value to fall back on.
struct Resolved {
  std::uint32_t baud;
  std::uint64_t delay;
  std::uint64_t duration;
  std::optional<std::uint64_t> interval;
  std::uint64_t transmit;
  std::optional<bool> shared;
  bool blocked;
  friend bool operator==(const Resolved&, const Resolved&) = default;
};

// The initialisers go by position. Delay, duration and transmit share a type, so swapping two of
// them would still compile.
Resolved resolve(const SystemSettings& s, std::string_view port) {
  return {s.serial_baud_rate(port),
          s.serial_initialization_delay_ms(port),
          s.serial_rediscovery_duration_ms(port),
          s.serial_rediscovery_interval_ms(port),
          s.serial_transmit_interval_ms(port),
          s.serial_shared_bus(port),
          s.serial_port_is_blocked(port)};
}

constexpr Resolved kBuiltIn{115200, 1000, 50, std::nullopt, 5, std::nullopt, false};

// The first entry whose port matches exactly is used alone, otherwise common, and any field still
// unset takes its built-in value. An entry is never merged with common.
TEST(SerialSettings, PerPortResolution) {
  SerialInterfaceSettings common;
  // Every value set here differs from its built-in counterpart, so a result shows which source it
  // came from.
  common.baud_rate = 57600;
  common.discovery_delay_ms = 200;
  common.rediscovery_duration_ms = 70;
  common.rediscovery_interval_ms = 3000;
  common.transmit_interval_ms = 20;
  common.shared_bus = false;
  common.block = true;            // blocks nothing
  common.port = "/dev/ttyACM0";   // matches nothing

  auto baud_only = entry("/dev/ttyACM0");
  baud_only.baud_rate = 9600;
  auto blocked = entry("/dev/ttyACM1");
  blocked.block = true;
  auto second_for_acm1 = entry("/dev/ttyACM1");  // never consulted: the first entry wins
  second_for_acm1.block = false;
  second_for_acm1.baud_rate = 1;
  auto unnamed = entry(std::nullopt);  // never used
  unnamed.baud_rate = 2;
  auto block_false = entry("/dev/ttyACM2");
  block_false.block = false;
  block_false.shared_bus = true;
  block_false.rediscovery_interval_ms = 10;

  SystemSettings with_both = SystemSettings::defaults();
  with_both.settings.serial.common = common;
  // The unnamed entry comes first, so the lookup has to pass over it, and the two ttyACM1 entries
  // are in the order that the first-wins case needs.
  with_both.settings.serial.ports = std::vector{unnamed, baud_only, blocked, second_for_acm1, block_false};

  SystemSettings none = SystemSettings::defaults();
  // Clears common as well as ports, which the built-in document does not.
  none.settings.serial = {};

  SystemSettings empty_ports = SystemSettings::defaults();
  empty_ports.settings.serial.ports = std::vector<SerialInterfaceSettings>{};

  const Resolved from_common{57600, 200, 70, 3000, 20, false, false};
  struct Case {
    const char* name;
    // A reference, so the settings objects above must outlive the array of cases.
    const SystemSettings& settings;
    const char* port;
    Resolved want;
  };
  // For ttyACM0 the entry gives 9600 baud, but the delay is the built-in 1000, not the 200 from
  // common.
  const Case cases[] = {
      {"no common, no ports", none, "/dev/ttyACM0", kBuiltIn},
      {"built-in document", SystemSettings::defaults(), "/dev/anything", kBuiltIn},
      {"empty ports list", empty_ports, "/dev/ttyACM0", kBuiltIn},
      {"entry with baud only replaces common", with_both, "/dev/ttyACM0", {9600, 1000, 50, std::nullopt, 5, std::nullopt, false}},
      {"other ports use common", with_both, "/dev/ttyUSB9", from_common},
      {"blocked entry, first one wins", with_both, "/dev/ttyACM1", {115200, 1000, 50, std::nullopt, 5, std::nullopt, true}},
      {"block false", with_both, "/dev/ttyACM2", {115200, 1000, 50, 10, 5, true, false}},
      {"case differs", with_both, "/dev/TTYACM0", from_common},
      {"trailing slash", with_both, "/dev/ttyACM0/", from_common},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve(c.settings, c.port), c.want);
  }
}

TEST(SerialSettings, ReadFromTomlForms) {
  // The devices array follows field order: default_record, round_trip_attempts, round_trip,
  // timeout_ms. The empty recipe table is there because the section is required.
  const char* text = R"(
[servers]
http = ["a", 1]
ws = ["a", 2]
tcp = ["a", 3]
[settings]
can = ["can0"]
db = [1]
devices = [true, 5, false, 100]
recipe = {}
ws = [1, 2]
[settings.serial]
common = { transmit_interval_ms = 20, unknown = 1 }
[[settings.serial.ports]]
port = "/dev/ttyACM0"
baud_rate = 9600
[[settings.serial.ports]]
port = "/dev/ttyACM1"
block = true
[deployment]
rpi = false
)";
  auto s = parse_settings(text);
  ASSERT_TRUE(s.has_value()) << s.error().with_path();
  // ttyACM0 has its own entry, so it gets the built-in 5 even though common says 20; ttyUSB0 has
  // none and gets 20.
  EXPECT_EQ(s->serial_transmit_interval_ms("/dev/ttyACM0"), 5u);
  EXPECT_EQ(s->serial_transmit_interval_ms("/dev/ttyUSB0"), 20u);
  EXPECT_EQ(s->serial_baud_rate("/dev/ttyACM0"), 9600u);
  EXPECT_TRUE(s->serial_port_is_blocked("/dev/ttyACM1"));
  EXPECT_FALSE(s->serial_port_is_blocked("/dev/ttyACM0"));
  // Rewritten as an array of tables, unset fields left out, and read back the same.
  const std::string toml = s->to_toml().value();
  // Keys are written in sorted order, so baud_rate comes before port although the input had them
  // the other way round.
  EXPECT_NE(toml.find("[[settings.serial.ports]]\nbaud_rate = 9600\nport = \"/dev/ttyACM0\"\n"), std::string::npos)
      << toml;
  EXPECT_NE(toml.find("[settings.serial.common]\ntransmit_interval_ms = 20\n"), std::string::npos) << toml;
  EXPECT_EQ(parse_settings(toml).value(), *s);
}

}  // namespace
}  // namespace common::system
