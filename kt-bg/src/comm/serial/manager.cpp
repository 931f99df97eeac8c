// The serial manager. Its loops feed one mailbox, which the main loop takes one input at
// a time (so no input is lost when several are ready at once):
//   bus      StopAllWorkers and Shutdown (ResetLabDevices is handled on arrival)
//   inbox    reports of the workers (and of anyone else holding the inbox)
//   ticker   the port scan, once a second
//   workers  each worker's task, when it returns: its own reports, then its end
//
// A worker's handle leaves the map when the worker is told to stop, but the worker is
// not gone until its task has returned: until then its port and its id stay taken (the
// `stopping` list), so a scan never starts a second worker on a port it still holds.
// A worker's reports reach the mailbox before its end does, so an InterfaceError of an
// ending worker is handled while its id is still reserved and never names a newer
// worker. A Shutdown that finds a worker's inbox full is sent again at each scan until
// the worker takes it or has ended.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <variant>
#include <map>

#include "common/system/settings.hpp"
#include "kit/log.hpp"
#include "kt_app_lib/state.hpp"
#include "kt_bg/comm/serial/mod.hpp"
#include "kt_bg/lab_reset.hpp"
#include "kt_events/broadcast_asio.hpp"
#include "src/strand.hpp"

namespace kt_bg::comm::serial {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
namespace ev = kt_events::events;

namespace {

constexpr std::string_view kTarget = "kt_bg::comm::serial";
constexpr auto kScanPeriod = std::chrono::seconds(1);
constexpr auto kStartPause = std::chrono::milliseconds(1);

constexpr std::size_t kMailbox = 64;
constexpr std::size_t kRelay = 4;

struct WorkerHandle {
  SerialPortInfo port;
  EventSender stop;
  std::uint64_t serial = 0;  // tells apart workers that had the same id
  bool told = false;         // the worker has its Shutdown (or has ended)
};

struct BusEvent {
  EventPtr event;
};
struct InboxEvent {
  EventPtr event;
};
struct ScanTick {};
struct Ended {
  std::size_t id;
  std::uint64_t serial;
};
// Built as named values before they are sent: GCC 12 may destroy a temporary inside a
// co_await expression twice.
using Input = std::variant<BusEvent, InboxEvent, ScanTick, Ended>;

EventPtr shutdown_event() { return std::make_shared<const ev::GlobalEvent>(ev::Shutdown{}); }

}  // namespace

struct DeviceCommManager::State {
  SerialContext ctx;
  EventSender inbox_tx;
  EventReceiver inbox_rx;
  kt_events::queue::Sender<Input> mail_tx;
  kt_events::queue::Receiver<Input> mail_rx;
  std::map<std::size_t, WorkerHandle> workers;
  std::vector<std::pair<std::size_t, WorkerHandle>> stopping;
  std::uint64_t next_serial = 1;
  bool scan_queued = false;

  State(SerialContext c, std::pair<EventSender, EventReceiver> inbox,
        std::pair<kt_events::queue::Sender<Input>, kt_events::queue::Receiver<Input>> mailbox)
      : ctx(std::move(c)),
        inbox_tx(std::move(inbox.first)),
        inbox_rx(std::move(inbox.second)),
        mail_tx(std::move(mailbox.first)),
        mail_rx(std::move(mailbox.second)) {}

  bool taken_by_stopping(auto pred) const {
    return std::any_of(stopping.begin(), stopping.end(), [&](const auto& s) { return pred(s.first, s.second); });
  }

  bool port_is_active(const SerialPortInfo& port) const {
    for (const auto& [id, h] : workers)
      if (h.port == port) return true;
    return taken_by_stopping([&](std::size_t, const WorkerHandle& h) { return h.port == port; });
  }

  std::optional<std::size_t> next_id() const {
    for (std::size_t id = 0; id < SIZE_MAX; ++id)
      if (!workers.contains(id) && !taken_by_stopping([&](std::size_t s, const WorkerHandle&) { return s == id; }))
        return id;
    return std::nullopt;
  }

  // ---- workers ------------------------------------------------------------------------

  asio::awaitable<void> create_worker(std::size_t id, SerialPortInfo port) {
    kit::log::debug(kTarget, "DeviceManager adding worker: {}", id);
    stop_worker(id);
    auto queue = kt_events::queue::channel<EventPtr>(kWorkerInbox);
    const auto serial = next_serial++;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, worker_task(ctx, id, serial, port, std::move(queue.second), mail_tx), asio::detached);
    workers.insert_or_assign(id, WorkerHandle{std::move(port), std::move(queue.first), serial});
  }

