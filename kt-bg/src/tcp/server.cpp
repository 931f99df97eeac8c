#include "kt_bg/tcp/server.hpp"

#include <algorithm>

#include <exception>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/io.hpp"
#include "kit/log.hpp"
#include "kit/log_repeat.hpp"
#include "kit/serde.hpp"
#include "common/system/limits.hpp"
#include "kt_app_lib/server/answer.hpp"
#include "kt_bg/tcp/command.hpp"
#include "kt_events/broadcast_asio.hpp"
#include "kt_events/response.hpp"
#include "kt_util/network/resolve.hpp"
#include "src/strand.hpp"

namespace kt_bg::tcp {

namespace asio = boost::asio;
namespace events = kt_events::events;
namespace response = kt_events::response;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "kt_bg::tcp::server";
// After a failed accept (out of descriptors, say) the listener stays readable: pause
// before the next try instead of spinning.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

std::mt19937& rng() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return gen;
}

bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Recipe processes run on this host; nobody else gets in.
bool from_this_host(const tcp::endpoint& peer, const tcp::endpoint& local) {
  auto peer_ip = peer.address();
  if (peer_ip.is_v6() && peer_ip.to_v6().is_v4_mapped()) peer_ip = peer_ip.to_v6().to_v4();
  auto local_ip = local.address();
  if (local_ip.is_v6() && local_ip.to_v6().is_v4_mapped()) local_ip = local_ip.to_v6().to_v4();
  return peer_ip.is_loopback() || peer_ip == local_ip;
}

// The account book's verdict on account `number`, worked out on the book's thread; the
// awaiting coroutine resumes on its own executor, where the work it held is let go.
asio::awaitable<bool> checked_by(AccountBook& book, std::uint32_t number) {
  auto verdict =
      kt_app_lib::server::await_answer([&book, number](auto answer) { book.check(number, std::move(answer)); });
  co_return co_await std::move(verdict);
}

// Who holds a connection's place: the user it registered as, and before that the OS
// account that opened its client end (its address, when that socket is gone already).
common::share::Holder holder_of(const UserId& user) {
  const auto number = user.user_number();
  return number ? common::share::Holder::account(*number) : common::share::Holder::named("lab");
}
common::share::Holder holder_of(const std::optional<kt_util::network::ClientSocket>& client,
                                const events::SocketAddr& peer) {
  return client ? common::share::Holder::named(fmt::format("uid {}", client->uid))
                : common::share::Holder::address(peer.ip);
}

events::SocketAddr local_address(const tcp::socket& socket) {
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  return ec ? events::SocketAddr{} : to_socket_addr(local);
}

// One connection's state; lives in its task's frame.
class Connection {
 public:
  Connection(tcp::socket socket, events::SocketAddr peer, std::optional<kt_util::network::ClientSocket> client_end,
             events::Sender bus, events::Receiver rx, std::string version, ServerOptions options,
             std::optional<common::system::ConnectionCap::Slot> slot)
      : socket_(std::move(socket)),
        peer_(std::move(peer)),
        client_end_(client_end),
        bus_(std::move(bus)),
        rx_(std::move(rx)),
        options_(std::move(options)),
        slot_(std::move(slot)) {
    auto reply = response::reply_text(response::to_response(response::RegisteredUserPayload{std::move(version)}));
    if (reply) registered_reply_ = std::move(*reply);
  }

