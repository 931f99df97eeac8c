// One UART slot's transmit scheduler: command groups (high priority, sent whole and in
// order) ahead of low-priority polls, one message in flight, and the bytes that arrive.
//
// Each event pass the hub calls `pass` once: it reads what the port has received and
// runs the state machine one step (Idle -> Transmit -> WaitingForResponse -> Idle).
// A reply is gathered until it holds `response_size` bytes or its timeout (1000 ms
// unless the message says otherwise) has passed, and only then handed to the driver
// with its request; bytes that arrive while nothing waits for them are handed over as
// an unsolicited exchange. A request that timed out with nothing received is dropped.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>

#include "rpi_hal/error.hpp"
#include "rpi_hal/interface/device/uart.hpp"
#include "rpi_hal/pal/ports.hpp"
#include "rpi_hal/periph.hpp"

namespace rpi_hal::periphs::uart {

using interface::device::uart::Messages;
using interface::device::uart::UartTransmitMessage;

enum class UartTxState : std::uint8_t { Idle, Transmit, WaitingForResponse };

inline constexpr std::uint64_t kDefaultTimeoutMs = 1000;

// The message being written or awaiting its reply; a new one replaces it.
struct UartTxStatus {
  std::optional<UartTransmitMessage> pending;
  std::uint64_t sent_at_ms = 0;
  std::uint64_t timeout_ms = 0;
  UartTxState state = UartTxState::Idle;

};

class Periph {
 public:
  static constexpr std::size_t kRxCapacity = 4096;

  explicit Periph(UartIndex uart) : uart_(uart) {}

  // A group of commands, sent after the groups before it.
  void enqueue_group(Messages group) { groups_.push_back(std::move(group)); }
  // Polls; the oldest are dropped beyond `capacity`.
  void enqueue_low_priority(Messages messages, std::size_t capacity);
  // An e-stop group replaces every waiting group (the one in progress finishes first).
  void replace_groups(Messages group);

  // Reads, then one step of the state machine. Finished exchanges go to `inbox`.
  // A read or write failure ends the pass with the UART error; state and buffer stay.
  std::expected<void, error::Error> pass(pal::UartPort& port, std::uint64_t now_ms,
                                         std::deque<UartTransmitMessage>& inbox);

  UartTxState state() const { return tx_status_.state; }
  UartIndex uart() const { return uart_; }
  std::size_t buffered() const { return rx_len_; }
  std::size_t low_priority_size() const { return low_priority_.size(); }
  std::size_t groups_waiting() const { return groups_.size(); }

 private:
  // Makes the next message (current group first, else a poll) the pending one.
  bool load_next();
  interface::device::uart::SharedBytes take_buffer();

  UartTxStatus tx_status_;
  std::deque<Messages> groups_;
  Messages current_group_;
  Messages low_priority_;
  std::array<std::uint8_t, kRxCapacity> rx_buffer_{};
  std::size_t rx_len_ = 0;
  UartIndex uart_;
};

}  // namespace rpi_hal::periphs::uart
