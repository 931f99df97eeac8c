/*
 * Pins the text and JSON forms of the configuration types: peripheral names, device types, UART
 * options, pump settings and the create message. The tests are mostly tables of inputs with the
 * expected acceptance, and exact strings for output. Because whole strings are compared, key
 * order, null handling and number format are fixed too, and renaming or reordering a field makes a
 * test fail.
 */
#include <gtest/gtest.h>

#include <string>

#include "kit/serde.hpp"
#include "rpi_hal/interface/config.hpp"
#include "rpi_hal/interface/device/uart/types.hpp"
#include "rpi_hal/interface/messages.hpp"
#include "rpi_hal/interface/options/uart.hpp"
#include "rpi_hal/periph.hpp"

namespace rpi_hal {
namespace {

using interface::config::MioSettings;
using interface::config::UartConfig;
using interface::options::uart::UartOpenOptions;

// Matching neither folds case nor trims, so "UART2" and "uart2 " fail, as do numbers just outside
// the ranges, "uart1" and "mio3".
TEST(PeriphIndex, NamesAreExact) {
  struct Case {
    const char* text;
    bool ok;
    std::string debug;
  };
  const Case cases[] = {
      {"mio0", true, "Mio(0)"},      {"mio2", true, "Mio(2)"},      {"uart2", true, "Uart(Two)"},
      {"uart5", true, "Uart(Five)"}, {"uart1", false, ""},          {"mio3", false, ""},
      {"UART2", false, ""},          {"uart2 ", false, ""},         {"", false, ""},
  };
  for (const auto& c : cases) {
    // Names the table row in a failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.text);
    auto p = PeriphIndex::from_name(c.text);
    // This has to be an ASSERT: the branches below use the value or the error, and a mismatch
    // would access the one that is absent.
    ASSERT_EQ(p.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(p->name(), c.text);
      EXPECT_EQ(kit::debug(*p), c.debug);
      EXPECT_EQ(kit::to_json(*p), "\"" + std::string(c.text) + "\"");
    } else {
      EXPECT_EQ(p.error().to_string(), "InvalidPeriph: " + std::string(c.text));
      // The same bad name is tried through JSON, to show that the codec keeps the lookup's error
      // text unchanged.
      auto read = kit::from_json<PeriphIndex>("\"" + std::string(c.text) + "\"");
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().text(), "InvalidPeriph: " + std::string(c.text));
    }
  }
}

// A pump slot has no UART index, so the conversion fails and the error names the slot, "mio1".
// Lookup by name refuses "mio0" in the same way, though it is a valid peripheral name.
TEST(PeriphIndex, UartIndexOfSlot) {
  EXPECT_EQ(to_uart_index(PeriphIndex::uart(UartIndex::Four)).value(), UartIndex::Four);
  auto mio = to_uart_index(PeriphIndex::mio(1));
  ASSERT_FALSE(mio.has_value());
  EXPECT_EQ(mio.error().to_string(), "InvalidPeriph: mio1");
  EXPECT_FALSE(uart_index_from_name("mio0").has_value());
  EXPECT_EQ(uart_index_from_name("uart3").value(), UartIndex::Three);
}

TEST(UartType, FromConfigName) {
  using interface::device::uart::types::Type;
  struct Case {
    const char* name;
    std::optional<Type> type;
  };
  // The rejected rows differ from valid names by case, by being empty and by one character, so
  // neither loose nor prefix matching would pass.
  const Case cases[] = {{"ohaus", Type::Ohaus}, {"zd4", Type::Zd4},      {"zfgapres", Type::Zfgapres},
                        {"Ohaus", std::nullopt}, {"", std::nullopt}, {"zd5", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UartConfig config;
    config.type = c.name;
    auto t = interface::device::uart::types::try_from(config);
    if (c.type) {
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(*t, *c.type);
      // The accepted name has to come back unchanged, which ties both directions to the same
      // spelling.
      EXPECT_EQ(interface::device::uart::types::as_str(*t), c.name);
    } else {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().to_string(), "InvalidPeriph: " + std::string(c.name));
    }
  }
  // Fixes the numeric value as well as the name, so inserting a type before this one fails the
  // test.
  EXPECT_EQ(static_cast<int>(Type::Zfgapres), 2);
}

TEST(UartOpenOptions, ReadsShapesAndRefusesOthers) {
  struct Case {
    const char* json;
    bool ok;
  };
  // Accepted rows show that keys may be absent or null and that unknown keys such as "extra" are
  // ignored. Refused rows cover wrong case, numbers out of range (300 does not fit 8 bits, -1 is
  // negative), two modes at once, an unknown mode, and a plain string where an object is needed.
  const Case cases[] = {
      {R"({})", true},
      {R"({"baud": 9600})", true},
      {R"({"baud": null, "parity": "odd", "data_bits": 7, "stop_bits": 2, "extra": 1})", true},
      {R"({"mode": {"Rs232": {"mode": "slow"}}})", true},
      {R"({"mode": {"Rs485": {"termination_enabled": true}}})", true},
      {R"({"mode": {"Rs485": {"after_transmit_delay": {"secs": 1, "nanos": 5}}}})", true},
      {R"({"parity": "Odd"})", false},
      {R"({"data_bits": 300})", false},
      {R"({"baud": -1})", false},
      {R"({"mode": {"Rs232": {}, "Rs485": {}}})", false},
      {R"({"mode": {"Rs422": {}}})", false},
      {R"({"mode": "Rs232"})", false},
      {R"("9600")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(kit::from_json<UartOpenOptions>(c.json).has_value(), c.ok);
  }
}

// Unset options are written as null rather than left out, so a reader sees the full set of keys in
// each record.
TEST(UartOpenOptions, WritesEveryKeyWithNullForUnset) {
  UartOpenOptions o;
  o.baud = 9600;
  EXPECT_EQ(kit::to_json(o), R"({"baud":9600,"parity":null,"data_bits":null,"stop_bits":null,"mode":null})");
  o.mode = interface::options::uart::UartMode{
      kit::Case<"Rs232", interface::options::uart::Rs232Config>{{interface::options::uart::Rs232Mode::Fast}}};
  o.parity = interface::options::uart::Parity::Even;
  const std::string json = kit::to_json(o);
  EXPECT_EQ(json, R"({"baud":9600,"parity":"even","data_bits":null,"stop_bits":null,"mode":{"Rs232":{"mode":"fast"}}})");
  // Reading the text back has to give an equal value, nulls included, so writer and reader cannot
  // drift apart.
  EXPECT_EQ(kit::from_json<UartOpenOptions>(json).value(), o);
}

TEST(MioRecords, ShapesAndForms) {
  EXPECT_EQ(kit::to_json(MioSettings{20, std::nullopt, std::nullopt}),
            R"({"event_interval_ms":20,"update_interval_ms":null,"rx_averaging_samples":null})");
  // 70000 is above 65535, the largest 16-bit value, and has to be refused rather than cut down to
  // 4464.
  EXPECT_FALSE(kit::from_json<MioSettings>(R"({"event_interval_ms": 70000})").has_value());
  EXPECT_FALSE(kit::from_json<MioSettings>(R"("fast")").has_value());

  // A default-constructed calibration is written out in full, so this string also fixes the
  // default values. Whole numbers keep their ".0", and the unset offsets and slopes appear as
  // null.
  const masterflex::config::MioConfig calibration;
  EXPECT_EQ(kit::to_json(calibration),
            R"({"rx_adc_ml_min_value_high":150.0,"rx_adc_ml_min_value_low":7.6,"rx_adc_read_value_high":3961.0,)"
            R"("rx_adc_read_value_low":986.0,"tx_adc_ml_min_value_high":150.0,"tx_adc_ml_min_value_low":0.0,)"
            R"("tx_adc_write_value_high":4000.0,"tx_adc_write_value_low":1000.0,"rx_offset_adc":null,)"
            R"("rx_offset_ml_min":null,"rx_slope_ml_min_per_adc":null,"tx_offset_adc":null,)"
            R"("tx_offset_ml_min":null,"tx_slope_ml_min_per_adc":null})");
  EXPECT_EQ(kit::from_json<masterflex::config::MioConfig>(kit::to_json(calibration)).value(), calibration);
  // The eight points are required.
  EXPECT_FALSE(kit::from_json<masterflex::config::MioConfig>(R"({"rx_adc_ml_min_value_high": 1})").has_value());
}

// The slot of a create message comes from whichever configuration it holds: UartIndex::Three for
// the first message, channel 2 for the second.
TEST(CreateDeviceMessage, DebugFormAndSlot) {
  interface::messages::CreateDeviceMessage uart;
  uart.name = "Balance";
  uart.config = kit::Case<"UartConfig", UartConfig>{{"ohaus", std::nullopt, std::nullopt, UartIndex::Three}};
  EXPECT_EQ(uart.periph(), PeriphIndex::uart(UartIndex::Three));
  // No id was assigned to this message, so the 255 is the default device_id.
  EXPECT_EQ(kit::debug(uart),
            "CreateDeviceMessage { device_id: 255, name: \"Balance\", config: UartConfig(UartConfig { type: "
            "\"ohaus\", settings: None, config: None, periph: Three }) }");

  interface::messages::CreateDeviceMessage mio;
  mio.device_id = 4;
  mio.config = kit::Case<"MioConfig", interface::config::MioConfig>{{MioSettings::channel_defaults(), {}, 2}};
  EXPECT_EQ(mio.periph(), PeriphIndex::mio(2));
  // Asking a pump message for its UART configuration gives a null pointer, which callers can use
  // to tell the kinds apart.
  EXPECT_EQ(mio.uart(), nullptr);
  // Only the beginning is compared; the calibration fields that follow have their values fixed in
  // the record test above.
  EXPECT_TRUE(kit::debug(mio).starts_with(
      "CreateDeviceMessage { device_id: 4, name: \"\", config: MioConfig(MioConfig { settings: MioSettings { "
      "event_interval_ms: Some(50), update_interval_ms: Some(100), rx_averaging_samples: Some(10) }, config: "
      "MioConfig { rx_adc_ml_min_value_high: 150.0,"));
}

}  // namespace
}  // namespace rpi_hal