  asio::awaitable<void> run() {
    kit::log::info(kTarget, "Server listening for input from: {}", peer_.to_string());
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    const Instant register_by = options_.time->now() + options_.register_timeout;
    std::vector<char> buffer(kReadBufferSize);
    const auto executor = co_await asio::this_coro::executor;
    // While it waits for its registration, the cap may let this connection go for a
    // newer one. The close runs on this task's strand, and only while this frame is there.
    const auto alive = std::make_shared<Connection*>(this);
    close_ = [executor, weak = std::weak_ptr<Connection*>(alive)] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) (*self)->let_go();
      });
    };
    while (open_) {
      if (!user_ && options_.time->now() >= register_by) {
        kit::log::warn(kTarget, "Closing {}: no user registered within {} s", peer_.to_string(),
                       std::chrono::duration_cast<std::chrono::seconds>(options_.register_timeout).count());
        break;
      }
      if (watching() && options_.time->now() >= watch_at_) {
        watch_at_ = options_.time->now() + options_.watch_period;
        const bool allowed = co_await may_act();
        if (!allowed) break;
      }
      const int start = static_cast<int>(rng()() & 1u);
      bool served = false;
      for (int i = 0; i < 2 && !served && open_; ++i) {
        if ((start + i) % 2 == 0) served = co_await poll_socket(buffer);
        else served = co_await poll_bus();
      }
      if (!open_) continue;
      if (served) {
        // A pass that found work never waits, so a peer that keeps the socket full would
        // hold this thread until its flood ends, and every reader of the bus on it would
        // lag behind and lose events. Let the other tasks run between passes.
        co_await asio::post(executor, asio::use_awaitable);
        continue;
      }
      // Both waits only report readiness and take nothing, so the one that loses the
      // race loses no data; the next pass reads what is there.
      boost::system::error_code wait_ec;
      if (watching()) {
        co_await (socket_.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, wait_ec)) ||
                  kt_events::broadcast::wait_ready(rx_) || options_.time->sleep_until(watch_at_));
      } else if (user_) {
        co_await (socket_.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, wait_ec)) ||
                  kt_events::broadcast::wait_ready(rx_));
      } else {
        wait_for_peer();
        co_await (socket_.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, wait_ec)) ||
                  kt_events::broadcast::wait_ready(rx_) || options_.time->sleep_until(register_by));
      }
    }
    kit::log::info(kTarget, "Server closing input thread for: {}", peer_.to_string());
  }

 private:
  // Let go for a newer connection while no user was registered (the cap's close).
  void let_go() {
    if (!open_ || user_) return;
    kit::log::info(kTarget, "Closing {}: let go for a newer connection before it registered", peer_.to_string());
    open_ = false;
    boost::system::error_code ec;
    socket_.cancel(ec);  // ends the wait on the socket; the loop then sees open_ unset
  }

  // Waiting for its peer's registration: the connection's place may go to a newer one,
  // and it takes its turn in its holder's line from now (a bus event does not move it).
  void wait_for_peer() {
    if (!slot_ || user_ || waiting_) return;
    slot_->idle(close_);
    waiting_ = true;
  }
  // The peer sent something: the place is kept while it is worked on. False when it was
  // let go meanwhile.
  bool peer_spoke() {
    if (!waiting_) return true;
    waiting_ = false;
    return slot_->busy();
  }

  // A registered recipe: its run and account are watched.
  bool watching() const { return user_ && trust_ && trust_->trust == PeerTrust::Recipe; }

  // Whether a recipe may act as `user`: its run goes on and, for a numbered user, the
  // account stands. Logs the refusal. Anything that is not a recipe is not asked.
  asio::awaitable<bool> recipe_may_act(UserId user) {
    if (!trust_ || trust_->trust != PeerTrust::Recipe) co_return true;
    if (!run_goes_on(*options_.processes, trust_->run)) {
      kit::log::warn(kTarget, "Closing {}: the run of its recipe of user {} (process {}) has ended", peer_.to_string(),
                     trust_->recipe_user, trust_->run.pid);
      co_return false;
    }
    const auto number = user.user_number();
    if (!number) co_return true;  // the lab: no account
    bool stands = false;
    if (options_.accounts) {
      const auto known = options_.accounts->known(*number);
      if (known) {
        stands = *known;
      } else {
        auto verdict = checked_by(*options_.accounts, *number);
        stands = co_await std::move(verdict);
      }
    }
    if (!stands) {
      kit::log::warn(kTarget, "Closing {}: the account of user {} is locked or gone", peer_.to_string(), *number);
      co_return false;
    }
    co_return true;
  }

  // The same for the registered user; a refusal closes the connection.
  asio::awaitable<bool> may_act() {
    bool allowed = true;
    if (watching()) {
      auto asked = recipe_may_act(*user_);
      allowed = co_await std::move(asked);
    }
    if (!allowed) open_ = false;
    co_return allowed;
  }

  // Reads what the socket holds without waiting; whether the branch was ready.
  asio::awaitable<bool> poll_socket(std::vector<char>& buffer) {
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
    if (would_block(ec)) co_return false;
    if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::connection_aborted) {
      open_ = false;
      co_return true;
    }
    if (ec) {
      // Any other read error would repeat on every pass: end the connection.
      kit::log::error(kTarget, "Error receiving: {}", kit::debug(common::io::Error::from(ec)));
      open_ = false;
      co_return true;
    }
    if (!peer_spoke()) {
      open_ = false;
      co_return true;
    }
    if (!scanner_.append(std::string_view(buffer.data(), n))) {
      kit::log::error(kTarget, "Closing {}: more than {} bytes without a complete command", peer_.to_string(),
                      CommandScanner::kDefaultCap);
      open_ = false;
      co_return true;
    }
    while (open_) {
      auto text = scanner_.next();
      if (!text) break;
      auto command = read_command(*text);
      if (!command) continue;  // not a command: dropped
      kit::log::debug(kTarget, "Socket command: {}", kit::log::clip(debug(*command)));
      co_await run_command(*command);
    }
    co_return true;
  }

  asio::awaitable<bool> poll_bus() {
    auto got = rx_.try_recv();
    if (!got) {
      if (got.error().is<kt_events::broadcast::Empty>()) co_return false;
      if (got.error().is<kt_events::broadcast::Closed>()) {
        open_ = false;
        co_return true;
      }
      kit::log::error(kTarget, "Error {}", kit::debug(got.error()));
      co_return true;
    }
    const auto& event = **got;
    if (event.is<events::Shutdown>()) {
      open_ = false;
    } else if (const auto* tx = event.get_if<events::TxTcpSocket>()) {
      kit::log::debug(kTarget, "{}", kit::debug(tx->value));
      if (socket_should_send(tx->value, peer_, registered_, user_)) {
        const bool allowed = co_await may_act();
        if (allowed) co_await write(tx->value.payload, "Error sending: {}");
      }
    }
    co_return true;
  }

  asio::awaitable<void> run_command(ClientCommandMessage& command) {
    switch (command.command) {
      case ClientCommand::RegisterUser: {
        auto user = UserId::from_value(command.payload);
        if (!user) co_return;
        if (!trust_) trust_ = trust_peer(*options_.processes, client_end_);
        if (trust_->trust == PeerTrust::Stranger) {
          kit::log::warn(kTarget,
                         "Refused registration of {} as user {}: its process neither runs under this program's "
                         "account nor is a recipe this program started",
                         peer_.to_string(), kit::debug(*user));
          open_ = false;
          co_return;
        }
        // A recipe is its user's code: it speaks for that user only, and for good.
        if (trust_->trust == PeerTrust::Recipe &&
            (user->to_string() != trust_->recipe_user || (user_ && *user_ != *user))) {
          kit::log::warn(kTarget, "Refused registration of {} as user {}: it is a recipe of user {}",
                         peer_.to_string(), kit::debug(*user), trust_->recipe_user);
          open_ = false;
          co_return;
        }
        auto asked = recipe_may_act(*user);
        const bool allowed = co_await std::move(asked);
        if (!allowed) {
          open_ = false;
          co_return;
        }
        // Registered: the cap keeps this connection from now on, as one of its user's.
        if (slot_ && (!user_ || *user_ != *user) && !slot_->move_to(holder_of(*user))) {
          kit::log::warn(kTarget, "Closing {}: user {} holds {} connections, the most one user may", peer_.to_string(),
                         user->to_string(), options_.max_per_user);
          open_ = false;
          co_return;
        }
        if (!user_) watch_at_ = options_.time->now() + options_.watch_period;
        user_ = *user;
        co_await write(registered_reply_, "Error acknowledging RegisterTCPSocketUser: {}");
        co_return;
      }
      case ClientCommand::RegisterEvents: {
        const bool allowed = co_await may_act();
        if (!allowed) co_return;
        registered_.set_all(false);
        auto names = kit::from_value<std::vector<std::string>>(command.payload);
        if (!names) {
          bad_events_.fail("Invalid events list: {}", kit::log::clip(names.error().to_string()));
        } else {
          for (const auto& name : *names) {
            auto kind = response::try_from(name);
            if (!kind) {
              bad_events_.fail("Unrecognized event: {}, {}", kit::debug(kit::log::clip(name)),
                               kit::log::clip(kit::debug(kind.error())));
              continue;
            }
            registered_.set(*kind);
            co_await write(ack_, "Error acknowledging RegisterTCPSocketEvents: {}");
          }
        }
        kit::log::debug(kTarget, "Registered events: {}", registered_.debug());
        co_return;
      }
      case ClientCommand::SocketMessage: {
        const bool allowed = co_await may_act();
        if (!allowed) co_return;
        auto event = to_event(SocketClientData{user_, peer_, command.command, std::move(command.payload)});
        if (!event) co_return;  // no user registered yet
        if (auto sent = bus_.send(std::make_shared<const events::GlobalEvent>(std::move(*event))); !sent)
          kit::log::error(kTarget, "Error sending after RxTcpSocket: {}", "no receiver");
        co_return;
      }
    }
  }

  // A write that fails or is not taken within the write timeout ends the connection: the
  // peer is gone or stopped reading, and a text cut short would garble every later one.
  asio::awaitable<void> write(std::string_view text, fmt::format_string<std::string> error_line) {
    if (!open_) co_return;
    boost::system::error_code ec;
    auto done = co_await (asio::async_write(socket_, asio::buffer(text.data(), text.size()),
                                            asio::redirect_error(asio::use_awaitable, ec)) ||
                          options_.time->sleep_for(options_.write_timeout));
    if (done.index() == 1) {
      kit::log::warn(kTarget, "Closing {}: a write was not taken within {} ms", peer_.to_string(),
                     std::chrono::duration_cast<std::chrono::milliseconds>(options_.write_timeout).count());
      open_ = false;
      co_return;
    }
    if (ec) {
      kit::log::error(kTarget, error_line, kit::debug(common::io::Error::from(ec)));
      open_ = false;
    }
  }

  tcp::socket socket_;
  events::SocketAddr peer_;
  std::optional<kt_util::network::ClientSocket> client_end_;  // the peer's socket, as the kernel names it
  events::Sender bus_;
  events::Receiver rx_;
  ServerOptions options_;
  std::string registered_reply_;
  const std::string ack_ = response::ack_ok();
  CommandScanner scanner_;
  RegisteredTCPServerResponses registered_;
  std::optional<UserId> user_;
  std::optional<common::system::ConnectionCap::Slot> slot_;
  std::function<void()> close_;  // lets this connection go, from any thread
  bool waiting_ = false;         // its place may be let go (wait_for_peer)
  std::optional<PeerIdentity> trust_;  // who the peer is: asked once, at the first registration
  Instant watch_at_{};                 // when a quiet recipe's run and account are asked next
  bool open_ = true;
  // A peer that keeps registering names that do not exist is logged once, then counted.
  kit::log::Repeated bad_events_{kTarget};
};

