// DeviceHal's loop and the tasks it posts for bus events and device data.
#include "kt_bg/device_hal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <random>

#include "kit/log.hpp"
#include "kit/serde.hpp"
#include "kit/time.hpp"
#include "kt_app_lib/handlers/missing_device.hpp"
#include "kt_bg/device_hal/stored_params.hpp"
#include "src/device_hal/recipe_requests.hpp"
#include "kt_devices/create.hpp"
#include "kt_events/broadcast_asio.hpp"
#include "kt_events/response.hpp"
#include "src/strand.hpp"
#include "src/log_targets.hpp"

namespace kt_bg::device_hal {

namespace asio = boost::asio;
namespace ev = kt_events::events;
using common::interface::InterfaceMessage;
using common::user::UserId;
using kt_types::device::DeviceList;

namespace {


// ---- tasks --------------------------------------------------------------------------

// Through the add path every caller uses: a TFF set-up takes its id together with the
// six ids of its children, and then its children.
void add_task(const DeviceList& devices, const ev::AddDeviceMessage& message, kt_types::device::DeviceObj device) {
  if (auto id = kt_devices::add_device(devices, message, std::move(device)); !id)
    kit::log::error(kTarget, "DeviceHal: error adding new device of type {}: {}", kit::debug(message.mapping),
                    kit::debug(id.error()));
}

void delete_task(const DeviceList& devices, std::uint8_t id) {
  if (auto before = devices.before_delete_device(id, kt_devices::lifecycle()); !before)
    kit::log::error(kTarget, "DeviceHal: error before_delete_device: {}", kit::debug(before.error()));
  (void)devices.delete_device(id);  // an absent id is no error
}

asio::awaitable<void> queue_follow_ups(EventSender inbox, std::vector<InterfaceMessage> messages) {
  auto sent = co_await inbox.send(std::make_shared<const ev::GlobalEvent>(ev::HandleInterfaceData{std::move(messages)}));
  if (!sent) kit::log::error(kTarget, "{}", kit::debug(sent.error()));
}

// The owner and device of one message of a HandleInterfaceData batch; none for the
// Sim and Virtual messages, which carry no device data.
std::optional<std::pair<UserId, std::uint8_t>> addressee(const InterfaceMessage& m) {
  using namespace common::interface;
  if (const auto* e = m.get_if<kit::Case<"Ethernet", EthernetMessage>>())
    return std::pair(e->value.message.user_id, e->value.message.device_id);
  if (const auto* s = m.get_if<kit::Case<"Serial", SerialMessage>>())
    return std::pair(s->value.message.user_id, s->value.message.device_id);
  if (const auto* c = m.get_if<kit::Case<"Can", CanMessage>>())
    return std::pair(c->value.message.user_id, c->value.message.device_id);
  // The peripheral layer only ever drives the lab's devices.
  if (const auto* p = m.get_if<kit::Case<"Pal", ProtocolCommandMessage>>()) return std::pair(UserId::lab(), p->value.device_id);
  return std::nullopt;
}

// One message of device data: the device applies it under its write lock, records and
// publishes its recordables itself; its JSON goes to its user when it asks for that, and
// its follow-up messages come back through the inbox.
void interface_data_task(asio::any_io_executor ex, UserId owner, std::uint8_t id, const InterfaceMessage& message,
                         const DeviceList& devices, const ev::Sender& bus, const EventSender& inbox) {
  std::optional<std::string> published;
  kt_types::device::UpdateOutcome outcome;
  {
    auto device = devices.get_mut(id);
    if (!device) {
      kit::log::error(kTarget, "DeviceHal: invalid InterfaceMessage: {}", kit::debug(message));
      return;
    }
    auto out = device->update_and_record(message, kit::time::now_ms(), bus);
    if (!out) {
      kit::log::error(kTarget, "{}", kit::debug(out.error()));
      return;
    }
    outcome = std::move(*out);
    if (outcome.publish_device) published = kt_types::device::device_obj_json(*device);
  }
  if (published) {
    ev::TxWebSocketMessage tx{
        owner, kt_events::response::reply_text(kt_events::response::as_str(kt_events::response::Response::GetDevice),
                                               *published)};
    if (auto sent = bus.send(ev::TxWebSocket{std::move(tx)}); !sent) kit::log::error(kTarget, "{}", kit::debug(sent.error()));
  }
  if (outcome.messages && !outcome.messages->empty())
    asio::co_spawn(ex, queue_follow_ups(inbox, std::move(*outcome.messages)), asio::detached);
}

}  // namespace

// ---- the loop -----------------------------------------------------------------------

struct DeviceHal::Loop {
  kt_app_lib::AppState state;
  ev::Sender bus;
  ev::Receiver rx;
  EventReceiver inbox;
  EventSender inbox_tx;
  std::shared_ptr<TimeSource> time;
  ev::SocketAddr recipe_port;
  std::minstd_rand rng{std::random_device{}()};
  // What a wait took while another input won the race, handled on a later pass.
  std::optional<kt_events::broadcast::RecvResult<ev::GlobalEvent>> bus_held;
  std::optional<ev::EventPtr> inbox_held;
  PidTickLog pid_log;

