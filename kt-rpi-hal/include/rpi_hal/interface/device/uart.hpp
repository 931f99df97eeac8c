// The UART device framework: the operations every UART instrument driver implements
// (`UartDevice`), one exchange on a UART (`UartTransmitMessage`), the record of one UART
// device in the PAL (`UartDeviceObj`), the freshness rule for instrument readings, and
// the frame check of incoming commands (`parse_buffer`).
//
// Times are wall-clock milliseconds since the Unix epoch (u64). Every call is made by
// the hub on the PAL worker's one task; nothing here is shared or locked.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/value.hpp"
#include "kt_protocol/data.hpp"
#include "kt_protocol/protocol/v1.hpp"
#include "kt_protocol/text.hpp"
#include "rpi_hal/error.hpp"
#include "rpi_hal/interface/device/uart/types.hpp"
#include "rpi_hal/interface/messages.hpp"
#include "rpi_hal/periph.hpp"

namespace rpi_hal::interface::device::uart {

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

// The bytes to write: nothing, a shared buffer or an owned one.
using TransmitMessageType = std::variant<std::monostate, SharedBytes, Bytes>;

// One transmission on a UART and, once the hub filled `received`, its exchange.
struct UartTransmitMessage {
  TransmitMessageType transmitted;
  bool response_expected = false;
  std::size_t response_size = 0;
  std::optional<std::uint64_t> response_timeout_ms;  // absent: 1000
  std::optional<SharedBytes> received;
  std::optional<std::uint64_t> received_ticks;  // when `received` arrived

  std::span<const std::uint8_t> transmitted_bytes() const;
  std::span<const std::uint8_t> received_bytes() const;

  // A command that the instrument answers with `response_size` bytes.
  static UartTransmitMessage request(Bytes bytes, std::size_t response_size, std::uint64_t timeout_ms);
  // A command nobody answers.
  static UartTransmitMessage fire_and_forget(Bytes bytes);
  // Bytes that arrived with nothing sent for them.
  static UartTransmitMessage unsolicited(Bytes bytes, std::uint64_t ticks);
};

using Messages = std::deque<UartTransmitMessage>;

// The last parsed reading of an instrument and when its bytes arrived. Fresh while
// now < last_reading + N; a reading whose bytes carried no arrival time is never stored.
template <class T, std::uint64_t N>
struct FreshReading {
  std::optional<T> reading;
  std::optional<std::uint64_t> last_reading;

  const T* fresh(std::uint64_t now_ms) const {
    if (!last_reading || !reading) return nullptr;
    // Compared without the sum so that a reading stamped near the end of time cannot wrap.
    if (now_ms >= *last_reading && now_ms - *last_reading >= N) return nullptr;
    return &*reading;
  }
  void store(T value, std::optional<std::uint64_t> ticks) {
    if (!ticks) return;
    reading = std::move(value);
    last_reading = ticks;
  }
};

inline constexpr std::uint64_t kFreshForMs = 2000;

// A decoded command frame's header and whether the command changed the device's stored
// configuration (drivers set it).
struct ParsedMarkers {
  kt_protocol::protocol::v1::Markers markers;
  bool config_updated = false;
};

// Checks the first frame in `data` by the v1 rules and returns its markers; failures
// are ProtocolError(Parsing(code)).
std::expected<ParsedMarkers, error::Error> parse_buffer(const kt_protocol::Data& data);

// COBS-decodes the frame's payload in place and reads a T from it.
template <class T>
std::expected<T, kt_protocol::Error> decode_payload(kt_protocol::Data& frame, const ParsedMarkers& m) {
  const auto& pm = m.markers.payload_marker;
  auto value = kt_protocol::postcard::from_bytes_cobs<T>(std::span<std::uint8_t>(frame.data() + pm.start, pm.end - pm.start));
  if (!value) return std::unexpected(kt_protocol::Error::payload_codec(value.error()));
  return std::move(*value);
}

class UartDeviceObj;

using MessagesResult = std::expected<std::optional<Messages>, error::Error>;

// The operations of one UART instrument driver. The defaults: no boot messages, no
// polling, nothing on e-stop, configuration JSON accepted and ignored and reported as
// an empty object, queue capacities of 10.
class UartDevice {
 public:
  virtual ~UartDevice() = default;

