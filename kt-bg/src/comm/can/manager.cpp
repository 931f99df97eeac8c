// The CAN manager. Four loops share its state on the manager's strand and end together
// when the bus loop sees Shutdown:
//   bus     the program's bus
//   nmt     network-management frames (only logged)
//   lss     id requests from nodes
//   inbox   MissingDevice and commands from the workers
// Sends into a worker's queue are awaited: a worker whose queue is full holds the loop
// that routes to it. Table entries carry a serial number so that a stop that awaited its
// send never removes a worker created meanwhile for the same id.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unordered_map>

#include "kit/log.hpp"
#include "kt_bg/comm/can/mod.hpp"
#include "kt_bg/lab_reset.hpp"
#include "kt_events/broadcast_asio.hpp"
#include "src/comm/can/async_raw.hpp"
#include "src/strand.hpp"
#include "src/log_targets.hpp"

namespace kt_bg::comm::can {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
namespace ev = kt_events::events;

namespace {

constexpr std::uint32_t kNmtId = 0x000;
constexpr std::uint32_t kLssRequestId = 0x7E4;
constexpr std::uint32_t kLssReplyId = 0x7E5;
constexpr std::size_t kLssMinLength = 6;
constexpr int kAssignTries = 10;
constexpr std::uint8_t kNmtReset = 0x81;
constexpr std::uint8_t kNmtStop = 0x02;

struct WorkerHandle {
  EventSender tx;
  std::uint64_t serial = 0;
};

std::optional<std::uint8_t> routed_id(const common::interface::InterfaceMessage& m) {
  using namespace common::interface;
  if (const auto* e = m.get_if<kit::Case<"Ethernet", EthernetMessage>>()) return e->value.message.device_id;
  if (const auto* s = m.get_if<kit::Case<"Serial", SerialMessage>>()) return s->value.message.device_id;
  if (const auto* c = m.get_if<kit::Case<"Can", CanMessage>>()) return c->value.message.device_id;
  if (const auto* p = m.get_if<kit::Case<"Pal", ProtocolCommandMessage>>()) return p->value.device_id;
  return std::nullopt;  // Sim, Virtual
}

}  // namespace

struct DeviceCommManager::State {
  CanContext ctx;
  EventSender inbox_tx;
  EventReceiver inbox_rx;
  std::unordered_map<std::uint8_t, WorkerHandle> workers;
  std::uint64_t next_serial = 1;
  std::optional<detail::AsyncRaw> nmt_tx, nmt_rx, lss_tx, lss_rx;
  bool started = false;

  State(CanContext c, std::pair<EventSender, EventReceiver> inbox)
      : ctx(std::move(c)), inbox_tx(std::move(inbox.first)), inbox_rx(std::move(inbox.second)) {}

  // ---- network management -------------------------------------------------------------

  void nmt_write(std::uint8_t command) {
    const std::array<std::uint8_t, 8> bytes{command, 0, 0, 0, 0, 0, 0, 0};
    auto frame = CanFrame::standard(kNmtId, bytes);
    if (auto w = nmt_tx->write(*frame); !w)
      kit::log::error(kTarget, "NMTManager error writing to socket: {}", kit::debug(w.error()));
  }

  // The lab list is cleared before the reset goes out, so every node that asks for an id
  // again after the reset lands in the emptied list.
  void reset_all() {
    ctx.lab->clear();
    nmt_write(kNmtReset);
  }
  // A reset from the bus: the PAL worker re-creates its lab devices on the same event,
  // so the list is cleared only by whichever of the two sees the event first.
  void reset_all(const EventPtr& reset) {
    clear_lab_once(reset, [this] { ctx.lab->clear(); });
    nmt_write(kNmtReset);
  }
  void estop() { nmt_write(kNmtStop); }

  // ---- id assignment ------------------------------------------------------------------

