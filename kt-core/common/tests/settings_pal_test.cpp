// PAL entries to create-device requests and back, and the rewrite of the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/settings/toml.hpp"
#include "common/system/settings.hpp"
#include "rpi_hal/interface/device/uart/types.hpp"
#include "settings_test_support.hpp"

namespace common::system {
namespace {

using rpi_hal::PeriphIndex;
using rpi_hal::UartIndex;
using rpi_hal::interface::config::MioSettings;
using rpi_hal::interface::config::UartConfig;
using rpi_hal::interface::messages::CreateDeviceMessage;
using Calibration = rpi_hal::masterflex::config::MioConfig;

// These tests turn stored PAL entries into create-device requests and back, and then carry such
// changes through a rewrite of the settings file. A slot plus its entry gives a request through
// try_into, a request gives an entry through try_from, and set_pal_device merges a request into
// the stored map. The small helpers build JSON values, slots and UART requests from literals, so
// the cases stay readable as tables. The rewrite test joins all of these steps with read and
// write, and the last test checks what is logged when a stored value cannot be used.
kit::Value json(const char* text) { return kit::parse_json(text).value(); }

// The name is the key used in the file, such as uart3 or mio0. It must be a valid slot name, since
// the result is unwrapped without a check.
PeriphIndex slot(const char* name) { return PeriphIndex::from_name(name).value(); }

TEST(PalSettings, UartEntryIntoRequest) {
  // ok tells whether a request comes out at all; has_options whether typed UART options were read
  // from the entry's settings. The two are separate, because unreadable settings still give a
  // request.
  struct Case {
    const char* name;
    const char* periph;
    PalDevice entry;
    bool ok;
    bool has_options;
  };
  // A text in place of an object, or "Odd" as the parity, costs the entry its options but not its
  // request. A missing type does fail a UART entry, whereas the analogue entries in the next test
  // do without one.
  const Case cases[] = {
      {"ohaus without settings", "uart3", {"Balance", "ohaus", std::nullopt, std::nullopt}, true, false},
      {"settings a text", "uart4", {"P", "zfgapres", json(R"("9600")"), std::nullopt}, true, false},
      {"parity of wrong case", "uart4", {"P", "zd4", json(R"({"parity": "Odd"})"), std::nullopt}, true, false},
      {"readable options", "uart5", {"P", "zd4", json(R"({"baud": 19200})"), json(R"({"x": [1]})")}, true, true},
      {"no type", "uart2", {"P", std::nullopt, std::nullopt, std::nullopt}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = PalDeviceData{slot(c.periph), c.entry}.try_into();
    if (!c.ok) {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().to_string(), "InvalidPeriph: ");
      EXPECT_TRUE((m.error().is<kit::Case<"RpiPal", rpi_hal::error::Error>>()));
      continue;
    }
    ASSERT_TRUE(m.has_value());
    // The entry stores no device id, so the request carries 255 in that field.
    EXPECT_EQ(m->device_id, 255);
    EXPECT_EQ(m->name, c.entry.name);
    ASSERT_NE(m->uart(), nullptr);
    EXPECT_EQ(m->uart()->type, *c.entry.type);
    EXPECT_EQ(m->uart()->periph, slot(c.periph).uart_index());
    EXPECT_EQ(m->uart()->settings.has_value(), c.has_options);
    // The config is handed on as raw JSON, present or absent, without being interpreted at this
    // step. The settings, in contrast, were converted to typed options.
    EXPECT_EQ(m->uart()->config, c.entry.config);
    EXPECT_TRUE(rpi_hal::interface::device::uart::types::try_from(*m->uart()).has_value());
  }
}

TEST(PalSettings, MioEntryIntoRequest) {
  Calibration custom;
  custom.rx_adc_read_value_high = 4000.0f;
  custom.tx_offset_adc = 3.0f;
  struct Case {
    const char* name;
    PalDevice entry;
    MioSettings settings;
    Calibration config;
  };
  // Absent or unreadable settings give the full set 50, 100, 10, but a readable object is taken as
  // it stands: an event interval of 20 gives 20, unset, unset, and not 20, 100, 10. The
  // calibration is all or nothing: one lone key is unreadable, so the high read value stays 3961
  // and does not become 1.
  const Case cases[] = {
      {"no settings, no config", {"Pump", std::nullopt, std::nullopt, std::nullopt},
       MioSettings{50, 100, 10}, Calibration{}},
      {"only event interval: others stay unset", {"Pump", "ignored", json(R"({"event_interval_ms": 20})"), std::nullopt},
       MioSettings{20, std::nullopt, std::nullopt}, Calibration{}},
      {"unreadable settings and config", {"Pump", std::nullopt, json("[1, 2, 3, 4]"), json(R"({"rx_adc_read_value_high": 1})")},
       MioSettings{50, 100, 10}, Calibration{}},
      {"readable calibration", {"Pump", std::nullopt, json("{}"), kit::to_value(custom)},
       MioSettings{}, custom},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = PalDeviceData{slot("mio1"), c.entry}.try_into();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->device_id, 255);
    ASSERT_NE(m->mio(), nullptr);
    EXPECT_EQ(m->mio()->periph, 1);
    EXPECT_EQ(m->mio()->settings, c.settings);
    EXPECT_EQ(m->mio()->config, c.config);
  }
  // The default calibration holds the factory values, derived values unset.
  const Calibration d;
  // The printed form pins the factory numbers and the six unset derived fields at once; a changed
  // default has to be changed here too.
  EXPECT_EQ(kit::debug(d),
            "MioConfig { rx_adc_ml_min_value_high: 150.0, rx_adc_ml_min_value_low: 7.6, rx_adc_read_value_high: "
            "3961.0, rx_adc_read_value_low: 986.0, tx_adc_ml_min_value_high: 150.0, tx_adc_ml_min_value_low: 0.0, "
            "tx_adc_write_value_high: 4000.0, tx_adc_write_value_low: 1000.0, rx_offset_adc: None, rx_offset_ml_min: "
            "None, rx_slope_ml_min_per_adc: None, tx_offset_adc: None, tx_offset_ml_min: None, "
            "tx_slope_ml_min_per_adc: None }");
}

// The options pass through the typed structure, so keys not given become unset fields, while
// config stays the JSON it was. The type is fixed to zd4, and a test that needs another one sets
// it afterwards.
CreateDeviceMessage uart_message(const char* name, UartIndex uart, std::optional<kit::Value> options_json,
                                 std::optional<kit::Value> config) {
  CreateDeviceMessage m;
  m.device_id = 3;
  m.name = name;
  UartConfig u;
  u.type = "zd4";
  if (options_json)
    u.settings = kit::from_value<rpi_hal::interface::options::uart::UartOpenOptions>(*options_json).value();
  u.config = std::move(config);
  u.periph = uart;
  m.config = kit::Case<"UartConfig", UartConfig>{u};
  return m;
}

TEST(PalSettings, RequestIntoEntry) {
  auto uart = PalDevice::try_from(uart_message("Pumps", UartIndex::Two, json(R"({"baud": 9600})"), json(R"({"a": 1})")));
  ASSERT_TRUE(uart.has_value());
  EXPECT_EQ(uart->name, "Pumps");
  EXPECT_EQ(uart->type, std::optional<std::string>("zd4"));
  // The request had just a baud rate, yet five members come out, because the entry is rendered
  // from the typed options and unset ones appear as null. The config below returns with its single
  // member.
  EXPECT_EQ(uart->settings->dump_ordered(),
            R"({"baud":9600,"parity":null,"data_bits":null,"stop_bits":null,"mode":null})");
  EXPECT_EQ(uart->config->dump_ordered(), R"({"a":1})");

  auto bare = PalDevice::try_from(uart_message("B", UartIndex::Five, std::nullopt, std::nullopt));
  ASSERT_TRUE(bare.has_value());
  // Without options the entry has no settings at all, not an object full of nulls.
  EXPECT_FALSE(bare->settings.has_value());
  EXPECT_FALSE(bare->config.has_value());

  CreateDeviceMessage mio;
  mio.name = "MF";
  mio.config = kit::Case<"MioConfig", rpi_hal::interface::config::MioConfig>{{MioSettings{20, std::nullopt, 10}, {}, 2}};
  auto m = PalDevice::try_from(mio);
  ASSERT_TRUE(m.has_value());
  // An analogue request has no type to store, so the entry's type stays unset.
  EXPECT_FALSE(m->type.has_value());
  EXPECT_EQ(m->settings->dump_ordered(), R"({"event_interval_ms":20,"update_interval_ms":null,"rx_averaging_samples":10})");
  EXPECT_THAT(m->config->dump_ordered(), ::testing::StartsWith(R"({"rx_adc_ml_min_value_high":150.0,)"));
  EXPECT_THAT(m->config->dump_ordered(), ::testing::EndsWith(R"("tx_slope_ml_min_per_adc":null})"));
  // And back: the same request, apart from the id the entry does not keep.
  auto again = PalDeviceData{PeriphIndex::mio(2), *m}.try_into();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again->mio(), *mio.mio());
}