// The slot is given back when the connection (and its socket) is gone.
asio::awaitable<void> run_counted(common::system::ConnectionCap::Slot slot, tcp::socket socket,
                                  events::SocketAddr peer, std::optional<kt_util::network::ClientSocket> client_end,
                                  events::Sender bus, events::Receiver rx, std::string version,
                                  ServerOptions options) {
  Connection connection(std::move(socket), std::move(peer), client_end, std::move(bus), std::move(rx),
                        std::move(version), std::move(options), std::move(slot));
  co_await connection.run();
}

}  // namespace

events::SocketAddr to_socket_addr(const tcp::endpoint& endpoint) {
  auto ip = endpoint.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = ip.to_v6().to_v4();
  return events::SocketAddr{ip.to_string(), endpoint.port()};
}

asio::awaitable<std::expected<tcp::acceptor, common::io::Error>> bind_listener(std::string address) {
  using common::io::Error;
  using common::io::ErrorKind;
  auto resolved = co_await kt_util::network::resolve_socket_address(address);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const auto& endpoints = *resolved;
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;

  std::optional<Error> last;
  for (const auto& endpoint : endpoints) {
    tcp::acceptor acceptor(ex);
    if (acceptor.open(endpoint.protocol(), ec) || acceptor.set_option(tcp::acceptor::reuse_address(true), ec) ||
        acceptor.bind(endpoint, ec) || acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
      last = Error::from(ec);
      continue;
    }
    co_return std::move(acceptor);
  }
  if (last) co_return std::unexpected(*last);
  co_return std::unexpected(Error::custom(ErrorKind::InvalidInput, "could not resolve to any addresses"));
}

