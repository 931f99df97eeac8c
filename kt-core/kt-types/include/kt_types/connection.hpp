// Connections: tubing drawn in the sandbox between two ports, each on a device or a
// container. One ConnectionList per setup, keyed by connection id; the list locks
// itself (LockedMap).
//
// Nothing here checks that a port's parent exists, that its index is in range or that
// the connection type agrees with the ports: the browser draws, the system stores.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/enum.hpp"
#include "kit/record.hpp"
#include "kit/serde.hpp"
#include "kt_types/locked_map.hpp"

namespace kt_types::connection {

namespace error {
// The one failure: a stored connection that does not read. Text "Connection Addition Error".
struct Error : kit::Enum<kit::Case<"ConnectionAdditionError">> {
  using Enum::Enum;
  Error() : Enum(kit::Case<"ConnectionAdditionError">{}) {}
  std::string to_string() const { return "Connection Addition Error"; }
  friend bool operator==(const Error&, const Error&) { return true; }
};
}  // namespace error

using ConnectionId = std::uint32_t;

// Written and read as its number: 0 device, 1 container.
enum class PortParentType : std::uint8_t { Device = 0, Container = 1 };
// Written and read as its number: 0 user, 1 device, 2 container.
enum class ConnectionType : std::uint8_t { User = 0, Device = 1, Container = 2 };

}  // namespace kt_types::connection

template <>
struct kit::EnumTraits<kt_types::connection::PortParentType> {
  using E = kt_types::connection::PortParentType;
  static constexpr std::string_view name = "PortParentType";
  static constexpr EnumForm form = EnumForm::Integer;
  static constexpr std::array<EnumEntry<E>, 2> entries{{{E::Device, "Device"}, {E::Container, "Container"}}};
};
template <>
struct kit::EnumTraits<kt_types::connection::ConnectionType> {
  using E = kt_types::connection::ConnectionType;
  static constexpr std::string_view name = "ConnectionType";
  static constexpr EnumForm form = EnumForm::Integer;
  static constexpr std::array<EnumEntry<E>, 3> entries{
      {{E::User, "User"}, {E::Device, "Device"}, {E::Container, "Container"}}};
};

namespace kt_types::connection {

// One end. JSON {"pt", "pk", "i", "pos"}; "pos" may be missing or null.
struct Port {
  PortParentType pt = PortParentType::Device;
  std::uint32_t pk = 0;  // the parent's key: device id or container id
  std::uint32_t i = 0;   // the port's index on its parent
  std::optional<std::string> pos;  // the browser's own text, kept as given

  friend bool operator==(const Port&, const Port&) = default;
  static constexpr auto kit_record() {
    return kit::record("Port", kit::field("pt", &Port::pt), kit::field("pk", &Port::pk), kit::field("i", &Port::i),
                       kit::field("pos", &Port::pos));
  }
};

// Old device id -> new device id.
using DeviceIdMap = std::map<std::uint8_t, std::uint8_t>;

// A connection of any kind; ConnectionBase is the only one.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual std::string debug() const = 0;
  // The record's keys (those after "type" in the tagged form).
  virtual kit::Value write_record() const = 0;
  virtual void assign_id(ConnectionId id) = 0;
  virtual ConnectionId get_id() const = 0;
  // Ports on a device whose id (low 8 bits of pk) is in `map` move to the mapped id.
  virtual void swap_device_id(const DeviceIdMap& map) = 0;
  virtual std::string_view kind_tag() const = 0;
  virtual std::unique_ptr<Connection> clone() const = 0;
  virtual bool equals(const Connection& other) const = 0;

  // The tagged form {"type": "connection", <record keys>}.
  kit::Value to_value() const;
};

// JSON {"t", "length_mm", "id_mm", "od_mm", "p0", "p1", "id"}: "p0"/"p1" may be missing
// or null, the rest are required.
struct ConnectionBase final : Connection {
  static constexpr std::string_view tag = "connection";
  ConnectionType t = ConnectionType::User;
  float length_mm = 0;
  float id_mm = 0;
  float od_mm = 0;
  std::optional<Port> p0;
  std::optional<Port> p1;
  ConnectionId id = 0;

  friend bool operator==(const ConnectionBase& a, const ConnectionBase& b) {
    return a.t == b.t && a.length_mm == b.length_mm && a.id_mm == b.id_mm && a.od_mm == b.od_mm && a.p0 == b.p0 &&
           a.p1 == b.p1 && a.id == b.id;
  }
  static constexpr auto kit_record() {
    using C = ConnectionBase;
    return kit::record("ConnectionBase", kit::field("t", &C::t), kit::field("length_mm", &C::length_mm),
                       kit::field("id_mm", &C::id_mm), kit::field("od_mm", &C::od_mm), kit::field("p0", &C::p0),
                       kit::field("p1", &C::p1), kit::field("id", &C::id));
  }

