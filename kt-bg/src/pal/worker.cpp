#include "kt_bg/pal/mod.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "kit/log.hpp"
#include "kit/log_repeat.hpp"
#include "kit/serde.hpp"
#include "kit/time.hpp"
#include "kt_bg/lab_reset.hpp"
#include "kt_events/broadcast_asio.hpp"
#include "rpi_hal/kt_pal.hpp"
#include "rpi_hal/pal/linux_ports.hpp"
#include "src/strand.hpp"

namespace kt_bg::pal {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
namespace ev = kt_events::events;
using common::user::UserId;
using rpi_hal::kt_pal::KtPal;
using rpi_hal::interface::messages::CreateDeviceMessage;

namespace {

constexpr std::string_view kTarget = "kt_bg::pal";

kt_app_lib::error::Error app_error(rpi_hal::error::Error e) {
  return kt_app_lib::error::Error(common::error::Error(kit::Case<"RpiPal", rpi_hal::error::Error>{std::move(e)}));
}

std::int64_t tick_ms(Instant tick) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(tick.time_since_epoch()).count();
}

// One periodic timer: ticks at start, then every `period`; a late loop gets the missed
// ticks one after another.
struct Ticker {
  Duration period;
  Instant next;
  bool due(Instant now) const { return now >= next; }
  Instant take() { return std::exchange(next, next + period); }
};

// The worker's time source as the hub's monotonic clock.
class TimeSourceClock final : public kit::time::Clock {
 public:
  explicit TimeSourceClock(const TimeSource& time) : time_(&time) {}
  kit::time::Millis now_ms() const override { return tick_ms(time_->now()); }

 private:
  const TimeSource* time_;
};

// One status batch into DeviceHal's queue, waiting for room. A free coroutine: its
// arguments live in its own frame for as long as it waits.
asio::awaitable<void> ship(EventSender hal, ev::EventPtr event) {
  auto sent = co_await hal.send(std::move(event));
  if (!sent)
    kit::log::error(kTarget, "PalWorker error emitting GlobalEvent::HandleInterfaceData: {}", kit::debug(sent.error()));
}

class PalWorker {
 public:
  explicit PalWorker(PalContext ctx) : ctx_(std::move(ctx)) {}

  asio::awaitable<Result> run() {
    const std::string mode = "non-simulated";
    kit::log::info(kTarget, "PalWorker worker starting in {} mode...", mode);
    auto channels = ctx_.state->channels();  // events from now on wait for the loop
    const auto& settings = ctx_.state->settings();
    const auto now = ctx_.time->now();
    Ticker event{settings.pal_event_interval(), now};
    Ticker status{settings.pal_status_interval(), now};

    auto hub = KtPal::create(ctx_.ports, *ctx_.clock, steady_);
    if (!hub) co_return std::unexpected(app_error(std::move(hub.error())));
    hub_ = std::move(*hub);
    kit::log::debug(kTarget, "Pal launching in {} mode.", kit::debug(mode));
    if (auto r = init(); !r) co_return r;
    if (!hub_->has_devices()) {
      kit::log::info(kTarget, "No Pal devices created...shutting down.");
      co_return Result{};
    }

    bool bus_open = true;
    for (;;) {
      if (bus_open) {
        auto got = channels.rx.try_recv();
        if (got) {
          auto handled = handle(*got);
          if (!handled) co_return std::unexpected(std::move(handled.error()));
          if (!*handled) break;
          continue;
        }
        if (!got.error().is<kt_events::broadcast::Empty>()) {
          kit::log::error(kTarget, "Error {}", kit::debug(got.error()));
          // The application state keeps a sender for the life of the process; a closed
          // bus would report itself on every poll.
          if (got.error().is<kt_events::broadcast::Closed>()) bus_open = false;
          continue;
        }
      }
      const Instant now = ctx_.time->now();
      if (event.due(now)) {
        if (auto r = hub_->events(tick_ms(event.take())); !r)
          event_errors_.fail("PalWorker event task error: {}", kit::debug(r.error()));
        else
          event_errors_.clear();
        continue;
      }
      if (status.due(now)) {
        co_await send_status(tick_ms(status.take()));
        continue;
      }
      const Instant wake = std::min(event.next, status.next);
      if (bus_open) {
        co_await (kt_events::broadcast::wait_ready(channels.rx) || ctx_.time->sleep_until(wake));
      } else {
        co_await ctx_.time->sleep_until(wake);
      }
    }
    kit::log::info(kTarget, "PalWorker worker shutting down...");
    hub_.reset();  // closes the peripherals before the worker reports its end
    co_return Result{};
  }

 private:
  // Creates and boots the configured devices: in the hub, and in the lab's setup under
  // the id reserved for each.
  Result init() {
    auto pairs = ctx_.state->create_pal_device_messages();
    if (!pairs) return std::unexpected(std::move(pairs.error()));
    for (const auto& [create, add] : *pairs) {
      kit::log::debug(kTarget, "Creating Pal Device: {}, {}", kit::debug(create), kit::debug(add));
      if (auto r = hub_->create_device(create); !r) return std::unexpected(app_error(std::move(r.error())));
      if (auto r = ctx_.state->setup(UserId::lab()).add_device(add); !r)
        return std::unexpected(kt_app_lib::error::Error(std::move(r.error())));
    }
    if (auto r = hub_->boot(); !r) kit::log::error(kTarget, "PalWorker boot error: {}", kit::debug(r.error()));
    return {};
  }