  // The worker's reports go through a relay of its own, so that they reach the mailbox
  // before its end.
  static asio::awaitable<void> worker_task(SerialContext ctx, std::size_t id, std::uint64_t serial,
                                           SerialPortInfo port, EventReceiver inbox,
                                           kt_events::queue::Sender<Input> mail) {
    auto relay = kt_events::queue::channel<EventPtr>(kRelay);
    co_await run_worker(std::move(ctx), id, std::move(port), std::move(inbox), relay.first);
    // Sends fail only once the manager has gone; then nobody needs to know.
    for (auto report = relay.second.try_recv(); report; report = relay.second.try_recv()) {
      Input item = InboxEvent{std::move(*report)};
      auto sent = co_await mail.send(std::move(item));
      (void)sent;
    }
    Input ended = Ended{id, serial};
    auto sent = co_await mail.send(std::move(ended));
    (void)sent;
  }

  void on_ended(const Ended& e) {
    std::erase_if(stopping, [&](const auto& s) { return s.first == e.id && s.second.serial == e.serial; });
    // A worker that ended without a report (on Shutdown from the bus) serves no port either.
    if (auto it = workers.find(e.id); it != workers.end() && it->second.serial == e.serial) workers.erase(it);
  }

  static void tell(std::size_t id, WorkerHandle& h) {
    auto sent = h.stop.try_send(shutdown_event());
    if (sent || sent.error().reason.is<kt_events::queue::Closed>()) {
      h.told = true;
      return;
    }
    kit::log::error(kTarget, "Error sending shutdown signal to DeviceCommWorker[{}]: {}", id,
                    kit::debug(sent.error().reason));
  }

  void stop_worker(std::size_t id) {
    kit::log::debug(kTarget, "DeviceManager stopping worker: {}", id);
    auto it = workers.find(id);
    if (it == workers.end()) {
      kit::log::debug(kTarget, "DeviceCommWorker[{}] not found", id);
      return;
    }
    auto handle = std::move(it->second);
    workers.erase(it);
    tell(id, handle);
    stopping.emplace_back(id, std::move(handle));
  }

  asio::awaitable<void> stop_all_workers() {
    auto all = std::move(workers);
    workers.clear();
    for (auto& [id, handle] : all) {
      EventPtr stop = shutdown_event();
      auto sent = co_await handle.stop.send(std::move(stop));
      if (!sent)
        kit::log::error(kTarget, "Error sending shutdown signal: {}", kit::debug(sent.error()));
      handle.told = true;
      stopping.emplace_back(id, std::move(handle));
    }
  }

  void on_inbox(const ev::GlobalEvent& e) {
    const auto* failed = e.get_if<ev::InterfaceError>();
    if (!failed) return;
    if (const auto* serial = failed->value.get_if<kit::Case<"Serial", std::size_t>>()) stop_worker(serial->value);
  }

  void retell() {
    for (auto& [id, handle] : stopping)
      if (!handle.told) tell(id, handle);
  }

  // ---- the scan -----------------------------------------------------------------------

  asio::awaitable<void> scan() {
    retell();
    const auto& settings = *ctx.settings;
    if (auto ports = ctx.enumerator->available_ports()) {
      for (auto& port : *ports) {
        if (port_is_active(port) || !might_be_device(port) || settings.serial_port_is_blocked(port.port_name)) continue;
        auto id = next_id();
        if (!id) continue;
        co_await create_worker(*id, std::move(port));
        co_await ctx.time->sleep_for(kStartPause);
      }
    }
    if (settings.deployment.rpi) {
      SerialPortInfo pi{std::string(kPiUart), kit::Case<"Unknown">{}};
      if (!port_is_active(pi))
        if (auto id = next_id()) {
          co_await create_worker(*id, std::move(pi));
        }
    }
  }

  // ---- loops --------------------------------------------------------------------------

  asio::awaitable<void> park() { co_await ctx.time->sleep_until(Instant::max()); }