Server::Server(tcp::acceptor listener, events::Sender bus, std::string version, ServerOptions options)
    : listener_(std::move(listener)),
      bus_(std::move(bus)),
      version_(std::move(version)),
      options_(std::move(options)),
      cap_(common::system::connection_cap(options_.max_connections, common::system::descriptor_limit()),
           options_.max_per_user) {}

asio::awaitable<void> Server::run() { return kt_bg::detail::on_own_strand(serve()); }

asio::awaitable<void> Server::serve() {
  kit::log::info(kTarget, "Socket server thread started...");
  auto rx = events::GlobalChannels::subscribe(bus_).rx;
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  listener_.non_blocking(true, ec);
  bool running = true;
  bool full = false;  // logged once per spell of refusals
  while (running) {
    const int start = static_cast<int>(rng()() & 1u);
    bool served = false;
    for (int i = 0; i < 2 && !served && running; ++i) {
      if ((start + i) % 2 == 0) {
        boost::system::error_code accept_ec;
        tcp::socket socket = listener_.accept(accept_ec);
        if (would_block(accept_ec)) continue;
        served = true;
        if (accept_ec) {
          kit::log::debug(kTarget, "Accept error: {}", accept_ec.message());
          co_await (options_.time->sleep_for(kAcceptRetry) || kt_events::broadcast::wait_ready(rx));
          continue;
        }
        boost::system::error_code peer_ec, local_ec;
        const auto peer = socket.remote_endpoint(peer_ec);
        const auto local = socket.local_endpoint(local_ec);
        if (peer_ec || local_ec) continue;  // gone already
        const auto address = to_socket_addr(peer);
        if (!from_this_host(peer, local)) {
          kit::log::warn(kTarget, "Refused connection from {}: not this host", address.to_string());
          continue;  // the socket closes here
        }
        // One exact lookup, answered at once: the socket's account holds the place until
        // the connection registers.
        const auto client_end = options_.processes->client_socket(address, to_socket_addr(local));
        auto slot = cap_.take(holder_of(client_end, address));
        if (!slot) {
          if (!full) kit::log::warn(kTarget, "Refusing connections: {} are open, the most allowed", cap_.cap());
          full = true;
          continue;  // the socket closes here
        }
        if (full) kit::log::info(kTarget, "Accepting connections again");
        full = false;
        socket.set_option(tcp::no_delay(true), ec);
        kit::log::info(kTarget, "Client connected: {}", address.to_string());
        auto client_rx = events::GlobalChannels::subscribe(bus_).rx;
        asio::co_spawn(kt_bg::detail::new_strand(executor),
                       run_counted(std::move(*slot), std::move(socket), address, client_end, bus_,
                                   std::move(client_rx), version_, options_),
                       [address](std::exception_ptr e) {
                         if (!e) return;
                         try {
                           std::rethrow_exception(e);
                         } catch (const std::exception& error) {
                           kit::log::error(kTarget, "Connection task of {} failed: {}", address.to_string(), error.what());
                         }
                       });
      } else {
        auto got = rx.try_recv();
        if (!got && got.error().is<kt_events::broadcast::Empty>()) continue;
        served = true;
        if (!got) {
          if (got.error().is<kt_events::broadcast::Closed>()) running = false;
          continue;
        }
        if ((*got)->is<events::Shutdown>()) running = false;
      }
    }
    if (served || !running) continue;
    boost::system::error_code wait_ec;
    co_await (listener_.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, wait_ec)) ||
              kt_events::broadcast::wait_ready(rx));
  }
  kit::log::info(kTarget, "Socket server thread exiting...");
}

asio::awaitable<void> handle_client(tcp::socket socket, events::SocketAddr peer, events::Sender bus,
                                    events::Receiver rx, std::string version, ServerOptions options) {
  const auto client_end = options.processes->client_socket(peer, local_address(socket));
  Connection connection(std::move(socket), std::move(peer), client_end, std::move(bus), std::move(rx),
                        std::move(version), std::move(options), std::nullopt);
  co_await connection.run();
}

}  // namespace kt_bg::tcp