  enum class Step { Idle, Handled, Stop };

  Loop(kt_app_lib::AppState s, ev::Sender b, EventReceiver in, EventSender in_tx, std::shared_ptr<TimeSource> t,
       ev::SocketAddr port)
      : state(std::move(s)),
        bus(std::move(b)),
        rx(bus.subscribe()),
        inbox(std::move(in)),
        inbox_tx(std::move(in_tx)),
        time(std::move(t)),
        recipe_port(std::move(port)) {}

  // ---- bus ----

  Step poll_bus(const asio::any_io_executor& ex) {
    std::optional<kt_events::broadcast::RecvResult<ev::GlobalEvent>> got = std::exchange(bus_held, std::nullopt);
    if (!got) {
      auto polled = rx.try_recv();
      if (polled) {
        got.emplace(std::move(*polled));
      } else if (const auto* lag = polled.error().get_if<kt_events::broadcast::Lagged>()) {
        got.emplace(std::unexpected(kt_events::broadcast::RecvError(*lag)));
      } else if (polled.error().is<kt_events::broadcast::Closed>()) {
        got.emplace(std::unexpected(kt_events::broadcast::RecvError(kt_events::broadcast::Closed{})));
      } else {
        return Step::Idle;
      }
    }
    if (!*got) {
      kit::log::error(kTarget, "Error {}", kit::debug(got->error()));
      // The state keeps a sender for the life of the process: a closed bus means it is
      // being torn down.
      return got->error().is<kt_events::broadcast::Closed>() ? Step::Stop : Step::Handled;
    }
    return on_bus(ex, std::move(**got));
  }

  Step on_bus(const asio::any_io_executor& ex, ev::EventPtr event) {
    const ev::GlobalEvent& e = *event;
    if (const auto* add = e.get_if<ev::AddDevice>()) {
      auto device = kt_devices::create_device(add->value);
      if (!device) {
        kit::log::error(kTarget, "DeviceHal: unrecognized device type {}", kit::debug(add->value.mapping));
        return Step::Handled;
      }
      asio::post(ex, [devices = state->get_device_list(add->value.user_id), event, device = std::move(*device)]() mutable {
        add_task(devices, event->get_if<ev::AddDevice>()->value, std::move(device));
      });
    } else if (const auto* del = e.get_if<ev::DeleteDevice>()) {
      asio::post(ex, [devices = state->get_device_list(del->value.user_id), id = del->value.device_id] {
        delete_task(devices, id);
      });
    } else if (const auto* rec = e.get_if<ev::DeviceRecordableUpdated>()) {
      asio::post(ex, [list = state->get_stored_device_params(rec->value.user_id), event] {
        store_device_samples(list, event->get_if<ev::DeviceRecordableUpdated>()->value);
      });
    } else if (const auto* stop = e.get_if<ev::Estop>()) {
      (void)state->disable_pid_controllers(stop->value.user_id);
      // Every device of the user stops; the message's device id is not used.
      asio::post(ex, [devices = state->get_device_list(stop->value.user_id)] { devices.estop(); });
    } else if (const auto* missing = e.get_if<ev::MissingDevice>()) {
      asio::post(ex, [state = state, devices = state->get_device_list(UserId::lab()), id = missing->value] {
        delete_task(devices, id);
        (void)kt_app_lib::handlers::handle_missing_lab_device(id, state);
      });
    } else if (const auto* params = e.get_if<ev::UserRecordableUpdated>()) {
      asio::post(ex, [list = state->get_stored_user_params(params->value.user_id), event] {
        store_user_params(list, event->get_if<ev::UserRecordableUpdated>()->value.data, kit::time::now_ms());
      });
    } else if (e.is<ev::RxTcpSocket>()) {
      // One task per request: two requests of one process may be answered in either order.
      asio::post(ex, [ex, state = state, bus = bus, event, port = recipe_port] {
        serve_recipe_request(state, bus, event->get_if<ev::RxTcpSocket>()->value, port,
                             [ex](std::function<void()> task) { asio::post(ex, std::move(task)); });
      });
    } else if (e.is<ev::Shutdown>()) {
      kit::log::info(kTarget, "DeviceHal worker shutting down...");
      return Step::Stop;
    }
    // Everything else is for other workers.
    return Step::Handled;
  }

