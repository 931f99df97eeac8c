/*
 * Turns messages and JSON into connections between two ports, keeps them in a list keyed by id,
 * and writes them back as JSON. A connection made from a message gets its id only when the list
 * inserts it, while one read from JSON keeps the id in its record. Serialising nests the same way
 * as storage: the list calls each handle, which calls its connection, which adds a type tag to its
 * record.
 */
#include "kt_types/connection.hpp"

#include <utility>

namespace kt_types::connection {

kit::Value Connection::to_value() const {
  kit::Object o;
  o.emplace_back("type", kit::Value(kind_tag()));
  kit::Value record = write_record();
  for (auto& member : record.as_object()) o.push_back(std::move(member));
  return kit::Value(std::move(o));
}

std::string ConnectionBase::debug() const { return kit::debug(*this); }
kit::Value ConnectionBase::write_record() const { return kit::to_value(*this); }

// The cast yields null when the other connection is not a ConnectionBase, so different kinds
// compare unequal instead of failing.
bool ConnectionBase::equals(const Connection& other) const {
  const auto* o = dynamic_cast<const ConnectionBase*>(&other);
  return o != nullptr && *o == *this;
}

void ConnectionBase::swap_device_id(const DeviceIdMap& map) {
  if (map.empty()) return;
  for (std::optional<Port>* port : {&p0, &p1}) {
    // Unset ports and ports of other parents stay as they are, since their keys are not device ids
    // and could match the map by chance.
    if (!*port || (*port)->pt != PortParentType::Device) continue;
    // A device port's key is a device id: only its low 8 bits are meaningful.
    auto it = map.find(static_cast<std::uint8_t>((*port)->pk & 0xFFu));
    // Each port is looked up once, so exchanging ids works: with {3: 5, 5: 3}, key 3 becomes 5 and
    // is not mapped back. Key 259 (0x103) also matches 3.
    if (it != map.end()) (*port)->pk = it->second;
  }
}

kit::Value ConnectionObj::to_value() const {
  kit::Object o;
  o.emplace_back("connection", connection_ ? connection_->to_value() : kit::Value());
  return kit::Value(std::move(o));
}

ConnectionObj create_connection(const CreateConnectionMessage& m) {
  auto c = std::make_unique<ConnectionBase>();
  // Type 1 is a device and 2 a container; every other number falls back to User.
  c->t = m.type == 1 ? ConnectionType::Device : m.type == 2 ? ConnectionType::Container : ConnectionType::User;
  c->p0 = Port{m.port_0_parent_type, m.port_0_parent_id, m.port_0_index, m.port_0_position};
  c->p1 = Port{m.port_1_parent_type, m.port_1_parent_id, m.port_1_index, m.port_1_position};
  return ConnectionObj(std::move(c));
}

ConnectionId ConnectionList::add_connection(const CreateConnectionMessage& message) const {
  // 2^32 connections cannot exist in memory, so the range never runs out.
  return *map_.insert_lowest_free(0, UINT32_MAX, create_connection(message),
                                  [](ConnectionId id, ConnectionObj& c) { c->assign_id(id); });
}

// A record that does not parse returns the error before the list is touched.
std::expected<void, error::Error> ConnectionList::generate_connection(const kit::Value& json) const {
  auto record = kit::from_value<ConnectionBase>(json);
  if (!record) return std::unexpected(error::Error{});
  const ConnectionId id = record->id;
  map_.insert(id, ConnectionObj(std::make_unique<ConnectionBase>(std::move(*record))));
  return {};
}

void ConnectionList::swap_device_id(const DeviceIdMap& map) const {
  map_.for_each_mut([&](ConnectionId, ConnectionObj& c) { c.swap_device_id(map); });
}

kit::Value ConnectionList::to_value() const {
  kit::Object o;
  map_.for_each([&](ConnectionId id, const ConnectionObj& c) { o.emplace_back(std::to_string(id), c.to_value()); });
  return kit::Value(std::move(o));
}

kit::Value CreatedConnectionPayloadMessage::to_value() const {
  kit::Object list;
  for (const auto& [id, c] : connections) list.emplace_back(std::to_string(id), c.to_value());
  kit::Object o;
  o.emplace_back("connections", kit::Value(std::move(list)));
  o.emplace_back("session_timestamp", kit::to_value(session_timestamp));
  return kit::Value(std::move(o));
}

}  // namespace kt_types::connection