  asio::awaitable<void> bus_loop(ev::Receiver rx) {
    for (;;) {
      auto r = co_await kt_events::broadcast::recv(rx);
      if (!r && r.error().is<kt_events::broadcast::Cancelled>()) co_return;  // the manager is ending
      if (!r) {
        kit::log::error(kTarget, "Error {}", r.error().to_string());
        if (!r.error().is<kt_events::broadcast::Closed>()) continue;
        Input stop = BusEvent{shutdown_event()};
        co_await mail_tx.send(std::move(stop));
        co_await park();
      }
      // The workers forget their boards on this event and rediscover them; the list is
      // emptied first, on arrival (a worker's rediscovery waits for its next transmit
      // tick), unless another worker has already done so for this reset.
      if ((*r)->is<ev::ResetLabDevices>()) {
        clear_lab_once(*r, [this] { ctx.lab->clear(); });
        continue;
      }
      if (!(*r)->is<ev::StopAllWorkers>() && !(*r)->is<ev::Shutdown>()) continue;
      Input event = BusEvent{std::move(*r)};
      co_await mail_tx.send(std::move(event));
    }
  }

  asio::awaitable<void> inbox_loop() {
    for (;;) {
      auto r = co_await inbox_rx.recv();
      if (!r) co_return;  // cancelled: the manager is ending (it holds a sender, so never closed)
      Input event = InboxEvent{std::move(*r)};
      co_await mail_tx.send(std::move(event));
    }
  }

  asio::awaitable<void> ticker() {
    auto next = ctx.time->now();  // the first scan at once
    for (;;) {
      co_await ctx.time->sleep_until(next);
      next += kScanPeriod;
      if (next <= ctx.time->now()) next = ctx.time->now() + kScanPeriod;
      if (scan_queued) continue;
      scan_queued = true;
      Input tick = ScanTick{};
      co_await mail_tx.send(std::move(tick));
    }
  }

  asio::awaitable<void> main_loop() {
    for (;;) {
      auto got = co_await mail_rx.recv();
      if (!got) co_return;
      if (auto* bus = std::get_if<BusEvent>(&*got)) {
        if (bus->event->is<ev::StopAllWorkers>()) {
          co_await stop_all_workers();
        } else {
          co_await stop_all_workers();
          kit::log::info(kTarget, "DeviceCommManager worker shutting down...");
          co_return;
        }
      } else if (auto* inbox = std::get_if<InboxEvent>(&*got)) {
        on_inbox(*inbox->event);
      } else if (auto* ended = std::get_if<Ended>(&*got)) {
        on_ended(*ended);
      } else {
        scan_queued = false;
        co_await scan();
      }
    }
  }

  asio::awaitable<void> run() {
    kit::log::info(kTarget, "DeviceCommManager worker starting...");
    if (kit::log::enabled(kit::log::Level::Debug, kTarget))
      kit::log::debug(kTarget, "System Settings: {}", kit::debug(*ctx.settings));
    auto rx = ctx.bus.subscribe();
    if (auto ports = ctx.enumerator->available_ports(); ports && kit::log::enabled(kit::log::Level::Debug, kTarget))
      kit::log::debug(kTarget, "Available serial ports: {}", kit::debug(*ports));
    co_await (main_loop() || bus_loop(std::move(rx)) || inbox_loop() || ticker());
  }
};

DeviceCommManager::DeviceCommManager(SerialContext context)
    : state_(std::make_shared<State>(std::move(context), kt_events::queue::channel<EventPtr>(kManagerInbox),
                                     kt_events::queue::channel<Input>(kMailbox))) {}
DeviceCommManager::~DeviceCommManager() = default;

asio::awaitable<void> DeviceCommManager::run() {
  // The state stays alive for the whole run, whatever happens to the manager object.
  return kt_bg::detail::on_own_strand(serve(state_));
}

asio::awaitable<void> DeviceCommManager::serve(std::shared_ptr<State> state) { co_await state->run(); }

EventSender DeviceCommManager::inbox() const { return state_->inbox_tx; }
bool DeviceCommManager::port_is_active(const SerialPortInfo& port) const { return state_->port_is_active(port); }
std::optional<std::size_t> DeviceCommManager::get_next_available_worker_id() const { return state_->next_id(); }
std::vector<std::size_t> DeviceCommManager::worker_ids() const {
  std::vector<std::size_t> ids;
  for (const auto& [id, h] : state_->workers) ids.push_back(id);
  return ids;
}

SerialContext make_context(std::shared_ptr<kt_app_lib::AppStateInner> state, EventSender hal) {
  std::shared_ptr<const common::system::SystemSettings> settings(state, &state->settings());
  return SerialContext{std::make_shared<TermiosPorts>(),
                       std::make_shared<SysfsPortEnumerator>(),
                       app_lab_devices(state),
                       steady_time(),
                       settings,
                       state->channels().tx,
                       std::move(hal)};
}

}  // namespace kt_bg::comm::serial
