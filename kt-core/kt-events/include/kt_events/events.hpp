// The program-wide bus: the event type that travels on it (GlobalEvent) and its handle
// (GlobalChannels). The same event type is the item of the background service's bounded
// queues.
//
// Events are immutable once sent: they travel as std::shared_ptr<const GlobalEvent>,
// one shared copy for every receiver, so they own all their data and share nothing
// mutable. A receiver drops every event it does not act on.
//
// Delivery rules: see kt_events/broadcast.hpp (one total order, the last `capacity`
// events kept, Lagged(n) for a receiver that fell behind, sends never wait and fail only
// without receivers, a new receiver sees only later events).
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/device/interface.hpp"
#include "common/device/kinds.hpp"
#include "common/device/message.hpp"
#include "common/device/user.hpp"
#include "kit/box.hpp"
#include "kit/enum.hpp"
#include "kit/record.hpp"
#include "kit/serde.hpp"
#include "kit/value.hpp"
#include "kt_events/broadcast.hpp"
#include "kt_events/request/messages.hpp"
#include "kt_events/response/kind.hpp"
#include "kt_param/params.hpp"

namespace kt_events::events {

// The capacity the application state creates the bus with, and what the events it keeps
// may weigh together: a receiver that lags (or that nobody reads) pins at most this much.
// Recipe requests and replies may be up to a MiB each, so the budget is what bounds the
// bus, not the count.
inline constexpr std::size_t kBusCapacity = 4096;
inline constexpr std::size_t kBusBytes = 16u << 20;

// One interface worker; the index is the worker's own (the serial worker's index for
// Serial). Debug form "Serial(0)".
struct InterfaceId : kit::Enum<kit::Case<"Ethernet", std::size_t>,  //
                               kit::Case<"Serial", std::size_t>,    //
                               kit::Case<"Sim", std::size_t>,       //
                               kit::Case<"Can", std::size_t>,       //
                               kit::Case<"Pal", std::size_t>,       //
                               kit::Case<"Virtual", std::size_t>> {
  using Enum::Enum;
};

// The payload records of the events (also reachable as kt_events::events::X). Their
// debug text is the record's name and its fields by name, in the order declared.
inline namespace messages {

using common::interface::InterfaceMessage;
using common::user::UserId;

// The address of a recipe process's TCP connection: the IP address in its usual text
// form ("127.0.0.1", "::1", as the socket layer prints it) and the port. Written and
// printed as "127.0.0.1:40312", an IPv6 address in brackets: "[::1]:40312". Ordered and
// hashable, so it can key a table of connections.
struct SocketAddr {
  std::string ip;
  std::uint16_t port = 0;

  std::string to_string() const;
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
  friend auto operator<=>(const SocketAddr&, const SocketAddr&) = default;
};

// Everything needed to create a device.
struct AddDeviceMessage {
  UserId user_id;                                 // whose device list receives it
  std::optional<std::uint8_t> device_id;          // none: the first free id
  common::device::kinds::DeviceMapping mapping;   // kind, channel count, variant
  std::optional<std::string> name;                // none: the list's default name
  common::interface::Interface interface = common::interface::Interface::Sim;
  common::device::kinds::CreationDefault defaults;
  std::optional<std::uint8_t> virtual_device_id;  // the parent of a child device
  std::optional<kit::Value> json;                 // handed on to device creation

  friend bool operator==(const AddDeviceMessage&, const AddDeviceMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("AddDeviceMessage", kit::field("user_id", &AddDeviceMessage::user_id),
                       kit::field("device_id", &AddDeviceMessage::device_id),
                       kit::field("mapping", &AddDeviceMessage::mapping),
                       kit::field("name", &AddDeviceMessage::name),
                       kit::field("interface", &AddDeviceMessage::interface),
                       kit::field("defaults", &AddDeviceMessage::defaults),
                       kit::field("virtual_device_id", &AddDeviceMessage::virtual_device_id),
                       kit::field("json", &AddDeviceMessage::json));
  }
};

// Which stored device rows of a user to clear (the request record, unchanged).
struct ClearDeviceRecordableMessage {
  UserId user_id;
  request::messages::ClearDeviceRecordablesMessage message;

  friend bool operator==(const ClearDeviceRecordableMessage&, const ClearDeviceRecordableMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("ClearDeviceRecordableMessage",
                       kit::field("user_id", &ClearDeviceRecordableMessage::user_id),
                       kit::field("message", &ClearDeviceRecordableMessage::message));
  }
};

struct ClearUserRecordableMessage {
  UserId user_id;
  std::optional<bool> all;
  std::optional<std::vector<std::string>> params;  // names of stored user parameters

  friend bool operator==(const ClearUserRecordableMessage&, const ClearUserRecordableMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("ClearUserRecordableMessage",
                       kit::field("user_id", &ClearUserRecordableMessage::user_id),
                       kit::field("all", &ClearUserRecordableMessage::all),
                       kit::field("params", &ClearUserRecordableMessage::params));
  }
};

struct DeleteDeviceMessage {
  UserId user_id;
  std::uint8_t device_id = 0;

  friend bool operator==(const DeleteDeviceMessage&, const DeleteDeviceMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("DeleteDeviceMessage", kit::field("user_id", &DeleteDeviceMessage::user_id),
                       kit::field("device_id", &DeleteDeviceMessage::device_id));
  }
};

// One recorded point of a device: its stream key (the quantity's prefix and the channel
// number, "md0"), its time (ms since the Unix epoch) and its value (a number; null for
// a float that was not finite).
struct RecordedSample {
  std::string key;
  std::int64_t time = 0;
  kit::Value value;
  friend bool operator==(const RecordedSample&, const RecordedSample&) = default;
};

// The recorded values of one device update in their short-key stream form
// {"<key>": [time, value], ...}, held either as the samples a device's record step
// makes (keys unique and in byte order; no JSON value is built for them unless one is
// asked for) or as any JSON value. Both forms write, compare and debug as that value.
class RecordedEntry {
 public:
  RecordedEntry() = default;
  RecordedEntry(kit::Value value) : value_(std::move(value)) {}  // NOLINT: a JSON value is an entry
  explicit RecordedEntry(std::vector<RecordedSample> samples) : samples_(std::move(samples)), typed_(true) {}

  // The samples, or nullptr for an entry made from a JSON value.
  const std::vector<RecordedSample>* samples() const { return typed_ ? &samples_ : nullptr; }
  // The JSON value (built from the samples of a typed entry).
  kit::Value to_value() const;
  // to_value().dump(), appended or as a text; a typed entry is written without
  // building the value.
  void dump_to(std::string& out) const;
  std::string dump() const {
    std::string out;
    dump_to(out);
    return out;
  }

  friend bool operator==(const RecordedEntry& a, const RecordedEntry& b) { return a.to_value() == b.to_value(); }

 private:
  kit::Value value_;
  std::vector<RecordedSample> samples_;
  bool typed_ = false;
};

// Recorded values by device id, in ascending id order, one entry per id: a small map.
// As a device's record step sends it, it holds one entry, the device's own id, kept
// inside the event (no heap block of its own); a second entry moves them all to a
// list. Debug as a map, "{3: Object {...}}"; written as an object whose keys are the ids
// in decimal text.
class RecordedValues {
 public:
  using value_type = std::pair<std::uint8_t, RecordedEntry>;

  RecordedValues() = default;
  // As std::map's: a repeated id keeps its first entry.
  RecordedValues(std::initializer_list<value_type> entries) {
    for (const auto& [id, entry] : entries)
      if (!contains(id)) insert_or_assign(id, entry);
  }

  const value_type* begin() const { return many_.empty() ? (one_ ? &*one_ : nullptr) : many_.data(); }
  const value_type* end() const { return begin() + size(); }
  std::size_t size() const { return many_.empty() ? (one_ ? 1 : 0) : many_.size(); }
  bool empty() const { return size() == 0; }

  // The entry of `id`, or nullptr.
  const RecordedEntry* find(std::uint8_t id) const;
  bool contains(std::uint8_t id) const { return find(id) != nullptr; }
  std::size_t count(std::uint8_t id) const { return contains(id) ? 1 : 0; }
  // The entry of `id`; throws std::out_of_range when there is none, as std::map::at.
  const RecordedEntry& at(std::uint8_t id) const;

  // Sets the entry of `id`, replacing one already there.
  void insert_or_assign(std::uint8_t id, RecordedEntry entry);

  friend bool operator==(const RecordedValues& a, const RecordedValues& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::optional<value_type> one_;  // the only entry, while there is no second
  std::vector<value_type> many_;   // every entry, in id order, once there are two
};

struct DeviceRecordableUpdatedMessage {
  UserId user_id;  // the device's owner
  std::uint8_t device_id = 0;
  RecordedValues data;

  friend bool operator==(const DeviceRecordableUpdatedMessage&, const DeviceRecordableUpdatedMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("DeviceRecordableUpdatedMessage",
                       kit::field("user_id", &DeviceRecordableUpdatedMessage::user_id),
                       kit::field("device_id", &DeviceRecordableUpdatedMessage::device_id),
                       kit::field("data", &DeviceRecordableUpdatedMessage::data));
  }
};

struct EstopMessage {
  UserId user_id;
  // The one sender leaves it empty; every device of the user is stopped regardless.
  std::optional<std::uint8_t> device_id;

  friend bool operator==(const EstopMessage&, const EstopMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("EstopMessage", kit::field("user_id", &EstopMessage::user_id),
                       kit::field("device_id", &EstopMessage::device_id));
  }
};

// A recipe process's request as it came off its connection.
struct RxTcpSocketMessage {
  SocketAddr client_address;  // the asking connection, where the reply goes
  UserId user_id;             // the user the connection registered
  std::string data;           // the request as JSON text

  friend bool operator==(const RxTcpSocketMessage&, const RxTcpSocketMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("RxTcpSocketMessage", kit::field("client_address", &RxTcpSocketMessage::client_address),
                       kit::field("user_id", &RxTcpSocketMessage::user_id),
                       kit::field("data", &RxTcpSocketMessage::data));
  }
};

// Text for recipe processes. With an address it goes to that connection only; without
// one to every connection of the user. A message with a response kind reaches only the
// connections that registered for that kind; without a kind it is not filtered.
struct TxTcpSocketMessage {
  std::optional<SocketAddr> client_address;
  UserId user_id;
  std::optional<response::Response> response;
  std::string payload;  // written to the socket unchanged

  friend bool operator==(const TxTcpSocketMessage&, const TxTcpSocketMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("TxTcpSocketMessage", kit::field("client_address", &TxTcpSocketMessage::client_address),
                       kit::field("user_id", &TxTcpSocketMessage::user_id),
                       kit::field("response", &TxTcpSocketMessage::response),
                       kit::field("payload", &TxTcpSocketMessage::payload));
  }
};

struct TxWebSocketMessage {
  UserId user_id;
  std::string payload;  // sent unchanged to every session of the user's room

  friend bool operator==(const TxWebSocketMessage&, const TxWebSocketMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("TxWebSocketMessage", kit::field("user_id", &TxWebSocketMessage::user_id),
                       kit::field("payload", &TxWebSocketMessage::payload));
  }
};

// The stored user parameters that changed.
struct UserRecordableUpdatedMessage {
  UserId user_id;
  std::vector<kt_param::Param> data;

  friend bool operator==(const UserRecordableUpdatedMessage&, const UserRecordableUpdatedMessage&) = default;
  static constexpr auto kit_record() {
    return kit::record("UserRecordableUpdatedMessage",
                       kit::field("user_id", &UserRecordableUpdatedMessage::user_id),
                       kit::field("data", &UserRecordableUpdatedMessage::data));
  }
};

}  // namespace messages

// The alternatives of GlobalEvent, usable as values: `channels.send(Shutdown{})`.
// Device ids are unsigned 8-bit.
using AddCommWorker = kit::Case<"AddCommWorker", std::uint8_t>;
using AddDevice = kit::Case<"AddDevice", AddDeviceMessage>;
using ClearDeviceRecordables = kit::Case<"ClearDeviceRecordables", ClearDeviceRecordableMessage>;
using ClearUserRecordables = kit::Case<"ClearUserRecordables", ClearUserRecordableMessage>;
using DeleteDevice = kit::Case<"DeleteDevice", DeleteDeviceMessage>;
using DeviceRecordableUpdated = kit::Case<"DeviceRecordableUpdated", DeviceRecordableUpdatedMessage>;
using Estop = kit::Case<"Estop", EstopMessage>;
using HandleInterfaceData = kit::Case<"HandleInterfaceData", std::vector<InterfaceMessage>>;
using InterfaceError = kit::Case<"InterfaceError", InterfaceId>;
using MissingDevice = kit::Case<"MissingDevice", std::uint8_t>;
using ResetLabDevices = kit::Case<"ResetLabDevices">;
using Restart = kit::Case<"Restart">;
using RxTcpSocket = kit::Case<"RxTcpSocket", RxTcpSocketMessage>;
// The message (a frame of a little over 4 KiB) sits in a block of its own, so that
// every other event, a device's recorded values above all, stays small.
using SendInterfaceData = kit::Case<"SendInterfaceData", kit::Box<InterfaceMessage>>;
using Shutdown = kit::Case<"Shutdown">;
using StopAllWorkers = kit::Case<"StopAllWorkers">;
using StopCommWorker = kit::Case<"StopCommWorker", std::uint8_t>;
using TxTcpSocket = kit::Case<"TxTcpSocket", TxTcpSocketMessage>;
using TxWebSocket = kit::Case<"TxWebSocket", TxWebSocketMessage>;
using UserRecordableUpdated = kit::Case<"UserRecordableUpdated", UserRecordableUpdatedMessage>;

// The bus event. Alternatives in alphabetical order, as logs print them ("Shutdown",
// "MissingDevice(3)", "Estop(EstopMessage { user_id: Lab, device_id: None })").
struct GlobalEvent : kit::Enum<AddCommWorker,            //
                               AddDevice,                //
                               ClearDeviceRecordables,   //
                               ClearUserRecordables,     //
                               DeleteDevice,             //
                               DeviceRecordableUpdated,  //
                               Estop,                    //
                               HandleInterfaceData,      //
                               InterfaceError,           //
                               MissingDevice,            //
                               ResetLabDevices,          //
                               Restart,                  //
                               RxTcpSocket,              //
                               SendInterfaceData,        //
                               Shutdown,                 //
                               StopAllWorkers,           //
                               StopCommWorker,           //
                               TxTcpSocket,              //
                               TxWebSocket,              //
                               UserRecordableUpdated> {
  using Enum::Enum;
};

using EventPtr = std::shared_ptr<const GlobalEvent>;
using Sender = broadcast::Sender<GlobalEvent>;
using Receiver = broadcast::Receiver<GlobalEvent>;
using SendError = broadcast::SendError<GlobalEvent>;

// The handle of the bus: a sending end and a receiving end. The application state makes
// the first one (capacity kBusCapacity) and keeps it for the life of the process, so the
// bus never closes while the process runs. Copying the handle is how the bus is handed to
// another owner: the copy counts as another sender and subscribes a new receiver, which
// sees only events sent after the copy was made. Each owner drops its copy when its loop
// ends.
struct GlobalChannels {
  explicit GlobalChannels(std::size_t capacity, std::size_t max_bytes = kBusBytes);
  GlobalChannels(const GlobalChannels& other);
  GlobalChannels& operator=(const GlobalChannels& other);
  GlobalChannels(GlobalChannels&&) noexcept = default;
  GlobalChannels& operator=(GlobalChannels&&) noexcept = default;
  ~GlobalChannels() = default;

  // Offers the event to every receiver that exists now; the number of receivers, or the
  // event back when there is none. Never waits.
  std::expected<std::size_t, SendError> send(GlobalEvent event) const;

  // A handle for a further owner of the bus that holds only its sender: the sender and
  // a new receiver that sees events sent from now on.
  static GlobalChannels subscribe(const Sender& tx);

  Sender tx;
  Receiver rx;

 private:
  explicit GlobalChannels(std::pair<Sender, Receiver> ends);
};

}  // namespace kt_events::events

// An event weighs its own size plus the texts it carries (the recipe and WebSocket
// traffic, which may be large) and the frame of a SendInterfaceData; other heap parts
// are small and not counted.
template <>
struct kt_events::broadcast::Weight<kt_events::events::GlobalEvent> {
  static std::size_t of(const kt_events::events::GlobalEvent& event);
};

template <>
struct std::hash<kt_events::events::SocketAddr> {
  std::size_t operator()(const kt_events::events::SocketAddr& a) const noexcept;
};

namespace kit {

// Written and printed in its text form; there is no reader (addresses come from the
// socket, never from JSON).
template <>
struct Codec<kt_events::events::SocketAddr> {
  static Value write(const kt_events::events::SocketAddr& a) { return Value(a.to_string()); }
  static void debug(std::string& out, const kt_events::events::SocketAddr& a) { out += a.to_string(); }
};

// Written and printed as its JSON value; read from any JSON value.
template <>
struct Codec<kt_events::events::RecordedEntry> {
  static kit::Status read(const kit::Value& v, kt_events::events::RecordedEntry& out) {
    kit::Value value;
    if (auto s = kit::Codec<kit::Value>::read(v, value); !s) return s;
    out = kt_events::events::RecordedEntry(std::move(value));
    return {};
  }
  static kit::Value write(const kt_events::events::RecordedEntry& e) { return e.to_value(); }
  static void dump(std::string& out, const kt_events::events::RecordedEntry& e) { e.dump_to(out); }
  static void debug(std::string& out, const kt_events::events::RecordedEntry& e) { out += e.to_value().debug(); }
};

// As a std::map of the same keys: written with the ids in decimal text, read back from
// such keys (a repeated id keeps the last value).
template <>
struct Codec<kt_events::events::RecordedValues> {
  using Map = std::map<std::uint8_t, kt_events::events::RecordedEntry>;
  static kit::Status read(const kit::Value& v, kt_events::events::RecordedValues& out) {
    Map m;
    if (auto s = Codec<Map>::read(v, m); !s) return s;
    out = {};
    for (auto& [id, entry] : m) out.insert_or_assign(id, std::move(entry));
    return {};
  }
  static kit::Value write(const kt_events::events::RecordedValues& m) { return write_integer_keyed(m); }
  static void debug(std::string& out, const kt_events::events::RecordedValues& m) { debug_integer_keyed(out, m); }
};

}  // namespace kit

