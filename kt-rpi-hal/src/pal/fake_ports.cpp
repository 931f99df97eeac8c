/*
 * Replaces the hardware ports with in-memory ones that share the opener's State. Calls other than
 * UART reads are logged there as text, and one of them can be made to fail by its position in the
 * log. Expander writes land in a register model, UART bytes in a buffer for each opened port, and
 * SPI answers come from preset replies. A caller sets replies, inputs or a failure first, runs the
 * code under test, then looks at the log and the models.
 */
#include "rpi_hal/pal/fake_ports.hpp"

#include <fmt/format.h>

#include "kit/serde.hpp"

namespace rpi_hal::pal {

struct FakePortOpener::State {
  std::vector<std::string> log;
  // Counts log lines from 1, and 0 turns failures off: with 3, the third logged call fails.
  std::size_t fail_at = 0;
  Mcp23017Model expander;
  std::vector<std::shared_ptr<FakeUart>> uarts;
  std::map<std::uint8_t, std::vector<std::uint8_t>> spi_replies;

  // Logs a call; true when this call is the one told to fail.
  bool record(std::string line) {
    log.push_back(std::move(line));
    // The line is already in the log when this is tested, so the failing call shows up there too.
    // Clearing the log restarts the count.
    return fail_at != 0 && log.size() == fail_at;
  }
};

namespace {

// Bytes 0x0A and 0xFF give "0a ff"; an empty span gives an empty string.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) out += fmt::format("{}{:02x}", i ? " " : "", bytes[i]);
  return out;
}

template <kit::CaseName Kind>
error::Error injected() {
  return kit::Case<Kind, std::string>{"injected failure"};
}

using State = FakePortOpener::State;

class FakeGpio final : public GpioPort {
 public:
  explicit FakeGpio(std::shared_ptr<State> s) : s_(std::move(s)) {}
  PortResult<> write_output(std::uint8_t pin, bool level) override {
    if (s_->record(fmt::format("gpio {} {}", pin, level ? "high" : "low"))) return std::unexpected(injected<"Gpio">());
    return {};
  }

 private:
  std::shared_ptr<State> s_;
};

class FakeSpi final : public SpiPort {
 public:
  FakeSpi(std::shared_ptr<State> s, std::uint8_t bus, std::uint8_t cs) : s_(std::move(s)), bus_(bus), cs_(cs) {}
  PortResult<> transfer(std::span<const std::uint8_t> tx, std::span<std::uint8_t> rx) override {
    if (s_->record(fmt::format("spi {}.{} transfer {}", bus_, cs_, hex(tx)))) return std::unexpected(injected<"Spi">());
    // Replies are looked up by chip select alone, so two buses with the same chip select share
    // one. A short or unset reply is filled up with zeros: two reply bytes read into four leave
    // the last two at 0.
    const auto& reply = s_->spi_replies[cs_];
    for (std::size_t i = 0; i < rx.size(); ++i) rx[i] = i < reply.size() ? reply[i] : 0;
    return {};
  }

 private:
  std::shared_ptr<State> s_;
  std::uint8_t bus_;
  std::uint8_t cs_;
};

class FakeI2c final : public I2cPort {
 public:
  explicit FakeI2c(std::shared_ptr<State> s) : s_(std::move(s)) {}
  PortResult<> write(std::uint8_t address, std::span<const std::uint8_t> bytes) override {
    if (s_->record(fmt::format("i2c 0x{:02x} write {}", address, hex(bytes)))) return std::unexpected(injected<"I2c">());
    // Other addresses fail as an absent chip would, though the attempt has been logged by then.
    if (address != FakePortOpener::kExpanderAddress) return std::unexpected(nack());
    s_->expander.write(bytes);
    return {};
  }
  PortResult<> write_read(std::uint8_t address, std::span<const std::uint8_t> bytes,
                          std::span<std::uint8_t> into) override {
    if (s_->record(fmt::format("i2c 0x{:02x} write {} read {}", address, hex(bytes), into.size())))
      return std::unexpected(injected<"I2c">());
    if (address != FakePortOpener::kExpanderAddress) return std::unexpected(nack());
    // With a single byte this stores nothing and just moves the model's register pointer, from
    // which the read then starts.
    s_->expander.write(bytes);
    s_->expander.read(into);
    return {};
  }

 private:
  static error::Error nack() { return kit::Case<"I2c", std::string>{"no device answers"}; }
  std::shared_ptr<State> s_;
};

class FakeUartPort final : public UartPort {
 public:
  FakeUartPort(std::shared_ptr<State> s, std::shared_ptr<FakeUart> u) : s_(std::move(s)), u_(std::move(u)) {}
  // State also holds the FakeUart, so its buffers can still be inspected after the port is closed.
  ~FakeUartPort() override { u_->open = false; }
  // Not logged, so polling neither fills the log nor shifts the position at which a failure is
  // due. An empty rx gives 0 bytes, not an error.
  PortResult<std::size_t> read(std::span<std::uint8_t> into) override {
    std::size_t n = 0;
    while (n < into.size() && !u_->rx.empty()) {
      into[n++] = u_->rx.front();
      u_->rx.pop_front();
    }
    return n;
  }
  PortResult<> write(std::span<const std::uint8_t> bytes) override {
    // An injected failure returns before tx grows, so tx holds just the bytes of successful
    // writes.
    if (s_->record(fmt::format("uart {} write {}", u_->path, hex(bytes)))) return std::unexpected(injected<"Uart">());
    u_->tx.insert(u_->tx.end(), bytes.begin(), bytes.end());
    return {};
  }

