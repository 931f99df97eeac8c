// What a recipe process sends over its TCP connection, and which bus texts go back to it.
//
// A client message is the JSON array [command number, payload]:
//   [0, "L"]                      RegisterUser: bind the connection to a user
//   [1, ["recipe_status", ...]]   RegisterEvents: the response kinds it wants
//   [2, {"request": ..., ...}]    SocketMessage: a request for DeviceHal
// Messages travel back to back on a byte stream, so CommandScanner cuts them out of the
// bytes as they arrive, whatever the reads look like.
//
// No Asio here: the connection task (tcp/server.hpp) does the I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/device/user.hpp"
#include "kit/enum.hpp"
#include "kit/error.hpp"
#include "kit/value.hpp"
#include "kt_events/events.hpp"
#include "kt_events/response/kind.hpp"

namespace kt_bg::tcp {

using common::user::UserId;
using kt_events::events::SocketAddr;

enum class ClientCommand : std::uint8_t { RegisterUser = 0, RegisterEvents = 1, SocketMessage = 2 };

struct ClientCommandMessage {
  ClientCommand command = ClientCommand::RegisterUser;
  kit::Value payload;
  friend bool operator==(const ClientCommandMessage&, const ClientCommandMessage&) = default;
};

// Reads one message: exactly [number, payload] with the number 0, 1 or 2, blanks around
// it allowed. Anything else fails with the reader's text; a message holds at most
// kit::kMaxInputValues values.
std::expected<ClientCommandMessage, kit::Error> read_command(std::string_view text);
// "ClientCommandMessage { command: RegisterUser, payload: String(\"L\") }".
std::string debug(const ClientCommandMessage& message);

// One flag per response kind, indexed by the kind's position. Starts all set.
class RegisteredTCPServerResponses {
 public:
  RegisteredTCPServerResponses() { set_all(true); }
  void set_all(bool on) { flags_.fill(on); }
  void set(kt_events::response::Response kind) { flags_[static_cast<std::size_t>(kind)] = true; }
  bool has(kt_events::response::Response kind) const { return flags_[static_cast<std::size_t>(kind)]; }
  // "[true, false, ...]".
  std::string debug() const;

 private:
  std::array<bool, kt_events::response::kResponseCount> flags_{};
};

// A client message on its way to the bus.
struct SocketClientData {
  std::optional<UserId> user_id;  // the connection's registered user
  SocketAddr client_address;
  ClientCommand command = ClientCommand::RegisterUser;
  kit::Value payload;
};

// RxTcpSocket for a SocketMessage of a registered connection (the payload as compact JSON
// with sorted keys); nothing otherwise.
std::optional<kt_events::events::GlobalEvent> to_event(const SocketClientData& data);

// Whether a TxTcpSocket message goes to this connection: addressed to its peer (the user
// is then not compared), or, without an address, to its registered user; and then either
// without a kind or with a kind the connection registered.
bool socket_should_send(const kt_events::events::TxTcpSocketMessage& message, const SocketAddr& peer,
                        const RegisteredTCPServerResponses& registered, const std::optional<UserId>& user);

// Cuts complete top-level JSON arrays out of a byte stream. Brackets and braces are
// counted outside strings (escapes skipped), so a message may arrive in pieces or several
// in one read. Bytes between messages that cannot start one (anything but blanks before a
// '[') are dropped. Holds at most `cap` pending bytes.
class CommandScanner {
 public:
  static constexpr std::size_t kDefaultCap = 1 << 20;
  explicit CommandScanner(std::size_t cap = kDefaultCap) : cap_(cap) {}

  // False when the pending bytes would pass the cap (nothing is appended then).
  bool append(std::string_view bytes);
  // The next complete message's text, if one is there.
  std::optional<std::string> next();
  std::size_t pending() const { return buffer_.size() - start_; }

 private:
  void compact();

  std::size_t cap_;
  std::string buffer_;
  std::size_t start_ = 0;     // where the message being scanned begins
  std::size_t scanned_ = 0;   // bytes of it already looked at
  std::size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

}  // namespace kt_bg::tcp

template <>
struct kit::EnumTraits<kt_bg::tcp::ClientCommand> {
  using E = kt_bg::tcp::ClientCommand;
  static constexpr std::string_view name = "ClientCommand";
  static constexpr EnumForm form = EnumForm::Integer;
  static constexpr std::array<EnumEntry<E>, 3> entries{
      {{E::RegisterUser, "RegisterUser"}, {E::RegisterEvents, "RegisterEvents"}, {E::SocketMessage, "SocketMessage"}}};
};
