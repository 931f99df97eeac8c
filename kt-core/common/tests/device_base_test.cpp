/*
 * Pins the exact JSON text, debug text and error messages of DeviceBase, Interface and
 * KestraneProtocol, and then the messages that InterfaceMessage builds from a base. sample_base
 * and base_json supply the input: the first a ready object for the writing and message tests, the
 * second JSON text for the reading tests. The message tests change base.interface and check which
 * variant comes out and what it carries of the base's address and the frame. The tests share only
 * constants and helpers that return new values, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/device/base.hpp"
#include "common/device/config.hpp"
#include "common/device/message.hpp"
#include "kit/serde.hpp"

namespace {

using common::device::DeviceBase;
using common::interface::CanMessage;
using common::interface::EthernetMessage;
using common::interface::Instant;
using common::interface::Interface;
using common::interface::InterfaceMessage;
using common::interface::Message;
using common::interface::ProtocolCommandMessage;
using common::interface::SerialMessage;
using common::user::UserId;
using CanCase = kit::Case<"Can", CanMessage>;
using EthernetCase = kit::Case<"Ethernet", EthernetMessage>;
using SerialCase = kit::Case<"Serial", SerialMessage>;
using PalCase = kit::Case<"Pal", ProtocolCommandMessage>;
using SimCase = kit::Case<"Sim", Instant>;

// The two strings sit on either side of the limit that names and types share: 26 letters and 6
// digits make 32 bytes, and one more digit makes 33. A different limit would also change the error
// texts in the reader table, which quote both numbers.
constexpr const char* k32 = "abcdefghijklmnopqrstuvwxyz012345";    // 32 bytes
constexpr const char* k33 = "abcdefghijklmnopqrstuvwxyz0123456";   // 33 bytes

// These values are repeated literally in the expected JSON and debug strings and in the address
// checked by the message tests, so a change here has to be carried there. Can matters too: some
// tests read the Can variant without setting the interface first.
DeviceBase sample_base() {
  DeviceBase b = DeviceBase::from_type("balance");
  b.set_name("Balance 1");
  b.device_id = 12;
  b.user_id = UserId::user(3);
  b.interface = Interface::Can;
  return b;
}

// An untouched base belongs to the lab, has id 0 and uses Sim. from_type fills in the type and
// leaves the name empty, while from_kind spells the enumerator in snake case, so
// MassFlowController becomes "mass_flow_controller".
TEST(DeviceBase, DefaultsAndFromType) {
  const DeviceBase d;
  EXPECT_EQ(d.name, "");
  EXPECT_EQ(d.type, "");
  EXPECT_EQ(d.device_id, 0);
  EXPECT_EQ(d.user_id, UserId::lab());
  EXPECT_EQ(d.interface, Interface::Sim);
  EXPECT_FALSE(d.virtual_device_id.has_value());

  DeviceBase t = DeviceBase::from_type("peristaltic_pump");
  EXPECT_EQ(t.type, "peristaltic_pump");
  EXPECT_EQ(t.name_string(), "");
  EXPECT_EQ(DeviceBase::from_kind(common::device::kinds::Type::MassFlowController).type, "mass_flow_controller");
}

TEST(DeviceBase, SetNameKeepsAtMost32Bytes) {
  DeviceBase b;
  b.set_name("pump");
  EXPECT_EQ(b.name_string(), "pump");
  b.set_name(k32);
  EXPECT_EQ(b.name_string(), k32);
  // The short name goes back in first so that the empty result below proves that an overlong name
  // clears the old one. If set_name merely ignored the call, "pump" would still be there.
  b.set_name("pump");
  b.set_name(k33);  // too long: the name is left empty, no error
  EXPECT_EQ(b.name_string(), "");
  b.set_name("");
  EXPECT_EQ(b.name_string(), "");
}

// The user id is written as a string, "3" for user 3 and "L" for the lab, and the interface as its
// number, 1 for Can. An empty virtual_device_id is written as null, not left out, so the set of
// keys is the same for both bases.
TEST(DeviceBase, JsonWriterKeepsFieldOrderAndWritesEveryKey) {
  DeviceBase b = sample_base();
  EXPECT_EQ(kit::to_json(b),
            R"({"name":"Balance 1","type":"balance","device_id":12,"user_id":"3","interface":1,"virtual_device_id":null})");
  b.virtual_device_id = 7;
  b.user_id = UserId::lab();
  EXPECT_EQ(kit::to_json(b),
            R"({"name":"Balance 1","type":"balance","device_id":12,"user_id":"L","interface":1,"virtual_device_id":7})");
  // The round trip uses the base with a virtual id and the lab user, so both must survive reading
  // for the comparison to hold.
  auto back = kit::from_json<DeviceBase>(kit::to_json(b));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, b);
}

// Unlike the JSON, the debug text gives the interface by name and shows which kind of user id it
// is: Can instead of 1, User(3) instead of "3".
TEST(DeviceBase, DebugForm) {
  EXPECT_EQ(kit::debug(sample_base()),
            R"(DeviceBase { name: "Balance 1", type: "balance", device_id: 12, user_id: User(3), interface: Can, virtual_device_id: None })");
}

struct ReadCase {
  const char* what;
  std::string json;
  const char* error;  // nullptr: reads
};

// The rest is appended directly after the user id, so it must be empty or begin with a comma. The
// interface is not included and has to come from the caller. The name goes in unescaped, so it
// must not contain quotes or backslashes.
std::string base_json(const std::string& name, const std::string& rest) {
  return R"({"name":")" + name + R"(","type":"balance","device_id":1,"user_id":"L")" + rest + "}";
}

TEST(DeviceBase, JsonReader) {
  // Range is checked in two stages: interface 256 fails as a u8, while 6 fits a u8 and fails only
  // against the list 0 to 5. With several fields missing, the first in field order is reported,
  // hence device_id before user_id. An object may omit virtual_device_id, but the array form needs
  // all six elements, with null for an empty one; five give "invalid length 5".
  const ReadCase cases[] = {
      {"no virtual id", base_json("a", R"(,"interface":0)"), nullptr},
      {"null virtual id", base_json("a", R"(,"interface":0,"virtual_device_id":null)"), nullptr},
      {"numeric user", R"({"name":"a","type":"t","device_id":1,"user_id":3,"interface":0})", nullptr},
      {"unknown keys skipped", base_json("a", R"(,"interface":5,"extra":[1,{"x":2}])"), nullptr},
      {"32-byte name", base_json(k32, R"(,"interface":0)"), nullptr},
      {"array form", R"(["a","balance",1,"L",0,null])", nullptr},
      {"missing device_id and user_id", R"({"name":"a","type":"t","interface":0})", "missing field `device_id`"},
      {"missing name", R"({"type":"t","device_id":1,"user_id":"L","interface":0})", "missing field `name`"},
      {"missing interface", R"({"name":"a","type":"t","device_id":1,"user_id":"L"})", "missing field `interface`"},
      {"duplicate", R"({"name":"a","name":"b","type":"t","device_id":1,"user_id":"L","interface":0})",
       "duplicate field `name`"},
      {"interface 6", base_json("a", R"(,"interface":6)"), "invalid value: 6, expected one of: 0, 1, 2, 3, 4, 5"},
      {"interface 256", base_json("a", R"(,"interface":256)"), "invalid value: integer `256`, expected u8"},
      {"interface as text", base_json("a", R"(,"interface":"Can")"), "invalid type: string \"Can\", expected u8"},
      {"33-byte name", base_json(k33, R"(,"interface":0)"),
       "invalid length 33, expected a string no more than 32 bytes long"},
      {"33-byte type", R"({"name":"a","type":")" + std::string(k33) + R"(","device_id":1,"user_id":"L","interface":0})",
       "invalid length 33, expected a string no more than 32 bytes long"},
      {"device id 256", R"({"name":"a","type":"t","device_id":256,"user_id":"L","interface":0})",
       "invalid value: integer `256`, expected u8"},
      {"bad user", R"({"name":"a","type":"t","device_id":1,"user_id":"x","interface":0})", "InvalidUserId"},
      {"boolean user", R"({"name":"a","type":"t","device_id":1,"user_id":true,"interface":0})",
       "invalid type: boolean `true`, expected user ID as a number or string"},
      {"virtual id 300", base_json("a", R"(,"interface":0,"virtual_device_id":300)"),
       "invalid value: integer `300`, expected u8"},
      {"short array", R"(["a","balance",1,"L",0])", "invalid length 5, expected struct DeviceBase with 6 elements"},
      {"not a record", R"("x")", "invalid type: string \"x\", expected struct DeviceBase"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = kit::from_json<DeviceBase>(c.json);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(b.has_value()) << b.error().message;
    } else {
      ASSERT_FALSE(b.has_value());
      EXPECT_EQ(b.error().text(), c.error);
    }
  }
}

// Interface 4 is Virtual, and the reader accepts it with or without a virtual_device_id: a missing
// key leaves the field empty, and 7 is kept as 7.
TEST(DeviceBase, ParentId) {
  auto none = kit::from_json<DeviceBase>(base_json("a", R"(,"interface":4)"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->virtual_device_id.has_value());
  auto seven = kit::from_json<DeviceBase>(base_json("a", R"(,"interface":4,"virtual_device_id":7)"));
  ASSERT_TRUE(seven.has_value());
  EXPECT_EQ(seven->virtual_device_id, std::optional<std::uint8_t>(7));
  EXPECT_EQ(seven->interface, Interface::Virtual);
}

TEST(Interface, JsonForms) {
  // The enumerator's own value is its JSON number in both directions, so reordering Interface
  // would change the meaning of stored JSON.
  for (int i = 0; i <= 5; ++i) {
    SCOPED_TRACE(i);
    auto iface = kit::from_json<Interface>(std::to_string(i));
    ASSERT_TRUE(iface.has_value());
    EXPECT_EQ(static_cast<int>(*iface), i);
    EXPECT_EQ(kit::to_json(*iface), std::to_string(i));
  }
  EXPECT_EQ(kit::debug(Interface::Pal), "Pal");
  auto absent = kit::from_json<std::optional<Interface>>("null");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  // The number must be written as an integer: 1.0 is refused although it equals the valid value 1.
  EXPECT_EQ(kit::from_json<Interface>("1.0").error().text(), "invalid type: floating point `1.0`, expected u8");
}

TEST(KestraneProtocolForm, WrittenAsZero) {
  using common::device::KestraneProtocol;
  EXPECT_EQ(kit::to_json(KestraneProtocol::V1), "0");
  EXPECT_EQ(kit::debug(KestraneProtocol::V1), "V1");
  // Zero is the one value accepted here; 1 fits a u8 but names no protocol version.
  EXPECT_EQ(kit::from_json<KestraneProtocol>("1").error().message, "invalid value: 1, expected 0");
  EXPECT_EQ(kit::from_json<KestraneProtocol>("0"), KestraneProtocol::V1);
}

// The result of from_slice is dereferenced without a check, so callers must pass only as many
// bytes as a frame can hold.
kt_protocol::Data frame(std::initializer_list<std::uint8_t> bytes) {
  std::vector<std::uint8_t> v(bytes);
  return *kt_protocol::Data::from_slice(v);
}

TEST(InterfaceMessage, FromDeviceBase) {
  // Taken before any message is built, so the time stamped into a Sim message cannot be earlier.
  const auto before = Instant::now();
  const kt_protocol::Data data = frame({1, 2, 3});
  DeviceBase base = sample_base();  // device 12 of user 3

  struct Case {
    Interface iface;
    const char* variant;
  };
  for (const Case& c : {Case{Interface::Sim, "Sim"}, Case{Interface::Can, "Can"},
                        Case{Interface::Ethernet, "Ethernet"}, Case{Interface::Serial, "Serial"},
                        Case{Interface::Virtual, "Virtual"}, Case{Interface::Pal, "Pal"}}) {
    SCOPED_TRACE(c.variant);
    base.interface = c.iface;
    // Both overloads run for each interface. Leaving out the frame must give the same message as
    // passing a default, empty Data.
    for (const bool with_data : {false, true}) {
      SCOPED_TRACE(with_data ? "with a frame" : "without a frame");
      const auto m = with_data ? InterfaceMessage::from_base(base, data) : InterfaceMessage::from_base(base);
      EXPECT_EQ(m.name(), c.variant);
      const kt_protocol::Data expected = with_data ? data : kt_protocol::Data();
      const Message addressed{UserId::user(3), 12, expected, std::nullopt, std::nullopt};
      switch (c.iface) {
        // A Sim message holds just an Instant, so neither the address nor the frame can be looked
        // for in it.
        case Interface::Sim: {
          const auto* sim = m.get_if<SimCase>();
          ASSERT_NE(sim, nullptr);
          EXPECT_GE(sim->value, before);
          break;
        }
        case Interface::Can:
          ASSERT_NE(m.get_if<CanCase>(), nullptr);
          EXPECT_EQ(m.get_if<CanCase>()->value.message, addressed);
          break;
        case Interface::Ethernet:
          ASSERT_NE(m.get_if<EthernetCase>(), nullptr);
          EXPECT_EQ(m.get_if<EthernetCase>()->value.message, addressed);
          break;
        case Interface::Serial:
          ASSERT_NE(m.get_if<SerialCase>(), nullptr);
          EXPECT_EQ(m.get_if<SerialCase>()->value.message, addressed);
          break;
        // The protocol command keeps the device id and the frame but has no user id, so its fields
        // are compared one by one instead of against the addressed message.
        case Interface::Pal: {
          const auto* pal = m.get_if<PalCase>();
          ASSERT_NE(pal, nullptr);
          EXPECT_EQ(pal->value.device_id, 12);
          EXPECT_EQ(pal->value.data, expected);
          break;
        }
        case Interface::Virtual: EXPECT_TRUE(m.is<kit::Case<"Virtual">>()); break;
      }
    }
  }
}

TEST(InterfaceMessage, EmptyFrameIsAllZeroAndCopiesAreDeep) {
  DeviceBase base = sample_base();
  const auto m = InterfaceMessage::from_base(base);
  const auto& msg = m.get_if<CanCase>()->value.message;
  EXPECT_EQ(msg.data.len(), 0u);
  EXPECT_FALSE(msg.interval.has_value());
  // The length is 0, yet the whole buffer is checked up to its capacity, so bytes beyond the
  // length must be zero as well.
  for (std::size_t i = 0; i < kt_protocol::Data::kCapacity; ++i) ASSERT_EQ(msg.data.data()[i], 0) << i;

  auto original = InterfaceMessage::from_base(base, frame({9, 8}));
  InterfaceMessage copy = original;
  // Writes through the copy's variant. If the two messages shared a buffer, the original's first
  // byte would now read 7 instead of 9.
  std::get<CanCase>(copy.as_variant()).value.message.data[0] = 7;
  EXPECT_EQ(original.get_if<CanCase>()->value.message.data[0], 9);
}

TEST(InterfaceMessage, TickIsSimStampedNow) {
  const auto before = Instant::now();
  const auto m = InterfaceMessage::tick();
  const auto* sim = m.get_if<SimCase>();
  ASSERT_NE(sim, nullptr);
  EXPECT_GE(sim->value, before);
  // With the earlier reading this brackets the stamp, so tick must take the time during the call.
  EXPECT_LE(sim->value, Instant::now());
}

// Data prints only the bytes in use, in decimal: a two-byte frame gives [1, 255] without the zeros
// that fill the buffer. Virtual has no payload and prints as a bare name.
TEST(InterfaceMessage, DebugForm) {
  DeviceBase base = sample_base();
  EXPECT_EQ(kit::debug(InterfaceMessage::from_base(base, frame({1, 255}))),
            "Can(CanMessage { message: Message { user_id: User(3), device_id: 12, data: Data([1, 255]), interval: None, period_ms: None } })");
  base.interface = Interface::Pal;
  EXPECT_EQ(kit::debug(InterfaceMessage::from_base(base)),
            "Pal(ProtocolCommandMessage { device_id: 12, data: Data([]) })");
  base.interface = Interface::Virtual;
  EXPECT_EQ(kit::debug(InterfaceMessage::from_base(base)), "Virtual");
}

}  // namespace