TEST(PalSettings, SetPalDevice) {
  const PalDevice stored{"Old", "ohaus", json(R"({"baud": 9600})"), json(R"({"old": true})")};
  struct Case {
    const char* name;
    std::optional<PalDevices> devices;
    CreateDeviceMessage message;
    std::optional<PalDevices> want;
  };
  // For a slot already stored, the request supplies name, type and config, but the stored settings
  // stay: the baud rate remains 9600 although the request asks for 115200. The config is replaced
  // and not merged, so the old member is gone. Without a devices map the call succeeds and stores
  // nothing.
  const Case cases[] = {
      {"no devices map: nothing created", std::nullopt, uart_message("N", UartIndex::Three, std::nullopt, std::nullopt),
       std::nullopt},
      {"stored settings survive", PalDevices{{slot("uart3"), stored}},
       uart_message("New", UartIndex::Three, json(R"({"baud": 115200})"), json(R"({"new": 1})")),
       PalDevices{{slot("uart3"), PalDevice{"New", "zd4", json(R"({"baud": 9600})"), json(R"({"new": 1})")}}}},
      {"new slot gets the converted entry", PalDevices{{slot("uart3"), stored}},
       uart_message("Fresh", UartIndex::Four, std::nullopt, std::nullopt),
       PalDevices{{slot("uart3"), stored}, {slot("uart4"), PalDevice{"Fresh", "zd4", std::nullopt, std::nullopt}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pal pal;
    pal.devices = c.devices;
    ASSERT_TRUE(pal.set_pal_device(c.message).has_value());
    EXPECT_EQ(pal.devices, c.want);
  }
}

TEST(PalSettings, RewriteKeepsEverythingElse) {
  test_support::TempDir tmp;
  const std::string secret(64, 's');
  // The root names the temporary directory, so write puts the file where the later reads start.
  // The servers are given as arrays of address and port, a second accepted form beside the tables
  // used elsewhere.
  const std::string text = "root = \"" + tmp.path().string() + R"("
[servers]
http = ["127.0.0.1", 5000]
ws = ["127.0.0.1", 8080]
tcp = ["127.0.0.1", 59000]
[settings]
can = { interface = "can0" }
db = { recordable_limit = 5 }
devices = { timeout_ms = 1 }
recipe = {}
serial = {}
ws = { live_interval_ms = 1, recordable_interval_ms = 2 }
[deployment]
rpi = true
secret_key = ")" + secret + R"("
systemctl_unit_name = "kt.service"
[pal]
status_interval_ms = 25
[pal.devices.uart2]
name = "Balance"
type = "ohaus"
[pal.devices.uart2.settings]
baud = 9600
mode = { Rs232 = { mode = "fast" } }
[pal.devices.mio0]
name = "Pump"
)";
  test_support::write_text(tmp / "settings.toml", text);
  const Environment env{tmp.path(), tmp / "prog"};
  SystemSettings before = SystemSettings::read(env);
  // These two checks also show that the text was accepted, since a rejected file would have given
  // the defaults with no such entries.
  ASSERT_TRUE(before.pal_section.has_value());
  ASSERT_EQ(before.pal().devices->size(), 2u);

  // What the PAL worker does after a command changed the balance's configuration.
  SystemSettings copy = SystemSettings::read(env);
  CreateDeviceMessage changed = uart_message("Scale", UartIndex::Two, std::nullopt, json(R"({"units": 3})"));
  // The helper set zd4, so the type is put back to the balance's own. The edit is made in place
  // inside the request's variant.
  std::get<kit::Case<"UartConfig", UartConfig>>(changed.config.as_variant()).value.type = "ohaus";
  ASSERT_TRUE(copy.pal_section->set_pal_device(changed).has_value());
  // The analogue entry's request renders with nulls (unset derived calibration values):
  // they are left out of the file rather than failing the rewrite.
  auto mio = PalDeviceData{slot("mio0"), copy.pal().devices->at(slot("mio0"))}.try_into().value();
  ASSERT_TRUE(copy.pal_section->set_pal_device(mio).has_value());
  // The streamed text is evaluated when the assertion fails and not otherwise, so error() is not
  // asked of a successful result.
  ASSERT_TRUE(copy.write(tmp / "prog").has_value()) << copy.to_toml().error().to_string();

  SystemSettings after = SystemSettings::read(env);
  // The key must return in full. Had the masked form been written, the file would have lost the
  // secret on this rewrite.
  EXPECT_EQ(after.secret_key(), std::optional<std::string>(secret));
  EXPECT_EQ(after.root, before.root);
  EXPECT_EQ(after.servers, before.servers);
  EXPECT_EQ(after.settings, before.settings);
  EXPECT_EQ(after.deployment, before.deployment);
  EXPECT_EQ(after.pal().status_interval_ms, std::optional<std::uint64_t>(25));
  // Kept in a named variable because balance refers into its map; a temporary would be gone at the
  // end of the statement.
  const Pal after_pal = after.pal();  // pal() returns a copy
  const PalDevice& balance = after_pal.devices->at(slot("uart2"));
  EXPECT_EQ(balance.name, "Scale");
  EXPECT_EQ(balance.settings, before.pal().devices->at(slot("uart2")).settings);  // baud 9600 kept
  EXPECT_EQ(balance.config->dump(), R"({"units":3})");
  // The rewritten analogue entry gives the same request as before.
  auto mio_after = PalDeviceData{slot("mio0"), after.pal().devices->at(slot("mio0"))}.try_into().value();
  // The nulls left out of the file read back as unset derived values, so both requests are equal.
  // The calibration's factory values had to be written, since a config without them is unreadable.
  EXPECT_EQ(mio_after, mio);
}

// Both forms list mio0 before uart5 although the map is built the other way round, so the order
// comes from the slot and not from insertion. Absent members are shown as null or None here,
// unlike in the TOML file, where they have no line.
TEST(PalSettings, JsonAndDebugForms) {
  Pal pal;
  pal.event_interval_ms = 2;
  pal.devices = PalDevices{{slot("uart5"), PalDevice{"B", "ohaus", std::nullopt, json(R"({"k": 1})")}},
                           {slot("mio0"), PalDevice{"P", std::nullopt, std::nullopt, std::nullopt}}};
  EXPECT_EQ(kit::to_json(pal),
            R"({"event_interval_ms":2,"status_interval_ms":null,"devices":{"mio0":{"name":"P","type":null,)"
            R"("settings":null,"config":null},"uart5":{"name":"B","type":"ohaus","settings":null,"config":{"k":1}}}})");
  EXPECT_EQ(kit::debug(pal),
            "Pal { event_interval_ms: Some(2), status_interval_ms: None, devices: Some({Mio(0): PalDevice { name: "
            "\"P\", type: None, settings: None, config: None }, Uart(Five): PalDevice { name: \"B\", type: "
            "Some(\"ohaus\"), settings: None, config: Some(Object {\"k\": Number(1)}) }}) }");
}

TEST(PalSettings, NonFiniteNumbersInAnEntryReadAsNull) {
  // A JSON value holds no infinity or NaN: inside an entry's settings or config they
  // read as null, and a rewrite leaves them out like any other null member.
  auto pal = kit::from_toml<Pal>("[devices.mio0]\nname = \"P\"\nconfig = { h = inf, k = 1, m = { n = -nan } }\n");
  ASSERT_TRUE(pal.has_value()) << pal.error().with_path();
  const PalDevice& entry = pal->devices->at(slot("mio0"));
  ASSERT_TRUE(entry.config.has_value());
  EXPECT_EQ(entry.config->dump_ordered(), R"({"h":null,"k":1,"m":{"n":null}})") << "JSON form";
  EXPECT_EQ(entry.config->debug(), R"(Object {"h": Null, "k": Number(1), "m": Object {"n": Null}})") << "debug form";
  auto text = common::toml::to_string(kit::to_value(*pal));
  ASSERT_TRUE(text.has_value()) << text.error().message;
  // The search runs over the whole text, so the names used in the entry must not contain these
  // letters themselves.
  EXPECT_EQ(text->find("inf"), std::string::npos) << *text;
  EXPECT_EQ(text->find("nan"), std::string::npos) << *text;
  auto again = kit::from_toml<Pal>(*text);
  ASSERT_TRUE(again.has_value()) << again.error().with_path() << "\n" << *text;
  // The second reading is not identical to the first: h and n were null and are now absent. m
  // loses its only member but stays as an empty table.
  EXPECT_EQ(again->devices->at(slot("mio0")).config->dump_ordered(), R"({"k":1,"m":{}})") << *text;
}

}  // namespace
}  // namespace common::system

