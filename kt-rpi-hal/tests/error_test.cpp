/*
 * Checks both text forms of the error type, the display text and the debug text, for plain,
 * channel, device, protocol and port errors. The table builds each error in the way callers do,
 * including by conversion from nested error types, and compares the full strings.
 */
#include "rpi_hal/error.hpp"

#include <gtest/gtest.h>

#include "kit/serde.hpp"

namespace rpi_hal::error {
namespace {

TEST(RpiHalError, DisplayAndDebugTexts) {
  struct Case {
    Error error;
    std::string display;
    std::string debug;
  };
  // The forms differ in more than punctuation: a port error displays as "Pi peripheral: ..." but
  // debugs as "Peripheral(...)". An empty name keeps the separator and gives "InvalidPeriph: "
  // with a trailing space. Cases without a payload print the bare name in both forms.
  const Case cases[] = {
      {invalid_periph("uart1"), "InvalidPeriph: uart1", "InvalidPeriph(\"uart1\")"},
      {invalid_periph(""), "InvalidPeriph: ", "InvalidPeriph(\"\")"},
      {custom("Four is not RS485 capable."), "Custom: Four is not RS485 capable.",
       "Custom(\"Four is not RS485 capable.\")"},
      {kit::Case<"NoneType">{}, "NoneType", "NoneType"},
      {kit::Case<"Mcp3201", Channel>{2}, "Mcp3201: 2", "Mcp3201(2)"},
      {kit::Case<"Mcp492x", Channel>{1}, "Mcp492x: 1", "Mcp492x(1)"},
      {UartDeviceError{kit::Case<"InvalidType", std::string>{"x"}}, "UartDevice: InvalidType(\"x\")",
       "UartDevice(InvalidType(\"x\"))"},
      {kt_protocol::Error::buffer_full(), "ProtocolError: BufferFull", "ProtocolError(BufferFull)"},
      {kt_protocol::Error::parsing(kt_protocol::ParsingError::BadChecksum), "ProtocolError: Parsing(BadChecksum)",
       "ProtocolError(Parsing(BadChecksum))"},
      {pal::error::Error{kit::Case<"Uart", std::string>{"no such device"}},
       "Pi peripheral: Uart error: no such device", "Peripheral(Uart(\"no such device\"))"},
      {pal::error::Error{kit::Case<"MCP23017">{}}, "Pi peripheral: MCP23017", "Peripheral(MCP23017)"},
  };
  for (const auto& c : cases) {
    // The display text labels the row, so a failure shows which error was formatted wrongly.
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(kit::debug(c.error), c.debug);
  }
}

}  // namespace
}  // namespace rpi_hal::error
