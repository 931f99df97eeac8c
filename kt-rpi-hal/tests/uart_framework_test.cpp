/*
 * Checks the layer between raw UART bytes and the device drivers. Frames from the protocol's own
 * encoder, whole or damaged, go through parse_buffer, and the markers or the error code that come
 * back are compared. A bare driver shows what the base class answers by default. Creation is
 * followed from a message, whose type name picks the driver, to a device object with its first
 * reply queued, and on to the list that keeps it by id.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/serde.hpp"
#include "kt_protocol/command/codec.hpp"
#include "kt_protocol/command/sensor.hpp"
#include "rpi_hal/interface/device/uart.hpp"

namespace rpi_hal::interface::device::uart {
namespace {

using kt_protocol::Data;

// The result is dereferenced without a check, so pass just byte lists that from_slice accepts.
Data data_of(std::vector<std::uint8_t> bytes) { return *Data::from_slice(bytes); }

TEST(ParseBuffer, Codes) {
  const auto good = *kt_protocol::command::encode_frame(std::optional<kt_protocol::Text<32>>{}, 7, 1);
  std::vector<std::uint8_t> frame(good.begin(), good.end());
  auto corrupt = frame;
  corrupt[11] ^= 0x40;  // a payload byte: the sum no longer matches
  std::vector<std::uint8_t> no_end(frame.begin(), frame.end() - 1);
  // Keeps indexes 0 to 10. The payload starts at index 11, so this frame ends exactly where its
  // first payload byte would be.
  std::vector<std::uint8_t> header_only(frame.begin(), frame.begin() + 11);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    int code;  // 0: parses
  };
  // The code depends on where the bytes run out: one, two and five bytes give 1, 2 and 3, while
  // ten bytes, one short of the payload start, give 4 like a buffer without a start byte. From
  // eleven bytes on, a frame that is cut short gives 5, and 6 needs a complete frame whose sum is
  // wrong.
  const Case cases[] = {
      {"empty", {}, 4},
      {"no start byte", {0x02, 0x03, 0x00}, 4},
      {"start byte alone", {0x01}, 1},
      {"two bytes", {0x01, 0x05}, 2},
      {"five bytes", {0x01, 0x05, 1, 1, 1}, 3},
      {"ten bytes", {0x01, 0x05, 1, 1, 1, 1, 1, 1, 1, 1}, 4},
      {"no payload byte", header_only, 5},
      {"no end marker", no_end, 5},
      {"bad checksum", corrupt, 6},
      {"good frame", frame, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parse_buffer(data_of(c.bytes));
    if (c.code == 0) {
      ASSERT_TRUE(m.has_value()) << m.error().to_string();
      EXPECT_EQ(m->markers.device_id, 7);
      EXPECT_EQ(m->markers.command, 1);
      EXPECT_EQ(m->markers.payload_marker.start, 11u);
      // The payload range runs to the end of the frame, so it takes in the bytes that close the
      // frame as well as the payload.
      EXPECT_EQ(m->markers.payload_marker.end, frame.size());
      EXPECT_FALSE(m->config_updated);
      continue;
    }
    ASSERT_FALSE(m.has_value());
    // The number is cast straight to ParsingError, so the codes in the table must stay equal to
    // the enumerator values.
    EXPECT_EQ(m.error(), error::protocol(kt_protocol::Error::parsing(static_cast<kt_protocol::ParsingError>(c.code))));
  }
}

TEST(ParseBuffer, SubstitutedBytesAndLeadingNoise) {
  // Command 256 has a low byte of 0, sent as 0x01 with its flag bit set.
  const auto f = *kt_protocol::command::encode_frame(kt_protocol::command::balance::tare::Commands{}, 3, 256);
  std::vector<std::uint8_t> bytes{0x00, 0x7F};
  bytes.insert(bytes.end(), f.begin(), f.end());
  // One more byte after the frame must not stop it from being found.
  bytes.push_back(0x0D);
  auto m = parse_buffer(data_of(bytes));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->markers.command, 256);
  // Two noise bytes plus the eleven that precede the payload give 13; an offset relative to the
  // frame would be 11.
  EXPECT_EQ(m->markers.payload_marker.start, 13u) << "positions are absolute in the buffer";
}

TEST(FreshReading, Boundary) {
  FreshReading<int, 2000> r;
  EXPECT_EQ(r.fresh(0), nullptr);
  r.store(5, std::nullopt);
  EXPECT_EQ(r.fresh(0), nullptr) << "a reading without arrival time is never stored";
  r.store(5, 1000);
  // Stored at 1000 with a window of 2000: at 2999 the age is 1999 and the reading counts, at 3000
  // the age is 2000 and it no longer does.
  ASSERT_NE(r.fresh(2999), nullptr);
  EXPECT_EQ(*r.fresh(1000), 5);
  EXPECT_EQ(r.fresh(3000), nullptr);
  // Adding the window to this arrival time would wrap round to 1994 and make the reading look
  // expired, although its age at UINT64_MAX is just 5.
  r.store(6, UINT64_MAX - 5);
  EXPECT_NE(r.fresh(UINT64_MAX), nullptr) << "no wrap near the end of time";
}

// A driver with only the operations that have no default.
class Bare final : public UartDevice {
 public:
  MessagesResult handle_command(UartDeviceObj&, Data&, ParsedMarkers&) override { return Messages{}; }
  std::expected<void, error::Error> update(std::deque<UartTransmitMessage>& inbox) override {
    inbox.clear();
    return {};
  }
  std::expected<Data, kt_protocol::Error> to_status_data(std::uint8_t, std::uint64_t) override { return Data{}; }
  std::expected<Data, kt_protocol::Error> to_set_config_data(const UartDeviceObj&) override { return Data{}; }
  types::Type as_type() const override { return types::Type::Ohaus; }
  std::string debug() const override { return "Bare"; }
};

TEST(UartDevice, Defaults) {
  Bare d;
  // The outer value() demands success and the inner has_value() must be false: by default a driver
  // has nothing to send, which is not an error.
  EXPECT_FALSE(d.boot(0).value().has_value());
  EXPECT_FALSE(d.generate_low_priority_messages(0).value().has_value());
  EXPECT_FALSE(d.handle_estop().value().has_value());
  // The default accepts a configuration of any shape, here an array, although it writes its own as
  // an empty object.
  EXPECT_TRUE(d.update_from_config_json(kit::Value(kit::Array{kit::Value(1.0)})).has_value());
  EXPECT_EQ(kit::to_json(d.to_config_json()), "{}");
  EXPECT_EQ(d.lo_pri_queue_capacity(), 10u);
  EXPECT_EQ(d.hi_pri_queue_capacity(), 10u);
}

TEST(UartDevice, TypeNamesAreExact) {
  for (const char* ok : {"ohaus", "zd4", "zfgapres"}) {
    auto d = UartDevice::try_from(ok);
    ASSERT_TRUE(d.has_value()) << ok;
    EXPECT_EQ(types::as_str((*d)->as_type()), ok);
  }
  // Matching neither folds case nor trims: a capital letter or a trailing space is enough to be
  // refused. The error quotes the name, which keeps the space visible.
  for (const char* bad : {"Ohaus", "ZD4", "", "zd4 "}) {
    auto d = UartDevice::try_from(bad);
    ASSERT_FALSE(d.has_value()) << bad;
    EXPECT_EQ(d.error().to_string(), "UartDevice: InvalidType(\"" + std::string(bad) + "\")");
  }
  // The same name read from a configuration record is an unknown peripheral.
  config::UartConfig c;
  c.type = "Ohaus";
  EXPECT_EQ(types::try_from(c).error().to_string(), "InvalidPeriph: Ohaus");
}

messages::CreateDeviceMessage uart_message(std::string type, std::string name,
                                           std::optional<kit::Value> config = std::nullopt) {
  config::UartConfig c;
  c.type = std::move(type);
  c.config = std::move(config);
  c.periph = UartIndex::Three;
  return {9, std::move(name), kit::Case<"UartConfig", config::UartConfig>{std::move(c)}};
}

TEST(UartDeviceObj, CreationNamesAndRecreation) {
  struct Case {
    std::string name;
    std::string kept;
  };
  // 32 characters is the longest name kept. One more gives an empty name, not a shortened one, and
  // the device is still created.
  const Case cases[] = {{"balance", "balance"}, {std::string(32, 'n'), std::string(32, 'n')}, {std::string(33, 'n'), ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    auto obj = create_uart_device(uart_message("ohaus", c.name));
    ASSERT_TRUE(obj.has_value());
    EXPECT_EQ((*obj)->name(), c.kept);
    EXPECT_EQ((*obj)->to_uart_peripheral(), UartIndex::Three);
    ASSERT_EQ((*obj)->replies().size(), 1u) << "the configuration goes to the lab with the next status batch";
    auto frame = kt_protocol::protocol::v1::parse_command((*obj)->replies().front().as_slice());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->markers.command, 1);
    EXPECT_EQ(frame->markers.device_id, 9);
    // The message is rebuilt from what the device holds, not from the one that created it: the
    // name is the kept one, and the configuration, absent on the way in, comes back as the
    // driver's own empty object.
    const auto again = (*obj)->to_create_message();
    EXPECT_EQ(kit::debug(again),
              "CreateDeviceMessage { device_id: 9, name: " + kit::debug(c.kept) +
                  ", config: UartConfig(UartConfig { type: \"ohaus\", settings: None, config: Some(Object {}), periph: Three }) }");
  }
  auto bad = create_uart_device(uart_message("Ohaus", "x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "UartDevice: InvalidType(\"Ohaus\")");

  DeviceList list;
  // Adding under an id already in the list replaces the device, so the size stays 1 and id 9 finds
  // "second".
  list.add_uart_device(9, std::move(*create_uart_device(uart_message("ohaus", "first"))));
  list.add_uart_device(9, std::move(*create_uart_device(uart_message("zd4", "second"))));
  ASSERT_EQ(list.uart_devices().size(), 1u);
  EXPECT_EQ(list.find(9)->name(), "second");
  EXPECT_EQ(list.find(8), nullptr);
}

}  // namespace
}  // namespace rpi_hal::interface::device::uart