namespace common::system {
namespace {

TEST(PalSettings, UnusableValuesAreSaidInTheLog) {
  test_support::LogCapture log;
  // The request still succeeds, so the log line is the one sign that the stored parity was not
  // used. It names the slot, which lets an operator find the entry.
  auto m = PalDeviceData{slot("uart4"), {"P", "zd4", json(R"({"parity": "Odd"})"), std::nullopt}}.try_into();
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->uart()->settings.has_value()) << "unreadable options are no options";
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, kit::log::Level::Warn);
  EXPECT_EQ(lines[0].message, "pal.devices.uart4: settings are not UART options; the port keeps its options");

  SystemSettings s;
  s.pal_section = Pal{};
  // Zero is present but unusable and is raised to 1 ms with a log line. The status interval is
  // absent and becomes 50 ms without one.
  s.pal_section->event_interval_ms = 0;
  EXPECT_EQ(s.pal_event_interval(), std::chrono::milliseconds(1));
  EXPECT_EQ(s.pal_status_interval(), std::chrono::milliseconds(50));
  // The capture keeps collecting, so the line from the UART conversion is still first and the new
  // one has index 1.
  lines = log.lines();
  ASSERT_EQ(lines.size(), 2u) << "the absent status interval takes its default silently";
  EXPECT_EQ(lines[1].message, "pal.event_interval_ms of 0 ms cannot drive a timer; using 1 ms");
}

}  // namespace
}  // namespace common::system
