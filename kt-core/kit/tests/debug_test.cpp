#include <gtest/gtest.h>

#include "kit/serde.hpp"
#include "test_types.hpp"

namespace kit_test {
namespace {

struct Inner {
  std::string text;
  static constexpr auto kit_record() { return kit::record("Inner", kit::field("text", &Inner::text)); }
};

struct CustomError {
  std::string message;
  static constexpr auto kit_record() {
    return kit::record("CustomError", kit::field("message", &CustomError::message));
  }
};

struct DeviceError : kit::Enum<kit::Case<"AdditionError">, kit::Case<"InvalidIndex", std::size_t>> {
  using Enum::Enum;
  std::string to_string() const {
    if (auto c = get_if<kit::Case<"InvalidIndex", std::size_t>>()) return "Invalid Index: " + std::to_string(c->value);
    return "Addition Error";
  }
};

struct Umbrella : kit::Enum<kit::Case<"Device", DeviceError>, kit::Case<"Custom", CustomError>,
                            kit::Case<"Protocol">> {
  using Enum::Enum;
};

TEST(Debug, RustForms) {
  EXPECT_EQ(kit::debug(Inner{"a\"b\\c\n\t\x01"}), R"(Inner { text: "a\"b\\c\n\t\u{1}" })");
  EXPECT_EQ(kit::debug(Server{"127.0.0.1", 80}), R"(ServerSettings { ip: "127.0.0.1", port: 80 })");
  EXPECT_EQ(kit::debug(std::optional<int>{}), "None");
  EXPECT_EQ(kit::debug(std::optional<float>{1.0f}), "Some(1.0)");
  EXPECT_EQ(kit::debug(std::vector<std::uint8_t>{1, 2}), "[1, 2]");
  EXPECT_EQ(kit::debug(Mode::Sim), "Sim");
  EXPECT_EQ(kit::debug(Interface::Can), "Can");
  EXPECT_EQ(kit::debug(*kit::parse_json(R"({"a":[1,"x",null,true]})")),
            R"(Object {"a": Array [Number(1), String("x"), Null, Bool(true)]})");
}

TEST(Debug, ErrorEnumsAndUpwardConversion) {
  Umbrella e = DeviceError{kit::Case<"InvalidIndex", std::size_t>{3}};
  EXPECT_EQ(kit::debug(e), "Device(InvalidIndex(3))");
  EXPECT_EQ(e.name(), "Device");
  EXPECT_EQ(kit::debug(Umbrella{kit::Case<"Protocol">{}}), "Protocol");
  Umbrella c = CustomError{"boom"};
  EXPECT_EQ(kit::debug(c), R"(Custom(CustomError { message: "boom" }))");
  const DeviceError index_error = kit::Case<"InvalidIndex", std::size_t>{3};
  EXPECT_EQ(index_error.to_string(), "Invalid Index: 3");
  EXPECT_TRUE((e.is<kit::Case<"Device", DeviceError>>()));
}

}  // namespace
}  // namespace kit_test
