/*
 * Cuts a client's byte stream into commands, turns them into bus events and decides which replies
 * a client gets. CommandScanner buffers raw bytes and yields one bracketed text at a time, the
 * form read_command parses into a command number and payload. On the way out, socket_should_send
 * filters a message by recipient and then by the response kinds registered.
 */
#include "kt_bg/tcp/command.hpp"

#include <utility>

#include "kit/serde.hpp"

namespace kt_bg::tcp {

namespace events = kt_events::events;

std::expected<ClientCommandMessage, kit::Error> read_command(std::string_view text) {
  auto value = kit::parse_json(text, kit::kMaxInputValues);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_array())
    return std::unexpected(kit::Error("invalid type: " + value->unexpected() + ", expected a command array"));
  auto& items = value->as_array();
  if (items.size() != 2)
    return std::unexpected(kit::Error("invalid length " + std::to_string(items.size()) + ", expected 2 elements"));
  const auto& number = items[0];
  // Stays empty for a negative number or any other kind of value. The bound check below must come
  // before the cast to the enum.
  std::optional<std::uint64_t> n;
  if (number.kind() == kit::Value::Kind::UInt) n = number.as_uint();
  if (number.kind() == kit::Value::Kind::Int && number.as_int() >= 0) n = static_cast<std::uint64_t>(number.as_int());
  if (!n || *n > 2)
    return std::unexpected(kit::Error("invalid value: " + number.unexpected() + ", expected a command number 0, 1 or 2"));
  // Built in place: g++ 12 -O2 took the moved payload of a temporary for uninitialised.
  return std::expected<ClientCommandMessage, kit::Error>(std::in_place, static_cast<ClientCommand>(*n),
                                                         std::move(items[1]));
}

std::string debug(const ClientCommandMessage& message) {
  return "ClientCommandMessage { command: " + std::string(kit::enum_name(message.command)) +
         ", payload: " + message.payload.debug() + " }";
}

std::string RegisteredTCPServerResponses::debug() const {
  std::string out = "[";
  for (std::size_t i = 0; i < flags_.size(); ++i) {
    if (i) out += ", ";
    out += flags_[i] ? "true" : "false";
  }
  return out + "]";
}

std::optional<events::GlobalEvent> to_event(const SocketClientData& data) {
  if (data.command != ClientCommand::SocketMessage || !data.user_id) return std::nullopt;
  // A copy, because normalize() changes the value in place and the caller's data is const.
  kit::Value payload = data.payload;
  payload.normalize();
  return events::GlobalEvent(
      events::RxTcpSocket{events::RxTcpSocketMessage{data.client_address, *data.user_id, payload.dump()}});
}

bool socket_should_send(const events::TxTcpSocketMessage& message, const SocketAddr& peer,
                        const RegisteredTCPServerResponses& registered, const std::optional<UserId>& user) {
  // An address takes precedence: the message then goes to that peer alone and the user is not
  // compared.
  if (message.client_address) {
    if (*message.client_address != peer) return false;
  } else if (!user || *user != message.user_id) {
    return false;
  }
  return !message.response || registered.has(*message.response);
}

bool CommandScanner::append(std::string_view bytes) {
  // A chunk that would pass the cap is refused whole, leaving the buffer as it was.
  if (pending() + bytes.size() > cap_) return false;
  compact();
  buffer_.append(bytes);
  return true;
}

void CommandScanner::compact() {
  if (start_ == 0) return;
  buffer_.erase(0, start_);
  // Both offsets move together: start_ 5 and scanned_ 8 become 0 and 3.
  scanned_ -= start_;
  start_ = 0;
}

// Depth, string state and position outlast the call, so a text split over several appends resumes
// where scanning stopped.
std::optional<std::string> CommandScanner::next() {
  while (scanned_ < buffer_.size()) {
    const char c = buffer_[scanned_];
    if (depth_ == 0) {
      // Between messages: only a '[' starts one; anything else is dropped.
      ++scanned_;
      if (c == '[') {
        depth_ = 1;
      } else {
        start_ = scanned_;
      }
      continue;
    }
    ++scanned_;
    // Brackets inside a string do not count, and an escaped quote does not end it.
    if (in_string_) {
      if (escaped_) escaped_ = false;
      else if (c == '\\') escaped_ = true;
      else if (c == '"') in_string_ = false;
      continue;
    }
    switch (c) {
      case '"': in_string_ = true; break;
      case '[':
      case '{': ++depth_; break;
      case ']':
      case '}':
        if (--depth_ == 0) {
          // For x[1,{}] start_ is 1 and scanned_ 7, giving the six characters [1,{}].
          std::string text = buffer_.substr(start_, scanned_ - start_);
          start_ = scanned_;
          if (start_ == buffer_.size()) {
            buffer_.clear();
            start_ = scanned_ = 0;
          }
          return text;
        }
        break;
      default: break;
    }
  }
  return std::nullopt;
}

}  // namespace kt_bg::tcp