  // ---- inbox ----

  Step poll_inbox(const asio::any_io_executor& ex) {
    std::optional<ev::EventPtr> got = std::exchange(inbox_held, std::nullopt);
    if (!got) {
      auto polled = inbox.try_recv();
      if (!polled) return Step::Idle;  // empty; it cannot close while inbox_tx lives
      got.emplace(std::move(*polled));
    }
    on_inbox(ex, std::move(*got));
    return Step::Handled;
  }

  // One task per message; each shares the event rather than copying its frame.
  void on_inbox(const asio::any_io_executor& ex, ev::EventPtr event) {
    const auto* data = event->get_if<ev::HandleInterfaceData>();
    if (!data) return;
    if (kit::log::enabled(kit::log::Level::Debug, kTarget))
      kit::log::debug(kTarget, "DeviceHal: handling InterfaceMessages {}", kit::debug(data->value));
    for (std::size_t i = 0; i < data->value.size(); ++i) {
      auto to = addressee(data->value[i]);
      if (!to) continue;
      asio::post(ex, [ex, event, i, owner = to->first, id = to->second, devices = state->get_device_list(to->first),
                      bus = bus, inbox = inbox_tx] {
        interface_data_task(ex, owner, id, event->get_if<ev::HandleInterfaceData>()->value[i], devices, bus, inbox);
      });
    }
  }

  // ---- waiting ----

  // Waits until the bus or the inbox may have something or `deadline` has come. A
  // receive that completed with an event although another branch won keeps it.
  asio::awaitable<void> park(Instant deadline) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, bus_ex, bus_got, inbox_ex, inbox_got, sleep_ex] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, kt_events::broadcast::recv(rx), asio::deferred),
            asio::co_spawn(ex, inbox.recv(), asio::deferred),
            asio::co_spawn(ex, time->sleep_until(deadline), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)sleep_ex;  // a sleep cut short by the others
    if (!bus_ex && (bus_got || !bus_got.error().is<kt_events::broadcast::Cancelled>())) bus_held = std::move(bus_got);
    if (!inbox_ex && inbox_got) inbox_held = std::move(*inbox_got);
  }

  asio::awaitable<void> run() {
    kit::log::info(kTarget, "DeviceHal worker starting...");
    const auto& app = state->settings().settings.app;
    const auto start = time->now();
    Interval sim(start, tick_period(app ? app->sim_tick_ms : std::nullopt, "sim_tick_ms"));
    Interval pid(start, tick_period(app ? app->pid_tick_ms : std::nullopt, "pid_tick_ms"));
    // The loop runs on its strand; the tasks it posts run beside it on every thread.
    auto ex = kt_bg::detail::unstranded(co_await asio::this_coro::executor);
    std::uniform_int_distribution<int> first_branch(0, 3);
    for (;;) {
      const int first = first_branch(rng);
      Step step = Step::Idle;
      for (int k = 0; k < 4 && step == Step::Idle; ++k) {
        switch ((first + k) % 4) {
          case 0:
            step = poll_bus(ex);
            break;
          case 1:
            step = poll_inbox(ex);
            break;
          case 2:
            if (auto at = pid.poll(time->now())) {
              pid_tick(state, bus, *at, pid_log);
              step = Step::Handled;
            }
            break;
          default:
            // Unlike the PID tick, the simulation is stamped with the instant it runs at:
            // a late burst of ticks then advances the devices to now, not to past,
            // evenly spaced instants.
            if (const auto t = time->now(); sim.poll(t)) {
              sim_tick(state, bus, t, kit::time::now_ms());
              step = Step::Handled;
            }
            break;
        }
      }
      if (step == Step::Stop) co_return;
      if (step == Step::Idle) co_await park(std::min(pid.next(), sim.next()));
    }
  }
};

DeviceHal::DeviceHal(kt_app_lib::AppState state, ev::Sender bus, EventReceiver inbox, EventSender inbox_tx,
                     std::shared_ptr<TimeSource> time, ev::SocketAddr recipe_port)
    : loop_(std::make_unique<Loop>(std::move(state), std::move(bus), std::move(inbox), std::move(inbox_tx),
                                   std::move(time), std::move(recipe_port))) {}

DeviceHal::~DeviceHal() = default;

asio::awaitable<void> DeviceHal::run() { return kt_bg::detail::on_own_strand(loop_->run()); }

}  // namespace kt_bg::device_hal
