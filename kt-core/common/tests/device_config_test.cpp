/*
 * Checks how device configs are read, written and printed when they are nested as type/config
 * pairs around a ConfigT envelope. An outer enum selects Sim or a vendor enum, the vendor enum
 * selects an envelope, and the envelope holds a protocol and a vector of records. Small records
 * and enums are declared for this, and each enum is tied to TaggedCodec by a kit::Codec
 * specialization, which must come before the first use of that enum's codec. The tests cover the
 * envelope alone first, then the nested forms and their error texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/device/config.hpp"
#include "kit/serde.hpp"

namespace test_config {

using common::device::ConfigT;

// A vendor record without fields, written {} (as the pH probe's).
struct EmptyRecord {
  friend bool operator==(const EmptyRecord&, const EmptyRecord&) = default;
  // The name given here is for kit and differs from the C++ type name. With no fields listed, a
  // record carries no content, and a vector of them conveys only how many there are.
  static constexpr auto kit_record() { return kit::record("KestraneConfig"); }
};

// A vendor record with content (as a stepper-driven pump's).
struct StepperRecord {
  float rev_per_ml = 0;
  std::uint32_t steps_per_rev = 0;
  friend bool operator==(const StepperRecord&, const StepperRecord&) = default;
  // The record name appears in debug text, where StepperRecord prints as StepperMotorConfig. The
  // field strings are the JSON keys, and their order here is the order in which they are written.
  static constexpr auto kit_record() {
    return kit::record("StepperMotorConfig", kit::field("rev_per_ml", &StepperRecord::rev_per_ml),
                       kit::field("steps_per_rev", &StepperRecord::steps_per_rev));
  }
};

// Even with a single case the type tag is written and required, so this level adds its own
// type/config pair inside the outer one.
struct PhVendor : kit::Enum<kit::Case<"Kestrane", ConfigT<std::vector<EmptyRecord>>>> {
  using Enum::Enum;
  static constexpr std::string_view tagged_name = "Config";
};
// The order of the cases is part of the format: the reader also takes a position as the type, so 0
// means Sim and 1 means Kestrane. Error texts list the names in this order too.
struct PhConfig : kit::Enum<kit::Case<"Sim">, kit::Case<"Kestrane", PhVendor>> {
  using Enum::Enum;
  // Used in the error for a value of the wrong shape, as in "expected adjacently tagged enum
  // Config"; the struct's own name does not appear there.
  static constexpr std::string_view tagged_name = "Config";
};

// The two cases hold different record types, so the type tag decides how the elements of data are
// read.
struct MasterFlex : kit::Enum<kit::Case<"MixedSignal", ConfigT<std::vector<StepperRecord>>>,
                              kit::Case<"Rs232", ConfigT<std::vector<EmptyRecord>>>> {
  using Enum::Enum;
  static constexpr std::string_view tagged_name = "MasterFlex";
};
struct KestranePump : kit::Enum<kit::Case<"StepperMotor", ConfigT<std::vector<StepperRecord>>>> {
  using Enum::Enum;
  static constexpr std::string_view tagged_name = "Kestrane";
};
// Three cases, so that an unknown name produces the "expected one of" wording; enums with one or
// two cases word it differently.
struct PumpConfig
    : kit::Enum<kit::Case<"Sim">, kit::Case<"MasterFlex", MasterFlex>, kit::Case<"Kestrane", KestranePump>> {
  using Enum::Enum;
  static constexpr std::string_view tagged_name = "Config";
};

}  // namespace test_config

// A specialization of kit::Codec has to be declared in a namespace that encloses kit, which is why
// test_config is closed before this point and reopened by a using directive below.
template <>
struct kit::Codec<test_config::PhVendor> : common::device::TaggedCodec<test_config::PhVendor> {};
template <>
struct kit::Codec<test_config::PhConfig> : common::device::TaggedCodec<test_config::PhConfig> {};
template <>
struct kit::Codec<test_config::MasterFlex> : common::device::TaggedCodec<test_config::MasterFlex> {};
template <>
struct kit::Codec<test_config::KestranePump> : common::device::TaggedCodec<test_config::KestranePump> {};
template <>
struct kit::Codec<test_config::PumpConfig> : common::device::TaggedCodec<test_config::PumpConfig> {};

namespace {

using namespace test_config;
using Envelope = ConfigT<std::vector<EmptyRecord>>;

struct Case {
  const char* json;
  const char* error;  // nullptr: reads
};

TEST(ConfigT, Reader) {
  // Keys may come in either order and unknown ones are skipped, but a repeated protocol is refused
  // even when both values agree. An empty object reports protocol, the first field, as missing.
  // Protocol 256 fails as a u8, while 1 passes that step and is then refused as a protocol.
  const Case cases[] = {
      {R"({"protocol":0,"data":[]})", nullptr},
      {R"({"data":[],"protocol":0})", nullptr},
      {R"({"protocol":0,"data":[],"note":5})", nullptr},
      {R"([0,[]])", nullptr},
      {R"({"data":[]})", "missing field `protocol`"},
      {R"({})", "missing field `protocol`"},
      {R"({"protocol":0})", "missing field `data`"},
      {R"({"protocol":1,"data":[]})", "invalid value: 1, expected 0"},
      {R"({"protocol":256,"data":[]})", "invalid value: integer `256`, expected u8"},
      {R"({"protocol":"V1","data":[]})", "invalid type: string \"V1\", expected u8"},
      {R"({"protocol":0,"protocol":0,"data":[]})", "duplicate field `protocol`"},
      {R"([0])", "invalid length 1, expected struct ConfigT with 2 elements"},
      {R"([])", "invalid length 0, expected struct ConfigT with 2 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct ConfigT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto e = kit::from_json<Envelope>(c.json);
    if (c.error == nullptr) {
      ASSERT_TRUE(e.has_value()) << e.error().message;
      EXPECT_EQ(e->protocol, common::device::KestraneProtocol::V1);
      // Holds because each accepted row has an empty data array; a row with records in it would
      // need a different check.
      EXPECT_TRUE(e->data.empty());
    } else {
      ASSERT_FALSE(e.has_value());
      EXPECT_EQ(e.error().text(), c.error);
    }
  }
}

TEST(ConfigT, WriterPutsProtocolFirstAsZero) {
  ConfigT<std::vector<StepperRecord>> e;
  // The protocol is left at its default, which must be V1 for the output to start with 0. As a
  // float, 0.1f is not exactly 0.1, so the writer must use the short float form and not the longer
  // digits of the value widened to double.
  e.data = {{1.5f, 200}, {0.1f, 400}};
  EXPECT_EQ(kit::to_json(e),
            R"({"protocol":0,"data":[{"rev_per_ml":1.5,"steps_per_rev":200},{"rev_per_ml":0.1,"steps_per_rev":400}]})");
  EXPECT_EQ(kit::debug(e),
            "ConfigT { protocol: V1, data: [StepperMotorConfig { rev_per_ml: 1.5, steps_per_rev: 200 }, "
            "StepperMotorConfig { rev_per_ml: 0.1, steps_per_rev: 400 }] }");
}

// Both levels use the tag Kestrane, but the outer one holds a PhVendor and the inner one the
// envelope. Three empty objects must come back as three records. The text comparison works because
// the input is already in the writer's form: type before config and no spaces.
TEST(TaggedConfig, PhProbeRoundTrip) {
  const char* json = R"({"type":"Kestrane","config":{"type":"Kestrane","config":{"protocol":0,"data":[{},{},{}]}}})";
  auto c = kit::from_json<PhConfig>(json);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  const auto* vendor = c->get_if<kit::Case<"Kestrane", PhVendor>>();
  ASSERT_NE(vendor, nullptr);
  const auto& envelope = vendor->value.get_if<kit::Case<"Kestrane", Envelope>>()->value;
  EXPECT_EQ(envelope.data.size(), 3u);
  EXPECT_EQ(kit::to_json(*c), json);
}

TEST(TaggedConfig, StepperPumpExampleAndSim) {
  // Whole floats are spelled 2.0 and 3.0 because the writer keeps the decimal part; with 2 and 3
  // the comparison with the output would fail.
  const char* json =
      R"({"type":"Kestrane","config":{"type":"StepperMotor","config":{"protocol":0,"data":[{"rev_per_ml":2.0,"steps_per_rev":200},{"rev_per_ml":3.0,"steps_per_rev":400}]}}})";
  auto c = kit::from_json<PumpConfig>(json);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(kit::to_json(*c), json);
  EXPECT_EQ(kit::debug(*c),
            "Kestrane(StepperMotor(ConfigT { protocol: V1, data: [StepperMotorConfig { rev_per_ml: 2.0, "
            "steps_per_rev: 200 }, StepperMotorConfig { rev_per_ml: 3.0, steps_per_rev: 400 }] }))");

  auto sim = kit::from_json<PumpConfig>(R"({"type":"Sim"})");
  ASSERT_TRUE(sim.has_value());
  EXPECT_TRUE(sim->is<kit::Case<"Sim">>());
  // A case without payload is written without a config key, although the reader also accepts null
  // there.
  EXPECT_EQ(kit::to_json(*sim), R"({"type":"Sim"})");
  EXPECT_EQ(kit::debug(*sim), "Sim");
}

TEST(TaggedConfig, ReaderForms) {
  // The config may come before the type that decides how it is read. Sim takes a missing or null
  // config but not 5, while Kestrane must have one. The array form needs both elements even for
  // Sim, so ["Sim",null] reads and ["Sim"] fails with length 1. Names are case-sensitive. As a
  // position, 5 is outside 0 <= i < 2, whereas -1 and 1.0 are refused as the wrong type.
  const Case cases[] = {
      {R"({"type":"Sim"})", nullptr},
      {R"({"type":"Sim","config":null})", nullptr},
      {R"({"type":"Sim","other":1})", nullptr},
      {R"({"config":{"type":"Kestrane","config":{"protocol":0,"data":[]}},"type":"Kestrane"})", nullptr},
      {R"(["Sim",null])", nullptr},
      {R"(["Kestrane",["Kestrane",[0,[{}]]]])", nullptr},
      {R"({"type":"sim"})", "unknown variant `sim`, expected `Sim` or `Kestrane`"},
      {R"({"config":{}})", "missing field `type`"},
      {R"({})", "missing field `type`"},
      {R"({"type":"Kestrane"})", "missing field `config`"},
      {R"({"type":"Sim","type":"Sim"})", "duplicate field `type`"},
      {R"({"type":"Kestrane","config":{"type":"Ohaus","config":{}}})", "unknown variant `Ohaus`, expected `Kestrane`"},
      {R"({"type":"Kestrane","config":{"type":"Kestrane","config":{"protocol":1,"data":[]}}})",
       "invalid value: 1, expected 0"},
      {R"({"type":"Kestrane","config":{"type":"Kestrane","config":{"data":[]}}})", "missing field `protocol`"},
      {R"({"type":"Sim","config":5})", "invalid type: integer `5`, expected unit"},
      {R"({"type":0})", nullptr},  // a variant may be named by its position
      {R"({"type":1,"config":{"type":0,"config":{"protocol":0,"data":[]}}})", nullptr},
      {R"({"type":5})", "invalid value: integer `5`, expected variant index 0 <= i < 2"},
      {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
      {R"(["Sim"])", "invalid length 1, expected adjacently tagged enum Config"},
      {R"([])", "invalid length 0, expected adjacently tagged enum Config"},
      {R"("Sim")", "invalid type: string \"Sim\", expected adjacently tagged enum Config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = kit::from_json<PhConfig>(c.json);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(TaggedConfig, UnknownVariantListsEveryName) {
  auto r = kit::from_json<PumpConfig>(R"({"type":"Ohaus"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "unknown variant `Ohaus`, expected one of `Sim`, `MasterFlex`, `Kestrane`");
  // The outer tag is valid here, so the error comes from the inner enum and lists that enum's
  // names. The unknown type is reported, not the null config beside it.
  auto inner = kit::from_json<PumpConfig>(R"({"type":"MasterFlex","config":{"type":"Rs485","config":null}})");
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error().text(), "unknown variant `Rs485`, expected `MixedSignal` or `Rs232`");
}

}  // namespace