  // Resolves a driver type name ("ohaus", "zd4", "zfgapres", exact); any other text is
  // UartDevice(InvalidType(text)).
  static std::expected<std::unique_ptr<UartDevice>, error::Error> try_from(std::string_view type);

  virtual MessagesResult handle_command(UartDeviceObj& obj, kt_protocol::Data& frame, ParsedMarkers& markers) = 0;
  virtual MessagesResult boot(std::uint64_t /*now_ms*/) { return std::nullopt; }
  virtual MessagesResult generate_low_priority_messages(std::uint64_t /*now_ms*/) { return std::nullopt; }
  // Takes the finished exchanges from the front of `inbox`; on an error the exchange
  // that caused it is gone and the rest stay for the next call.
  virtual std::expected<void, error::Error> update(std::deque<UartTransmitMessage>& inbox) = 0;
  virtual MessagesResult handle_estop() { return std::nullopt; }
  virtual std::expected<kt_protocol::Data, kt_protocol::Error> to_status_data(std::uint8_t device_id,
                                                                              std::uint64_t now_ms) = 0;
  virtual std::expected<kt_protocol::Data, kt_protocol::Error> to_set_config_data(const UartDeviceObj& obj) = 0;
  virtual types::Type as_type() const = 0;
  virtual std::expected<void, error::Error> update_from_config_json(const std::optional<kit::Value>& /*json*/) {
    return {};
  }
  virtual kit::Value to_config_json() const { return kit::Value(kit::Object{}); }
  virtual std::size_t lo_pri_queue_capacity() const { return 10; }
  virtual std::size_t hi_pri_queue_capacity() const { return 10; }
  // "Ohaus(Device { .. })" and the like.
  virtual std::string debug() const = 0;
};

// One UART device of the PAL.
class UartDeviceObj {
 public:
  static constexpr std::uint64_t kStatusIntervalMs = 100;

  // The name is kept when it is 1 to 32 bytes long, else left empty.
  UartDeviceObj(std::uint8_t device_id, UartIndex uart, std::string_view name, std::unique_ptr<UartDevice> driver);

  UartIndex to_uart_peripheral() const { return uart_; }
  PeriphIndex periph() const { return PeriphIndex::uart(uart_); }
  std::uint8_t device_id() const { return device_id_; }
  std::string_view name() const { return name_.view(); }
  void set_name(const kt_protocol::Text<32>& name) { name_ = name; }

  // The request that recreates this device (UART options are not held: the settings
  // rewrite keeps the ones stored for the slot).
  messages::CreateDeviceMessage to_create_message() const;

  UartDevice& driver() { return *driver_; }
  std::deque<kt_protocol::Data>& replies() { return replies_; }
  std::deque<UartTransmitMessage>& inbox() { return inbox_; }
  std::optional<std::int64_t>& last_status() { return last_status_; }

 private:
  std::uint8_t device_id_;
  UartIndex uart_;
  kt_protocol::Text<32> name_;
  std::deque<kt_protocol::Data> replies_;
  std::deque<UartTransmitMessage> inbox_;
  std::optional<std::int64_t> last_status_;  // the hub's tick instant of the last status
  std::unique_ptr<UartDevice> driver_;
};

// The PAL's UART devices by device id.
class DeviceList {
 public:
  // Inserts under `id`, dropping a device that had it.
  void add_uart_device(std::uint8_t id, std::unique_ptr<UartDeviceObj> device);
  UartDeviceObj* find(std::uint8_t id);
  std::map<std::uint8_t, std::unique_ptr<UartDeviceObj>>& uart_devices() { return uart_devices_; }
  const std::map<std::uint8_t, std::unique_ptr<UartDeviceObj>>& uart_devices() const { return uart_devices_; }

 private:
  std::map<std::uint8_t, std::unique_ptr<UartDeviceObj>> uart_devices_;
};

// Creates a driver from a UART create request: the driver by type name, then the
// stored configuration; the first error aborts the creation.
std::expected<std::unique_ptr<UartDeviceObj>, error::Error> create_uart_device(
    const messages::CreateDeviceMessage& message);

}  // namespace rpi_hal::interface::device::uart