  void handle_lss(const CanFrame& frame) {
    if (frame.id != kLssRequestId) {
      kit::log::error(kTarget, "Unrecognized LSSManager frame id: {}", frame.id);
      return;
    }
    // A request carries at least 6 bytes; a shorter frame has no byte 5 to look at.
    if (frame.len < kLssMinLength) {
      kit::log::debug(kTarget, "LSSManager short frame dropped: {}", debug(frame));
      return;
    }
    if (frame.data[5] == 0xFF) return;
    std::optional<std::uint8_t> id;
    for (int i = 0; i < kAssignTries && !id; ++i) {
      auto got = ctx.lab->add_temp_device(std::nullopt);
      if (!got) continue;
      if (*got > kMaxNodeId) {
        // Beyond the node range, 0x180|id would fall on another node's ids: give it back.
        (void)ctx.lab->delete_device(*got);
        break;
      }
      id = *got;
    }
    if (!id) {
      kit::log::error(kTarget, "Could not assign device id!");
      return;
    }
    CanFrame reply = frame;
    reply.id = kLssReplyId;
    reply.extended = false;
    reply.data[4] = *id;
    kit::log::debug(kTarget, "LSSManager assigning device ID: {}", *id);
    if (auto w = lss_tx->write(reply); !w) {
      kit::log::error(kTarget, "LSSManager assignment error: {}", kit::debug(w.error()));
      // The node never hears of the id: release it instead of leaking the placeholder.
      (void)ctx.lab->delete_device(*id);
      return;
    }
    if (auto sent = ctx.bus.send(ev::GlobalEvent(ev::AddCommWorker{*id})); !sent)
      kit::log::error(kTarget, "LSSManager error emitting GlobalEvent::AddCommWorker: {}", kit::debug(sent.error()));
  }

  // ---- workers ------------------------------------------------------------------------

  asio::awaitable<void> create_worker(std::uint8_t id) {
    kit::log::debug(kTarget, "DeviceManager adding worker: {}", id);
    co_await stop_worker(id);
    auto [tx, rx] = kt_events::queue::channel<EventPtr>(kWorkerInbox);
    const auto serial = next_serial++;
    workers.insert_or_assign(id, WorkerHandle{tx, serial});
    asio::co_spawn(co_await asio::this_coro::executor, run_worker(ctx, id, std::move(rx), inbox_tx), asio::detached);
  }

  asio::awaitable<void> stop_worker(std::uint8_t id) {
    kit::log::debug(kTarget, "DeviceManager stopping worker: {}", id);
    auto it = workers.find(id);
    if (it == workers.end()) {
      kit::log::debug(kTarget, "DeviceCommWorker[{}] not found", id);
      co_return;
    }
    auto handle = it->second;
    auto sent = co_await handle.tx.send(std::make_shared<const ev::GlobalEvent>(ev::Shutdown{}));
    if (!sent) {
      kit::log::error(kTarget, "Error sending shutdown signal to DeviceCommWorker[{}]", id);
      co_return;
    }
    if (auto now = workers.find(id); now != workers.end() && now->second.serial == handle.serial) workers.erase(now);
  }

  asio::awaitable<void> stop_all() {
    auto all = std::move(workers);
    workers.clear();
    for (auto& [id, handle] : all) {
      auto sent = co_await handle.tx.send(std::make_shared<const ev::GlobalEvent>(ev::Shutdown{}));
      if (!sent) kit::log::error(kTarget, "Error sending shutdown signal: {}", kit::debug(sent.error()));
    }
  }

  asio::awaitable<void> route(const EventPtr& event, const common::interface::InterfaceMessage& m) {
    auto id = routed_id(m);
    if (!id) co_return;
    auto it = workers.find(*id);
    if (it == workers.end()) co_return;
    auto tx = it->second.tx;
    if (auto sent = co_await tx.send(event); !sent)
      kit::log::error(kTarget, "Error sending command message signal: {}", kit::debug(sent.error()));
  }

  // ---- loops --------------------------------------------------------------------------

  asio::awaitable<void> bus_loop(ev::Receiver rx) {
    for (;;) {
      auto got = co_await kt_events::broadcast::recv(rx);
      if (!got) {
        kit::log::error(kTarget, "Error {}", kit::debug(got.error()));
        if (got.error().is<kt_events::broadcast::Closed>()) co_return;
        continue;
      }
      const EventPtr& event = *got;
      const ev::GlobalEvent& e = *event;
      if (const auto* add = e.get_if<ev::AddCommWorker>()) {
        co_await create_worker(add->value);
      } else if (e.is<ev::Estop>()) {
        estop();
      } else if (const auto* missing = e.get_if<ev::MissingDevice>()) {
        co_await stop_worker(missing->value);
      } else if (e.is<ev::ResetLabDevices>()) {
        reset_all(event);
      } else if (const auto* send = e.get_if<ev::SendInterfaceData>()) {
        co_await route(event, *send->value);
      } else if (const auto* stop = e.get_if<ev::StopCommWorker>()) {
        co_await stop_worker(stop->value);
      } else if (e.is<ev::StopAllWorkers>()) {
        co_await stop_all();
      } else if (e.is<ev::Shutdown>()) {
        co_await stop_all();
        kit::log::info(kTarget, "DeviceCommManager worker shutting down...");
        co_return;
      }
    }
  }