  // One bus event; false once the worker is to stop.
  std::expected<bool, kt_app_lib::error::Error> handle(const ev::EventPtr& event) {
    const ev::GlobalEvent& e = *event;
    if (e.is<ev::Estop>()) {
      // Whoever it names: the PAL devices are the lab's and all of them stop.
      if (auto r = hub_->estop(); !r) kit::log::error(kTarget, "PalWorker estop error: {}", kit::debug(r.error()));
    } else if (e.is<ev::ResetLabDevices>()) {
      // The lab list is emptied once for this reset (by whichever worker sees it first)
      // before the devices are added again; the hub replaces its devices slot by slot.
      clear_lab_once(event, [&] { ctx_.state->get_device_list(UserId::lab()).clear(); });
      if (auto r = init(); !r) {
        hub_.reset();
        return std::unexpected(std::move(r.error()));
      }
    } else if (const auto* send = e.get_if<ev::SendInterfaceData>()) {
      const auto* pal = send->value->get_if<kit::Case<"Pal", common::interface::ProtocolCommandMessage>>();
      if (pal != nullptr) handle_command(pal->value);
    } else if (e.is<ev::Shutdown>()) {
      return false;
    }
    return true;
  }

  void handle_command(const common::interface::ProtocolCommandMessage& m) {
    auto r = hub_->handle_command(m.data, m.device_id);
    if (!r) {
      kit::log::error(kTarget, "PalWorker handle_command error: {}", kit::debug(r.error()));
      return;
    }
    if (!*r) return;
    if (auto w = write_settings(**r); !w)
      kit::log::error(kTarget, "PalWorker error write_settings: {}", kit::debug(w.error()));
  }

  // Stores one device's configuration in settings.toml: a fresh read, the slot's entry
  // replaced (its stored options kept), the file replaced, all under the settings lock.
  // A file without a `pal` section (or one that cannot be read) is left alone.
  Result write_settings(const CreateDeviceMessage& message) {
    auto r = common::system::SystemSettings::rewrite(
        ctx_.settings_file, [&](common::system::SystemSettings& doc) -> std::expected<bool, common::error::Error> {
          if (!doc.pal_section || !doc.pal_section->devices) return false;
          if (auto s = doc.pal_section->set_pal_device(message); !s) return std::unexpected(std::move(s.error()));
          return true;
        });
    if (!r) return std::unexpected(kt_app_lib::error::Error(std::move(r.error())));
    return {};
  }

  // The batch leaves from its own task so that a full DeviceHal queue never holds the loop.
  asio::awaitable<void> send_status(std::int64_t tick) {
    auto frames = hub_->generate_status_messages(tick);
    if (!frames) co_return;  // a failed status pass is skipped for this tick
    std::vector<common::interface::InterfaceMessage> batch;
    batch.reserve(frames->size());
    for (auto& [data, id] : *frames)
      batch.emplace_back(kit::Case<"Pal", common::interface::ProtocolCommandMessage>{{id, std::move(data)}});
    auto event = std::make_shared<const ev::GlobalEvent>(ev::HandleInterfaceData{std::move(batch)});
    asio::co_spawn(co_await asio::this_coro::executor, ship(ctx_.hal, std::move(event)), asio::detached);
  }

  PalContext ctx_;
  TimeSourceClock steady_{*ctx_.time};
  // The event pass runs every millisecond: a peripheral that keeps failing is logged
  // once and then counted.
  kit::log::Repeated event_errors_{kTarget};
  std::unique_ptr<KtPal> hub_;
};

}  // namespace

PalContext PalContext::real(kt_app_lib::AppState state, EventSender hal) {
  return {std::move(state), std::move(hal), std::make_shared<rpi_hal::pal::LinuxPortOpener>(), steady_time(),
          &kit::time::clock(), common::system::Environment::current()};
}

namespace {

asio::awaitable<Result> serve(PalContext context) {
  PalWorker worker(std::move(context));
  co_return co_await worker.run();
}

}  // namespace

asio::awaitable<Result> run(PalContext context) { return kt_bg::detail::on_own_strand(serve(std::move(context))); }

asio::awaitable<Result> run(kt_app_lib::AppState state, EventSender hal) {
  co_return co_await run(PalContext::real(std::move(state), std::move(hal)));
}

asio::awaitable<void> launch(PalContext context) {
  auto ended = co_await run(std::move(context));
  if (!ended) kit::log::error("kt_bg", "Error launching PalWorker: {}", kit::debug(ended.error()));
}

asio::awaitable<void> launch(kt_app_lib::AppState state, EventSender hal) {
  co_await launch(PalContext::real(std::move(state), std::move(hal)));
}

}  // namespace kt_bg::pal
