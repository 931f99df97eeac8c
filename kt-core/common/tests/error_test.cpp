#include "common/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <expected>

namespace common {
namespace {

using Umbrella = common::error::Error;
using DeviceError = common::device::error::Error;

TEST(CommonError, DisplayTexts) {
  struct Case {
    Umbrella error;
    const char* text;
  };
  const Case cases[] = {
      {DeviceError::invalid_index(3), "Invalid Index: 3"},
      {DeviceError::invalid_virtual_device_id(9), "Invalid Virtual Device Id"},
      {DeviceError::addition_error(), "Addition Error"},
      {DeviceError::invalid_type(), "Invalid Type"},
      {DeviceError::invalid_config(), "Invalid Config"},
      {interface::error::Error{kit::Case<"ProtocolError", kt_protocol::Error>{kt_protocol::Error::buffer_full()}},
       "ProtocolError"},
      {interface::error::Error::virtual_device_error(), "VirtualDeviceError"},
      {Umbrella::protocol(kt_protocol::Error::parsing(kt_protocol::ParsingError::BadChecksum)), "Protocol"},
      {Umbrella::protocol_device(kt_protocol::device::pump::Error{kit::Case<"InvalidMode", std::uint8_t>{7}}),
       "ProtocolDevice"},
      {Umbrella::recipe(error::RecipeErrorCode::QueuingError, "busy"), "Recipe Error: QueuingError - busy"},
      {Umbrella::custom("boom"), "Error: boom"},
      {user::error::Error{}, "InvalidUserId"},
      {mode::error::Error{}, "InvalidMode"},
      {update::AppUpdateError::ArchiveNotFound, "ArchiveNotFound"},
      {action::error::Error::invalid_action("say \"hi\"\n"), "Invalid Action: \"say \\\"hi\\\"\\n\""},
      {action::error::Error{kit::Case<"Valve", action::error::ValveKind>{action::error::ValveKind::Pinch}}, "Pinch"},
      {kit::Error("missing field `x`"), "missing field `x`"},
      {io::Error::os(ENOENT), "No such file or directory (os error 2)"},
      {error::TomlSerError{"unsupported None value"}, "unsupported None value"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text) << kit::debug(c.error);
}

TEST(CommonError, DebugForms) {
  EXPECT_EQ(kit::debug(Umbrella{DeviceError::invalid_index(3)}), "Device(InvalidIndex(3))");
  EXPECT_EQ(kit::debug(Umbrella::recipe(error::RecipeErrorCode::Generic, "m")),
            R"(RecipeError(RecipeError { code: Generic, message: "m" }))");
  EXPECT_EQ(kit::debug(Umbrella::custom("m")), R"(Custom(CustomError { message: "m" }))");
  EXPECT_EQ(kit::debug(Umbrella::protocol_device(
                kt_protocol::device::pump::Error{kit::Case<"InvalidRateUnits", std::uint8_t>{5}})),
            "ProtocolDevice(Pump(InvalidRateUnits(5)))");
  EXPECT_EQ(kit::debug(Umbrella{user::error::Error{}}), "UserId(InvalidUserId)");
  EXPECT_EQ(kit::debug(Umbrella{io::Error::custom(io::ErrorKind::NotFound, "path not found")}),
            R"(StdIo(Custom { kind: NotFound, error: "path not found" }))");
  EXPECT_EQ(io::Error::os(EACCES).debug(), R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })");
  EXPECT_EQ(io::Error::os(ENOTDIR).debug(), R"(Os { code: 20, kind: NotADirectory, message: "Not a directory" })");
  EXPECT_EQ(io::Error::os(ENOSPC).kind(), io::ErrorKind::StorageFull);
}

std::expected<int, DeviceError> lower() { return std::unexpected(DeviceError::invalid_type()); }

std::expected<int, Umbrella> upper() {
  auto v = lower();
  if (!v) return std::unexpected(v.error());  // one step upward
  return *v;
}

TEST(CommonError, ConvertsUpwardInOneStep) {
  auto r = upper();
  ASSERT_FALSE(r);
  EXPECT_TRUE((r.error().is<kit::Case<"Device", DeviceError>>()));
  EXPECT_EQ(r.error().to_string(), "Invalid Type");
}

}  // namespace
}  // namespace common
