/*
 * Checks the layer below the devices: bringing the board up, switching serial line modes through
 * the I2C expander, and reopening serial ports. Most tests run on fake ports that log calls as
 * text and can fail the nth one, so they compare the exact order of calls as well as the
 * expander's final registers. The expander keeps its state after bring-up, and later expectations
 * start from the levels left there. One test uses a pseudo-terminal instead, because raw mode and
 * reads that return at once depend on a real tty driver.
 */
#include <gtest/gtest.h>

#include <pty.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kit/serde.hpp"
#include "rpi_hal/pal/bring_up.hpp"
#include "rpi_hal/pal/fake_ports.hpp"
#include "rpi_hal/pal/linux_ports.hpp"
#include "rpi_hal/periphs/mcp23017.hpp"
#include "rpi_hal/periphs/uart_mode.hpp"

namespace rpi_hal {
namespace {

using namespace interface::options::uart;
using pal::FakePortOpener;

// The complete log of a successful bring-up, 55 calls in order. Other tests use positions in this
// list as failure points, so adding or moving an entry shifts their numbers too.
std::vector<std::string> expected_bring_up() {
  // A set direction bit means input, so both ports start as ff and outputs are cleared one at a
  // time: ff, ef, e7 for channel 0. Making bit 5 an input rewrites e7, as that bit is still set.
  // Levels are changed by reading the latch (14) and writing the port (12), which keeps the other
  // outputs: 20 for uart2 becomes 28 once uart3 sets bit 3.
  return {
      "gpio open", "gpio 18 low", "gpio 16 low", "gpio 10 low", "pause 100000us", "gpio 18 high", "gpio 16 high",
      "gpio 10 high",
      "uart open /dev/ttyAMA1 9600 none 8 1", "uart open /dev/ttyAMA2 9600 none 8 1",
      "uart open /dev/ttyAMA3 9600 none 8 1", "uart open /dev/ttyAMA4 9600 none 8 1",
      "spi open 6.0 1000000Hz mode 1", "spi open 6.1 1000000Hz mode 0", "spi open 6.2 1000000Hz mode 1",
      "spi open 6.3 1000000Hz mode 0", "spi open 6.4 1000000Hz mode 1", "spi open 6.5 1000000Hz mode 0",
      "i2c open 6",
      "i2c 0x20 write 00 ff", "i2c 0x20 write 01 ff",
      // analogue channel 0 on port B: direction (4) and run (3) outputs, running (5) input
      "i2c 0x20 write 01 read 1", "i2c 0x20 write 01 ef", "i2c 0x20 write 01 read 1", "i2c 0x20 write 01 e7",
      "i2c 0x20 write 01 read 1", "i2c 0x20 write 01 e7",
      // channel 1 on port B: 1, 0 outputs, 2 input
      "i2c 0x20 write 01 read 1", "i2c 0x20 write 01 e5", "i2c 0x20 write 01 read 1", "i2c 0x20 write 01 e4",
      "i2c 0x20 write 01 read 1", "i2c 0x20 write 01 e4",
      // channel 2 on port A: 1, 0 outputs, 2 input
      "i2c 0x20 write 00 read 1", "i2c 0x20 write 00 fd", "i2c 0x20 write 00 read 1", "i2c 0x20 write 00 fc",
      "i2c 0x20 write 00 read 1", "i2c 0x20 write 00 fc",
      // uart2: GPA5 output high, GPA6 output low
      "i2c 0x20 write 00 read 1", "i2c 0x20 write 00 dc", "i2c 0x20 write 14 read 1", "i2c 0x20 write 12 20",
      "i2c 0x20 write 00 read 1", "i2c 0x20 write 00 9c", "i2c 0x20 write 14 read 1", "i2c 0x20 write 12 20",
      // uart3: GPA3 output high, GPA4 output low
      "i2c 0x20 write 00 read 1", "i2c 0x20 write 00 94", "i2c 0x20 write 14 read 1", "i2c 0x20 write 12 28",
      "i2c 0x20 write 00 read 1", "i2c 0x20 write 00 84", "i2c 0x20 write 14 read 1", "i2c 0x20 write 12 28",
  };
}

TEST(BringUp, ExactSequenceAndExpanderState) {
  FakePortOpener ports;
  periphs::mio::MioPeriphs mio;
  auto pal = pal::bring_up(ports, mio);
  ASSERT_TRUE(pal.has_value()) << pal.error().to_string();
  const auto want = expected_bring_up();
  // Stops the test on a length mismatch, so the loop below cannot index past the end of the log.
  ASSERT_EQ(ports.log().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(ports.log()[i], want[i]) << "call " << i + 1;
  auto& x = ports.expander();
  // 0x84 leaves bits 7 and 2 as inputs, bit 2 being channel 2's running line. 0xE4 on port B
  // leaves bits 7, 6, 5 and 2, where 5 and 2 are the running lines of channels 0 and 1.
  EXPECT_EQ(x.reg(0x00), 0x84) << "IODIRA: uart2/uart3 pins and channel 2's outputs";
  EXPECT_EQ(x.reg(0x01), 0xE4) << "IODIRB";
  EXPECT_EQ(x.reg(0x14), 0x28) << "OLATA: both switchable UARTs in RS-485 without termination";
  EXPECT_EQ(x.reg(0x15), 0x00) << "OLATB";
  for (auto& ch : mio.channels) {
    EXPECT_EQ(ch.mcp3201().averaging, 10);
    EXPECT_EQ(ch.mcp3201().interval, std::chrono::nanoseconds(1000));
  }
}

// The numbers are one-based positions in the expected log: 3 is the second GPIO write, 10 the
// second UART, 15 the third SPI device, 19 the opening of the I2C bus. 30 falls on a register read
// in the middle of a read-modify-write, and the last case on the very last call.
TEST(BringUp, EveryFailureStopsAtItsStepWithItsKind) {
  struct Case {
    std::size_t fail_at;
    std::string text;
  };
  const Case cases[] = {
      {1, "Pi peripheral: Gpio error: injected failure"},
      {3, "Pi peripheral: Gpio error: injected failure"},
      {10, "Pi peripheral: Uart error: injected failure"},
      {15, "Pi peripheral: Spi error: injected failure"},
      {19, "Pi peripheral: I2c error: injected failure"},
      {21, "Pi peripheral: I2c error: injected failure"},
      {30, "Pi peripheral: I2c error: injected failure"},
      {expected_bring_up().size(), "Pi peripheral: I2c error: injected failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail_at);
    FakePortOpener ports;
    ports.fail_at(c.fail_at);
    periphs::mio::MioPeriphs mio;
    auto pal = pal::bring_up(ports, mio);
    ASSERT_FALSE(pal.has_value());
    EXPECT_EQ(pal.error().to_string(), c.text);
    // The failing call is logged as well, so the log length equals its position.
    EXPECT_EQ(ports.log().size(), c.fail_at) << "nothing after the failed call";
  }
  // Call 9 opens ttyAMA1 and call 10 fails on ttyAMA2, which leaves one open port to be released
  // on the way out.
  FakePortOpener ports;
  ports.fail_at(10);
  periphs::mio::MioPeriphs mio;
  ASSERT_FALSE(pal::bring_up(ports, mio));
  EXPECT_FALSE(ports.uart("/dev/ttyAMA1")->open) << "ports opened before the failure are closed again";
}

// A board that is already up, with an empty log. The pal is declared last so that it is destroyed
// before the fakes it was built from.
struct Brought {
  FakePortOpener ports;
  periphs::mio::MioPeriphs mio;
  std::optional<pal::Pal> pal;
  Brought() {
    pal.emplace(*pal::bring_up(ports, mio));
    ports.clear_log();
  }
};

UartMode rs232(std::optional<Rs232Mode> m) { return kit::Case<"Rs232", Rs232Config>{Rs232Config{m}}; }
// An empty termination is passed on as it is, so the driver has to choose; the table below expects
// the same level as for false.
UartMode rs485(std::optional<bool> termination) {
  return kit::Case<"Rs485", Rs485Config>{Rs485Config{termination, std::nullopt}};
}

// uart2 owns GPA5 and GPA6, uart3 owns GPA3 and GPA4. The lower pin of a pair is high for RS-485
// and low for RS-232; the upper one selects fast in RS-232 and termination in RS-485. Bring-up
// leaves high, low, high, low on GPA3 to GPA6, so each row also shows that the other port's pair
// keeps its levels.
TEST(LineModes, PinsPerSlot) {
  struct Case {
    const char* name;
    UartIndex uart;
    UartMode mode;
    std::string error;
    // expected GPA3..GPA6 levels after the change
    std::array<bool, 4> gpa3_6;
    // False for the ports without switchable pins: RS-232 is accepted there with nothing to do,
    // and RS-485 is refused before any I2C traffic.
    bool touches_expander;
  };
  const Case cases[] = {
      {"rs232 fast on uart2", UartIndex::Two, rs232(Rs232Mode::Fast), "", {true, false, false, true}, true},
      {"rs232 slow on uart2", UartIndex::Two, rs232(Rs232Mode::Slow), "", {true, false, false, false}, true},
      {"rs232 without mode on uart3", UartIndex::Three, rs232(std::nullopt), "", {false, false, true, false}, true},
      {"rs485 terminated on uart3", UartIndex::Three, rs485(true), "", {true, true, true, false}, true},
      {"rs485 without termination on uart2", UartIndex::Two, rs485(std::nullopt), "", {true, false, true, false}, true},
      {"rs232 on uart5", UartIndex::Five, rs232(Rs232Mode::Fast), "", {true, false, true, false}, false},
      {"rs485 on uart4", UartIndex::Four, rs485(true), "Custom: Four is not RS485 capable.", {true, false, true, false}, false},
      {"rs485 on uart5", UartIndex::Five, rs485(false), "Custom: Five is not RS485 capable.", {true, false, true, false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Brought b;
    auto r = periphs::uart::UartPeriphs::modify_mcp23017(*b.pal, c.uart, c.mode);
    if (c.error.empty()) ASSERT_TRUE(r.has_value()) << r.error().to_string();
    else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), c.error);
    }
    // The array starts at GPA3, so pin 3 is element 0 and pin 6 is element 3.
    for (std::uint8_t pin = 3; pin <= 6; ++pin) EXPECT_EQ(b.ports.expander().output(pin), c.gpa3_6[pin - 3]) << "GPA" << int(pin);
    EXPECT_EQ(!b.ports.log().empty(), c.touches_expander);
  }
}

// Pin 9 is bit 1 of port B, so the write reads latch 15, sets 0x02 and stores the result through
// 13. Port A still shows the 0x28 from bring-up.
TEST(Expander, DigitalWriteTouchesOnlyItsPortAndBit) {
  Brought b;
  ASSERT_TRUE(periphs::mcp23017::MCP23017::digital_write(b.pal->i2c(), 0x20, 9, true));
  EXPECT_EQ(b.ports.log(), (std::vector<std::string>{"i2c 0x20 write 15 read 1", "i2c 0x20 write 13 02"}));
  EXPECT_EQ(b.ports.expander().reg(0x15), 0x02);
  EXPECT_EQ(b.ports.expander().reg(0x14), 0x28) << "port A untouched";
}

// The port number is one above the device number: Four opens ttyAMA3 and Three opens ttyAMA2.
// Absent options fall back to 115200 none 8 1 and not to the 9600 baud used at bring-up.
TEST(Uarts, ReopenWithOptions) {
  struct Case {
    const char* name;
    UartOpenOptions options;
    std::string open;
  };
  const Case cases[] = {
      {"only baud 9600", {9600, {}, {}, {}, {}}, "uart open /dev/ttyAMA3 9600 none 8 1"},
      {"every field absent", {}, "uart open /dev/ttyAMA3 115200 none 8 1"},
      {"all given", {19200, Parity::Odd, 7, 2, {}}, "uart open /dev/ttyAMA3 19200 odd 7 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Brought b;
    ASSERT_TRUE(b.pal->modify_uart(UartIndex::Four, c.options));
    EXPECT_EQ(b.ports.log(), std::vector<std::string>{c.open});
  }
  Brought b;
  // Fetched before the failed reopen, so the checks below look at the original port object and not
  // at a replacement.
  auto* old = b.ports.uart("/dev/ttyAMA2");
  // The next call is the open itself. The new port must be opened before the old one is given up,
  // or this failure would leave the slot without a port.
  b.ports.fail_at(1);
  auto r = b.pal->modify_uart(UartIndex::Three, UartOpenOptions{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(old->open) << "a failed reopen keeps the old port";
  const std::array<std::uint8_t, 1> x{'x'};
  // Writing through the pal shows that the slot still leads to the old port, not merely that the
  // port stayed open.
  ASSERT_TRUE(b.pal->uart(UartIndex::Three).write(x));
  EXPECT_EQ(old->tx, std::vector<std::uint8_t>{'x'});
}

TEST(Uarts, TermiosOnAPseudoTerminal) {
  int master = -1;
  int slave = -1;
  char name[128] = {};
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  auto port = pal::open_termios_uart(name, pal::UartLine{9600, Parity::Even, 7, 2});
  ASSERT_TRUE(port.has_value()) << port.error().to_string();
  std::array<std::uint8_t, 16> buf{};
  auto n = (*port)->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u) << "a read with nothing received returns at once";
  // A terminal's usual output processing would turn the newline into a carriage return and
  // newline, and the three bytes would no longer match.
  ASSERT_TRUE((*port)->write(std::array<std::uint8_t, 3>{'T', '\n', '\r'}));
  char got[3] = {};
  ASSERT_EQ(::read(master, got, 3), 3);
  EXPECT_EQ(std::string(got, 3), "T\n\r") << "raw mode: no translation";
  // Checks the other direction, where default input processing would turn the carriage return into
  // a newline and hold the data back until a line is complete.
  ASSERT_EQ(::write(master, "1.0 g\r\n", 7), 7);
  // The bytes reach the slave side asynchronously; poll with a deadline.
  std::size_t total = 0;
  // Up to 2000 rounds of 1 ms, about two seconds. Each read appends behind the bytes already
  // received, since the line may arrive in pieces.
  for (int i = 0; i < 2000 && total < 7; ++i) {
    auto r = (*port)->read(std::span(buf).subspan(total));
    ASSERT_TRUE(r);
    total += *r;
    if (total < 7) ::usleep(1000);
  }
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + total), "1.0 g\r\n");
  // 12345 is not one of the standard termios speeds, so opening has to fail and not settle for a
  // nearby rate.
  auto bad = pal::open_termios_uart(name, pal::UartLine{12345, Parity::None, 8, 1});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("Uart error: "));
  ::close(slave);
  ::close(master);
  auto missing = pal::open_termios_uart("/nonexistent/tty", pal::UartLine{});
  ASSERT_FALSE(missing);
}

}  // namespace
}  // namespace rpi_hal