  asio::awaitable<void> nmt_loop() {
    for (;;) {
      auto frame = co_await nmt_rx->read();
      if (frame) kit::log::debug(kTarget, "NMTManager recv: {}", debug(*frame));
      else kit::log::error(kTarget, "Error {}", kit::debug(frame.error()));
    }
  }

  asio::awaitable<void> lss_loop() {
    for (;;) {
      auto frame = co_await lss_rx->read();
      if (!frame) {
        kit::log::error(kTarget, "Error {}", kit::debug(frame.error()));
        continue;
      }
      kit::log::debug(kTarget, "LSSManager recv: {}", debug(*frame));
      handle_lss(*frame);
    }
  }

  asio::awaitable<void> inbox_loop() {
    for (;;) {
      auto got = co_await inbox_rx.recv();
      if (!got) co_return;
      const EventPtr& event = *got;
      if (const auto* missing = event->get_if<ev::MissingDevice>()) {
        co_await stop_worker(missing->value);
        if (auto d = ctx.lab->delete_device(missing->value); !d)
          kit::log::error(kTarget, "Error deleting device: {}", kit::debug(d.error()));
      } else if (const auto* send = event->get_if<ev::SendInterfaceData>()) {
        co_await route(event, *send->value);
      }
    }
  }
};

DeviceCommManager::DeviceCommManager(CanContext context)
    : state_(std::make_shared<State>(std::move(context), kt_events::queue::channel<EventPtr>(kManagerInbox))) {}
DeviceCommManager::~DeviceCommManager() = default;

EventSender DeviceCommManager::inbox() const { return state_->inbox_tx; }

asio::awaitable<std::expected<void, error::Error>> DeviceCommManager::run() {
  return kt_bg::detail::on_own_strand(serve(state_));
}

// On the manager's strand: the sockets below, and so every wait on them, belong to it.
asio::awaitable<std::expected<void, error::Error>> DeviceCommManager::serve(std::shared_ptr<State> state) {
  State& s = *state;  // the loops below outlive nothing but this frame
  kit::log::info(kTarget, "DeviceCommManager worker starting...");
  auto rx = s.ctx.bus.subscribe();
  auto ex = co_await asio::this_coro::executor;

  using Opened = std::expected<detail::AsyncRaw, error::Error>;
  auto open = [&](std::uint32_t id, std::uint32_t mask) -> Opened {
    auto sock = s.ctx.platform->open_raw(s.ctx.interface);
    if (!sock) return std::unexpected(error::Error(kit::Case<"CanSocket", common::io::Error>{sock.error()}));
    const CanFilter filter{id, mask};
    if (auto f = (*sock)->set_filter(std::span(&filter, 1)); !f)
      return std::unexpected(error::Error(kit::Case<"CanFilterSet", common::io::Error>{f.error()}));
    auto a = detail::AsyncRaw::make(ex, std::move(*sock));
    if (!a) return std::unexpected(error::Error(kit::Case<"CanSocket", common::io::Error>{a.error()}));
    return std::move(*a);
  };
  auto nmt_tx = open(kNmtId, 0xFFF);
  if (!nmt_tx) co_return std::unexpected(nmt_tx.error());
  auto nmt_rx = open(kNmtId, 0x780);
  if (!nmt_rx) co_return std::unexpected(nmt_rx.error());
  auto lss_tx = open(kLssReplyId, 0xFFF);
  if (!lss_tx) co_return std::unexpected(lss_tx.error());
  auto lss_rx = open(kLssRequestId, 0xFFF);
  if (!lss_rx) co_return std::unexpected(lss_rx.error());
  s.nmt_tx.emplace(std::move(*nmt_tx));
  s.nmt_rx.emplace(std::move(*nmt_rx));
  s.lss_tx.emplace(std::move(*lss_tx));
  s.lss_rx.emplace(std::move(*lss_rx));

  s.reset_all();
  co_await (s.bus_loop(std::move(rx)) || s.nmt_loop() || s.lss_loop() || s.inbox_loop());
  s.nmt_tx.reset();
  s.nmt_rx.reset();
  s.lss_tx.reset();
  s.lss_rx.reset();
  co_return std::expected<void, error::Error>{};
}

}  // namespace kt_bg::comm::can
