/*
 * Runs a request and reply exchange on one UART as a state machine that pass() advances by one
 * step at a time. Messages wait in three places: the group being sent, further groups behind it,
 * and low-priority messages that go out only when no group message is left. Each message moves
 * from Idle through Transmit and, if it expects a reply, WaitingForResponse, and finished
 * exchanges are put in the caller's inbox. Received bytes gather in one buffer across passes until
 * they are handed over.
 */
#include "rpi_hal/periphs/uart.hpp"

#include <span>

#include "kit/log.hpp"
#include "kit/serde.hpp"
#include "rpi_hal/pal/pal.hpp"

namespace rpi_hal::periphs::uart {
namespace {

constexpr const char* kTarget = "rpi_hal::periphs::uart";

// Prints the bytes as decimal numbers, so 0x0A and 0xFF give "[10, 255]".
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

}  // namespace

// Over capacity the oldest messages are dropped, so stale polls give way to newer ones.
void Periph::enqueue_low_priority(Messages messages, std::size_t capacity) {
  for (auto& m : messages) low_priority_.push_back(std::move(m));
  while (low_priority_.size() > capacity) low_priority_.pop_front();
}

// Discards only groups that have not started. What is left of the current group is still sent
// first, so a sequence already begun is not cut off.
void Periph::replace_groups(Messages group) {
  groups_.clear();
  groups_.push_back(std::move(group));
}

interface::device::uart::SharedBytes Periph::take_buffer() {
  auto bytes = std::make_shared<const interface::device::uart::Bytes>(rx_buffer_.begin(), rx_buffer_.begin() + rx_len_);
  rx_len_ = 0;
  return bytes;
}

bool Periph::load_next() {
  // The next group is taken up only when the current one is used up, so the messages of two groups
  // do not mix.
  if (current_group_.empty() && !groups_.empty()) {
    current_group_ = std::move(groups_.front());
    groups_.pop_front();
  }
  Messages* from = !current_group_.empty() ? &current_group_ : !low_priority_.empty() ? &low_priority_ : nullptr;
  if (from == nullptr) return false;
  tx_status_.pending.emplace(std::move(from->front()));
  from->pop_front();
  return true;
}

std::expected<void, error::Error> Periph::pass(pal::UartPort& port, std::uint64_t now_ms,
                                               std::deque<UartTransmitMessage>& inbox) {
  const auto name = kit::enum_name(uart_);
  // Reads behind the bytes already held, so a reply that arrives in pieces is joined over several
  // passes.
  auto n = port.read(std::span(rx_buffer_).subspan(rx_len_));
  if (!n) return std::unexpected(pal::peripheral(std::move(n.error())));
  if (*n > 0) {
    rx_len_ += *n;
    kit::log::trace(kTarget, "{} rx {}", name, hex(std::span(rx_buffer_.data(), rx_len_)));
  }

  if (tx_status_.state == UartTxState::Idle) {
    // With no request open these bytes answer nothing, so they are delivered as unsolicited.
    // Emptying the buffer also keeps them from being counted towards the next reply.
    if (rx_len_ > 0) {
      auto unsolicited = UartTransmitMessage::unsolicited({}, now_ms);
      unsolicited.received = take_buffer();
      inbox.push_back(std::move(unsolicited));
    }
    if (!load_next()) return {};
    tx_status_.state = UartTxState::Transmit;
  }

  if (tx_status_.state == UartTxState::Transmit) {
    const UartTransmitMessage& m = *tx_status_.pending;
    const auto bytes = m.transmitted_bytes();
    kit::log::trace(kTarget, "{} tx {}", name, hex(bytes));
    if (!bytes.empty()) {
      // On a write error the state stays Transmit and the message stays pending, so the next pass
      // sends it again.
      if (auto w = port.write(bytes); !w) return std::unexpected(pal::peripheral(std::move(w.error())));
    }
    if (m.response_expected) {
      tx_status_.sent_at_ms = now_ms;
      tx_status_.timeout_ms = m.response_timeout_ms.value_or(kDefaultTimeoutMs);
      tx_status_.state = UartTxState::WaitingForResponse;
    } else {
      tx_status_.state = UartTxState::Idle;
    }
    return {};
  }

  // Waiting for a reply: it is complete at its size; a partial one is kept until then
  // or until the timeout, when what came is handed over with its request.
  const bool complete = rx_len_ >= tx_status_.pending->response_size;
  // Strictly later than the limit: sent at 1000 with a 50 ms timeout, a request is still waiting
  // at 1050 and given up at 1051.
  const bool timed_out = now_ms > tx_status_.sent_at_ms + tx_status_.timeout_ms;
  if (!complete && !timed_out) return {};
  // The state returns to Idle but this pass sends nothing more; the next message goes out on the
  // next pass at the earliest.
  tx_status_.state = UartTxState::Idle;
  UartTransmitMessage done = std::move(*tx_status_.pending);
  tx_status_.pending.reset();
  // A request that got no bytes at all is dropped with a log line only, so its sender finds
  // nothing in the inbox.
  if (!complete && rx_len_ == 0) {
    kit::log::debug(kTarget, "{} reply timed out after {} ms", name, tx_status_.timeout_ms);
    return {};
  }
  done.received = take_buffer();
  done.received_ticks = now_ms;
  inbox.push_back(std::move(done));
  return {};
}

}  // namespace rpi_hal::periphs::uart
