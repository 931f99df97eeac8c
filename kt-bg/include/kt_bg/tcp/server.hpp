// The TCP listener for recipe processes. For now the background service binds it and
// holds it until Shutdown; serving the recipe processes' connections comes with the
// socket server itself. Connections wait in the kernel's backlog meanwhile.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/io.hpp"
#include "kt_events/events.hpp"

namespace kt_bg::tcp::server {

class Server {
 public:
  // Resolves `address` ("ip:port", the host part may also be a name; an IPv6 address in
  // square brackets or bare) and binds a listener on the first of its addresses that
  // binds. None binds: the last bind error; no address at all: InvalidInput.
  static boost::asio::awaitable<std::expected<Server, common::io::Error>> bind(std::string address);

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();

  // The bound address, "127.0.0.1:59000".
  std::string local_address() const;

  // Holds the listener until Shutdown arrives on `rx`.
  static boost::asio::awaitable<void> run(Server server, kt_events::events::Receiver rx);

 private:
  struct Inner;
  explicit Server(std::unique_ptr<Inner> inner);
  std::unique_ptr<Inner> inner_;
};

}  // namespace kt_bg::tcp::server