 private:
  std::shared_ptr<State> s_;
  std::shared_ptr<FakeUart> u_;
};

}  // namespace

Mcp23017Model::Mcp23017Model() {
  // Both direction registers start as all inputs, as on the chip after reset.
  regs_[0x00] = 0xFF;
  regs_[0x01] = 0xFF;
}

std::uint8_t Mcp23017Model::value_of(std::uint8_t address) const {
  if (address == 0x12 || address == 0x13) {
    const std::uint8_t port = address - 0x12;
    const std::uint8_t dir = regs_[port];
    const auto in = static_cast<std::uint8_t>(inputs_ >> (8 * port));
    // Input pins show the outside level and output pins show the latch. With dir 0xF0, inputs 0xA5
    // and latch 0x0F, the result is 0xA0 | 0x0F = 0xAF.
    return static_cast<std::uint8_t>((in & dir) | (regs_[0x14 + port] & ~dir));
  }
  return regs_[address];
}

void Mcp23017Model::write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  // The first byte selects the register and the rest are stored from there on: {0x00, 0xFF, 0x0F}
  // puts 0xFF in register 0 and 0x0F in register 1.
  pointer_ = bytes[0] % kRegisters;
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    // The redirect works on a copy, so 0x12 is stored in 0x14 while the pointer itself steps on to
    // 0x13.
    std::uint8_t a = pointer_;
    if (a == 0x12 || a == 0x13) a += 2;  // writing GPIO writes the output latch
    regs_[a] = bytes[i];
    pointer_ = static_cast<std::uint8_t>((pointer_ + 1) % kRegisters);
  }
}

void Mcp23017Model::read(std::span<std::uint8_t> into) {
  for (auto& b : into) {
    b = value_of(pointer_);
    pointer_ = static_cast<std::uint8_t>((pointer_ + 1) % kRegisters);
  }
}

void Mcp23017Model::set_input(std::uint8_t pin, bool level) {
  // Bits 0 to 7 belong to the first port and 8 to 15 to the second, so pin 9 is 0x0200, bit 1 of
  // the second port.
  const auto bit = static_cast<std::uint16_t>(1u << pin);
  inputs_ = level ? (inputs_ | bit) : (inputs_ & ~bit);
}

// Reads the latch whatever the pin's direction is; pin 10 is bit 2 of register 0x15.
bool Mcp23017Model::output(std::uint8_t pin) const { return (regs_[0x14 + pin / 8] >> (pin % 8)) & 1; }

FakePortOpener::FakePortOpener() : state_(std::make_shared<State>()) {}

PortResult<std::unique_ptr<GpioPort>> FakePortOpener::open_gpio() {
  if (state_->record("gpio open")) return std::unexpected(injected<"Gpio">());
  return std::make_unique<FakeGpio>(state_);
}

PortResult<std::unique_ptr<UartPort>> FakePortOpener::open_uart(std::string_view path, const UartLine& line) {
  if (state_->record(fmt::format("uart open {} {} {} {} {}", path, line.baud, kit::enum_name(line.parity),
                                 line.data_bits, line.stop_bits)))
    return std::unexpected(injected<"Uart">());
  // Created after the failure check, so a failed open leaves nothing for uart() to find.
  auto u = std::make_shared<FakeUart>();
  u->path = std::string(path);
  u->line = line;
  state_->uarts.push_back(u);
  return std::make_unique<FakeUartPort>(state_, std::move(u));
}

PortResult<std::unique_ptr<SpiPort>> FakePortOpener::open_spi(std::uint8_t bus, std::uint8_t chip_select,
                                                               const SpiSettings& settings) {
  if (state_->record(fmt::format("spi open {}.{} {}Hz mode {}", bus, chip_select, settings.clock_hz, settings.mode)))
    return std::unexpected(injected<"Spi">());
  return std::make_unique<FakeSpi>(state_, bus, chip_select);
}

PortResult<std::unique_ptr<I2cPort>> FakePortOpener::open_i2c(std::uint8_t bus) {
  if (state_->record(fmt::format("i2c open {}", bus))) return std::unexpected(injected<"I2c">());
  return std::make_unique<FakeI2c>(state_);
}

void FakePortOpener::pause(std::chrono::microseconds duration) {
  // The result of record() is dropped because pause() has no way to report it; the line still
  // counts towards the failure position.
  state_->record(fmt::format("pause {}us", duration.count()));
}

const std::vector<std::string>& FakePortOpener::log() const { return state_->log; }
void FakePortOpener::clear_log() { state_->log.clear(); }
void FakePortOpener::fail_at(std::size_t n) { state_->fail_at = n; }
Mcp23017Model& FakePortOpener::expander() { return state_->expander; }

// Searches from the newest, so a path opened twice gives the later port. State keeps ownership of
// the returned object.
FakeUart* FakePortOpener::uart(std::string_view path) {
  for (auto it = state_->uarts.rbegin(); it != state_->uarts.rend(); ++it)
    if ((*it)->path == path) return it->get();
  return nullptr;
}

void FakePortOpener::set_spi_reply(std::uint8_t chip_select, std::vector<std::uint8_t> reply) {
  // The reply is not used up: each transfer on this chip select reads it from the start until it
  // is replaced.
  state_->spi_replies[chip_select] = std::move(reply);
}

}  // namespace rpi_hal::pal