  std::string debug() const override;
  kit::Value write_record() const override;
  void assign_id(ConnectionId new_id) override { id = new_id; }
  ConnectionId get_id() const override { return id; }
  void swap_device_id(const DeviceIdMap& map) override;
  std::string_view kind_tag() const override { return tag; }
  std::unique_ptr<Connection> clone() const override { return std::make_unique<ConnectionBase>(*this); }
  bool equals(const Connection& other) const override;
};

// The owning wrapper; JSON {"connection": <tagged form>}.
class ConnectionObj {
 public:
  ConnectionObj() = default;
  explicit ConnectionObj(std::unique_ptr<Connection> c) : connection_(std::move(c)) {}
  ConnectionObj(const ConnectionObj& o) : connection_(o.connection_ ? o.connection_->clone() : nullptr) {}
  ConnectionObj& operator=(const ConnectionObj& o) {
    if (this != &o) connection_ = o.connection_ ? o.connection_->clone() : nullptr;
    return *this;
  }
  ConnectionObj(ConnectionObj&&) noexcept = default;
  ConnectionObj& operator=(ConnectionObj&&) noexcept = default;

  Connection& get() { return *connection_; }
  const Connection& get() const { return *connection_; }
  Connection* operator->() { return connection_.get(); }
  const Connection* operator->() const { return connection_.get(); }
  void swap_device_id(const DeviceIdMap& map) { connection_->swap_device_id(map); }

  kit::Value to_value() const;
  friend bool operator==(const ConnectionObj& a, const ConnectionObj& b) {
    if (!a.connection_ || !b.connection_) return a.connection_ == b.connection_;
    return a.connection_->equals(*b.connection_);
  }

 private:
  std::unique_ptr<Connection> connection_;
};

// The browser's request to create one connection. JSON keys in field order; the four
// position-less port fields of each end are required, positions may be missing or null.
struct CreateConnectionMessage {
  std::uint8_t type = 0;  // 1 device, 2 container, anything else user
  std::uint32_t port_0_parent_id = 0;
  PortParentType port_0_parent_type = PortParentType::Device;
  std::uint32_t port_0_index = 0;
  std::optional<std::string> port_0_position;
  std::uint32_t port_1_parent_id = 0;
  PortParentType port_1_parent_type = PortParentType::Device;
  std::uint32_t port_1_index = 0;
  std::optional<std::string> port_1_position;

  friend bool operator==(const CreateConnectionMessage&, const CreateConnectionMessage&) = default;
  static constexpr auto kit_record() {
    using M = CreateConnectionMessage;
    return kit::record("CreateConnectionMessage", kit::field("type", &M::type),
                       kit::field("port_0_parent_id", &M::port_0_parent_id),
                       kit::field("port_0_parent_type", &M::port_0_parent_type),
                       kit::field("port_0_index", &M::port_0_index),
                       kit::field("port_0_position", &M::port_0_position),
                       kit::field("port_1_parent_id", &M::port_1_parent_id),
                       kit::field("port_1_parent_type", &M::port_1_parent_type),
                       kit::field("port_1_index", &M::port_1_index),
                       kit::field("port_1_position", &M::port_1_position));
  }
};

// A new connection from a request: sizes 0, id 0, both ports present.
ConnectionObj create_connection(const CreateConnectionMessage& message);

// A setup's connections by id. Copies share one list (see LockedMap for the locking).
// JSON: {"<id>": {"connection": ...}, ...} in ascending id order; {} when empty.
class ConnectionList {
 public:
  using Ref = LockedMap<ConnectionId, ConnectionObj>::Ref;
  using MutRef = LockedMap<ConnectionId, ConnectionObj>::MutRef;

  // Creates the connection under the lowest free id counting from 0, chosen and taken
  // in one step. Never fails.
  ConnectionId add_connection(const CreateConnectionMessage& message) const;
  // Rebuilds a stored connection (its tagged form or a bare record) under its own "id",
  // replacing any connection there. A value that does not read is
  // ConnectionAdditionError and changes nothing.
  std::expected<void, error::Error> generate_connection(const kit::Value& json) const;

  std::optional<Ref> get(ConnectionId id) const { return map_.get(id); }
  std::optional<MutRef> get_mut(ConnectionId id) const { return map_.get_mut(id); }
  void delete_connection(ConnectionId id) const { map_.erase(id); }
  void clear() const { map_.clear(); }
  std::size_t size() const { return map_.size(); }
  std::vector<ConnectionId> ids() const { return map_.keys(); }
  // Remaps the device ports of every connection.
  void swap_device_id(const DeviceIdMap& map) const;

  kit::Value to_value() const;
  std::string to_json() const { return to_value().dump_ordered(); }

 private:
  LockedMap<ConnectionId, ConnectionObj> map_;
};

// The reply after connections were created: {"connections": {id: ConnectionObj},
// "session_timestamp": ms or null}.
struct CreatedConnectionPayloadMessage {
  std::map<ConnectionId, ConnectionObj> connections;
  std::optional<std::int64_t> session_timestamp;
  kit::Value to_value() const;
  std::string to_json() const { return to_value().dump_ordered(); }
};

}  // namespace kt_types::connection
