/*
 * Holds the working parts of the bus events: recorded values keyed by device id, their JSON
 * output, socket address text and the channel ends that events travel through. Each GlobalChannels
 * pairs a sender with its own receiver, so copies share one stream but read it independently. The
 * weight at the end measures an event in bytes, counting the large buffers it carries.
 */
#include "kt_events/events.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace kt_events::events {

namespace {
// [time, value] of one sample.
kit::Value sample_pair(const RecordedSample& s) {
  kit::Array pair;
  pair.reserve(2);
  pair.emplace_back(s.time);
  pair.push_back(s.value);
  return kit::Value(std::move(pair));
}
}  // namespace

// Scans without relying on order and gives null for an absent id. A later insert_or_assign can
// move the entries, so don't keep the pointer across one.
const RecordedEntry* RecordedValues::find(std::uint8_t id) const {
  for (const auto& [key, entry] : *this)
    if (key == id) return &entry;
  return nullptr;
}

const RecordedEntry& RecordedValues::at(std::uint8_t id) const {
  if (const auto* entry = find(id)) return *entry;
  throw std::out_of_range("RecordedValues::at: no entry for the device id");
}

// A single entry lives in one_; from the second id on, all live in many_, sorted by id. Inserting
// 7 and then 3 first fills one_, then moves 7 over and places 3 before it: [3, 7].
void RecordedValues::insert_or_assign(std::uint8_t id, RecordedEntry entry) {
  if (many_.empty()) {
    if (!one_ || one_->first == id) {
      one_.emplace(id, std::move(entry));
      return;
    }
    // A second id: both entries move to the list.
    many_.reserve(2);
    many_.push_back(std::move(*one_));
    // Moving the entry out leaves one_ engaged, so it must be emptied by hand.
    one_.reset();
  }
  auto at = std::lower_bound(many_.begin(), many_.end(), id, [](const value_type& e, std::uint8_t k) { return e.first < k; });
  if (at != many_.end() && at->first == id) at->second = std::move(entry);
  else many_.emplace(at, id, std::move(entry));
}

kit::Value RecordedEntry::to_value() const {
  if (!typed_) return value_;
  kit::Object o;
  o.reserve(samples_.size());
  for (const auto& s : samples_) o.emplace_back(s.key, sample_pair(s));
  return kit::Value(std::move(o));
}

// Appends the JSON text directly, without building the object that to_value makes. A sample with
// key "a", time 5 and value true gives {"a":[5,true]}; no samples give {}.
void RecordedEntry::dump_to(std::string& out) const {
  if (!typed_) {
    value_.dump_to(out);
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& s : samples_) {
    if (!first) out += ',';
    first = false;
    kit::append_json_string(out, s.key);
    out += ":[";
    kit::append_integer(out, s.time);
    out += ',';
    s.value.dump_to(out);
    out += ']';
  }
  out += '}';
}

std::string SocketAddr::to_string() const {
  const std::string port_text = std::to_string(port);
  // A colon marks an IPv6 address, whose brackets keep the port apart: "::1" with port 80 becomes
  // "[::1]:80".
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + port_text;
  return ip + ":" + port_text;
}

GlobalChannels::GlobalChannels(std::size_t capacity, std::size_t max_bytes)
    : GlobalChannels(broadcast::channel<GlobalEvent>(capacity, max_bytes)) {}

GlobalChannels::GlobalChannels(std::pair<Sender, Receiver> ends)
    : tx(std::move(ends.first)), rx(std::move(ends.second)) {}

// The copy's receiver is a new subscription: it starts at the next send and doesn't see what is
// still queued for the other's.
GlobalChannels::GlobalChannels(const GlobalChannels& other)
    : tx(other.tx), rx(other.tx.subscribe()) {}

GlobalChannels& GlobalChannels::operator=(const GlobalChannels& other) {
  if (this != &other) {
    // Subscribing first means that a throw leaves this object as it was.
    GlobalChannels copy(other);
    *this = std::move(copy);
  }
  return *this;
}

GlobalChannels GlobalChannels::subscribe(const Sender& tx) { return GlobalChannels({tx, tx.subscribe()}); }

std::expected<std::size_t, SendError> GlobalChannels::send(GlobalEvent event) const {
  return tx.send(std::move(event));
}

}  // namespace kt_events::events

std::size_t kt_events::broadcast::Weight<kt_events::events::GlobalEvent>::of(
    const kt_events::events::GlobalEvent& event) {
  namespace ev = kt_events::events;
  // Capacity is counted rather than size, since that is the memory a buffer keeps occupied.
  std::size_t bytes = sizeof(ev::GlobalEvent);
  if (const auto* rx = event.get_if<ev::RxTcpSocket>()) bytes += rx->value.data.capacity();
  else if (const auto* tx = event.get_if<ev::TxTcpSocket>()) bytes += tx->value.payload.capacity();
  else if (const auto* ws = event.get_if<ev::TxWebSocket>()) bytes += ws->value.payload.capacity();
  else if (event.is<ev::SendInterfaceData>()) bytes += sizeof(common::interface::InterfaceMessage);
  return bytes;
}

std::size_t std::hash<kt_events::events::SocketAddr>::operator()(const kt_events::events::SocketAddr& a) const noexcept {
  return std::hash<std::string>{}(a.ip) * 31u + a.port;
}
