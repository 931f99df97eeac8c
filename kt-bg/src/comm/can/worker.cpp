// One CAN node's worker. Six loops share the worker's state on the worker's strand and end
// together: the first to return (Shutdown, or the heartbeat watch) cancels the others.
//   queue      commands from the manager
//   timed      repeated writes of the last command with a period
//   check      the heartbeat watch, every second
//   channel    PDUs from the node (one protocol frame each)
//   heartbeat  heartbeat frames from the node
//   forward    the node's frames on to DeviceHal
// Frames for DeviceHal go through one forwarding queue per worker, so that they reach
// DeviceHal in the order the node sent them; when DeviceHal is full the channel loop
// waits (the kernel keeps buffering) instead of piling up tasks.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "kit/log.hpp"
#include "kt_bg/comm/can/mod.hpp"
#include "kt_protocol/command/codec.hpp"
#include "kt_protocol/command/codes.hpp"
#include "src/comm/can/async_raw.hpp"
#include "src/strand.hpp"
#include "src/log_targets.hpp"

namespace kt_bg::comm::can {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
namespace ev = kt_events::events;
using common::interface::CanMessage;
using common::interface::InterfaceMessage;
using common::interface::Message;
using common::user::UserId;

namespace {

// With a 5 ms pause after each failed attempt, a write that keeps failing spends 50 ms in pauses
// before it is given up.
constexpr int kOneShotAttempts = 10;
constexpr auto kRetryDelay = std::chrono::milliseconds(5);
constexpr auto kCheckPeriod = std::chrono::seconds(1);

std::string hex(std::span<const std::uint8_t> bytes) { return kit::log::hex_bytes(bytes, 2); }

ev::EventPtr can_event_for_hal(std::uint8_t id, const kt_protocol::Data& frame) {
  Message m{UserId::lab(), id, frame, std::nullopt, std::nullopt};
  std::vector<InterfaceMessage> list;
  list.emplace_back(kit::Case<"Can", CanMessage>{CanMessage{std::move(m)}});
  return std::make_shared<const ev::GlobalEvent>(ev::HandleInterfaceData{std::move(list)});
}

// Lives in the coroutine frame of serve() while the loops run. All loops run on one strand, so the
// fields need no lock, but any of them may change across a co_await. Detached tasks can outlive
// the worker and therefore take copies instead of touching its members.
struct Worker {
  CanContext ctx;
  std::uint8_t id;
  EventReceiver inbox;
  EventSender manager;
  isotp_socket::IsoTpSocketA channel;
  detail::AsyncRaw heartbeat;

  // Bytes of the latest command. Repetitions send from here, so a new command replaces the
  // repeated content as well.
  std::vector<std::uint8_t> tx_buffer;
  bool timed_active = false;
  Duration period = kCheckPeriod;
  Instant next_timed{};
  // Empty until the first heartbeat or the first check, whichever comes first.
  std::optional<Instant> last_heartbeat;
  // Switches channel_loop from parsing frames to forwarding them; once set, it stays set for this
  // worker's life.
  bool identified = false;
  // Wakes the timed loop when a command starts, replaces or ends the repetition.
  asio::steady_timer retimed;
  EventSender forward_tx;
  EventReceiver forward_rx;

  // The retimed timer is set to the latest possible instant, so in practice a wait on it ends
  // through cancel() and not by expiry.
  Worker(CanContext c, std::uint8_t node, EventReceiver in, EventSender mgr, isotp_socket::IsoTpSocketA ch,
         detail::AsyncRaw hb, asio::any_io_executor ex, std::pair<EventSender, EventReceiver> fwd)
      : ctx(std::move(c)),
        id(node),
        inbox(std::move(in)),
        manager(std::move(mgr)),
        channel(std::move(ch)),
        heartbeat(std::move(hb)),
        retimed(ex, Instant::max()),
        forward_tx(std::move(fwd.first)),
        forward_rx(std::move(fwd.second)) {
    // Reserves room for the largest protocol frame, so that assigning a command's bytes needs no
    // new allocation.
    tx_buffer.reserve(kt_protocol::Data::kCapacity);
  }

  // ---- writes -------------------------------------------------------------------------

  void one_shot() {
    auto write = channel.write(tx_buffer);
    kit::log::debug(kTarget, "DeviceCommWorker[{}] one-shot write: {}", id, kit::log::hex_bytes(tx_buffer));
    if (!write) {
      kit::log::error(kTarget, "DeviceCommWorker[{}] one-shot write error: {}", id, kit::debug(write.error()));
      return;
    }
    // Spawned rather than awaited, so queue_loop can take the next command while this transfer and
    // its retries are still running.
    asio::co_spawn(retimed.get_executor(), one_shot_task(id, std::move(*write), ctx.time), asio::detached);
  }

  // Static, with everything it needs passed by value: the worker may be gone while attempts are
  // still pending.
  static asio::awaitable<void> one_shot_task(std::uint8_t id, isotp_socket::IsoTpSocketWriteFuture write,
                                             std::shared_ptr<TimeSource> time) {
    for (int attempt = 0; attempt < kOneShotAttempts; ++attempt) {
      // Each attempt runs a clone and keeps the original for the next one. A failed clone also
      // uses up an attempt and its pause.
      auto copy = write.try_clone();
      if (copy) {
        auto done = co_await copy->run();
        if (done) {
          kit::log::debug(kTarget, "DeviceCommWorker[{}] one-shot write ok on attempt: {}", id, attempt);
          co_return;
        }
        kit::log::error(kTarget, "DeviceCommWorker[{}] await one-shot write error: {}, {} attempts remaining", id,
                        kit::debug(done.error()), kOneShotAttempts - attempt);
      }
      co_await time->sleep_for(kRetryDelay);
    }
  }

  // Sends the buffer once for the current period. Unlike a one-shot it has no retries; the next
  // period sends the buffer again anyway.
  void timed_write() {
    auto write = channel.write(tx_buffer);
    kit::log::debug(kTarget, "DeviceCommWorker[{}] timed_tx wrote: {}", id, kit::log::hex_bytes(tx_buffer));
    if (!write) {
      kit::log::error(kTarget, "DeviceCommWorker[{}] write error: {}", id, kit::debug(write.error()));
      return;
    }
    // The lambda captures nothing and takes id and write as parameters. Parameters are kept in the
    // coroutine frame, whereas captures would die with the temporary lambda at the end of this
    // statement.
    asio::co_spawn(
        retimed.get_executor(),
        [](std::uint8_t id, isotp_socket::IsoTpSocketWriteFuture w) -> asio::awaitable<void> {
          if (co_await w.run()) kit::log::debug(kTarget, "DeviceCommWorker[{}] write ok...", id);
        }(id, std::move(*write)),
        asio::detached);
  }

  // Makes the message the current command, either sent once or repeated. Cancelling retimed only
  // queues the wake-up of timed_loop, so that loop resumes after this function has finished and
  // sees buffer, flag, period and deadline as one consistent set.
  void command(const Message& m) {
    auto bytes = m.data.as_slice();
    tx_buffer.assign(bytes.begin(), bytes.end());
    // A period of 0 cannot drive a timer: it is a one-shot write like no period.
    if (!m.period_ms || *m.period_ms == 0) {
      // A one-shot also ends a running repetition, because both use the same buffer.
      timed_active = false;
      retimed.cancel();
      one_shot();
      return;
    }
    period = std::chrono::milliseconds(*m.period_ms);
    next_timed = ctx.time->now();  // the first repetition goes out at once
    timed_active = true;
    retimed.cancel();
  }

  // ---- loops --------------------------------------------------------------------------

  asio::awaitable<void> queue_loop() {
    for (;;) {
      auto event = co_await inbox.recv();
      if (!event) co_return;  // the manager is gone
      const ev::GlobalEvent& e = **event;
      if (e.is<ev::Shutdown>()) {
        kit::log::info(kTarget, "DeviceCommWorker[{}] worker shutting down...", id);
        co_return;
      }
      // The manager routes by device id whatever the interface, so messages for other interfaces
      // can arrive here; they are ignored.
      if (const auto* send = e.get_if<ev::SendInterfaceData>())
        if (const auto* can = send->value->get_if<kit::Case<"Can", CanMessage>>()) command(can->value.message);
    }
  }

  // Returns normally when command() cancels the timer, but throws when the coroutine itself is
  // being cancelled. Both cases abort the wait in the same way, so the error code cannot tell them
  // apart and the cancellation state is consulted. Without the throw, a shutdown would look like a
  // new command to timed_loop.
  asio::awaitable<void> wait_retimed() {
    boost::system::error_code ec;
    co_await retimed.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
  }

  // Idles on retimed while nothing is repeated, otherwise sleeps until the next deadline or until
  // a command changes the schedule.
  asio::awaitable<void> timed_loop() {
    for (;;) {
      if (!timed_active) {
        co_await wait_retimed();
        continue;
      }
      // Index 0 means that the deadline was reached, index 1 that command() woke the loop. The
      // flag is checked again because a one-shot may have ended the repetition between the
      // deadline and this resumption.
      auto woke = co_await (ctx.time->sleep_until(next_timed) || wait_retimed());
      if (woke.index() == 1 || !timed_active) continue;  // started again, replaced or ended
      // Counts from the old deadline, not from the current time, so lateness does not add up: with
      // a 100 ms period, a deadline of 1000 served at 1030 is followed by 1100, not 1130.
      next_timed += period;
      timed_write();
    }
  }

  // Ends the worker when the node has been silent for too long. The first pass runs at once and
  // starts the silence clock if no heartbeat has arrived, so a node that never sends one is also
  // reported.
  asio::awaitable<void> check_loop() {
    auto next = ctx.time->now();
    for (;;) {
      co_await ctx.time->sleep_until(next);
      next += kCheckPeriod;
      const auto now = ctx.time->now();
      if (!last_heartbeat) {
        last_heartbeat = now;  // silence counts from the worker's start
        continue;
      }
      // Only a silence strictly longer than the timeout counts. As this is tested once a second,
      // the report can come about one second after the limit is passed.
      if (now - *last_heartbeat > kHeartbeatTimeout) {
        kit::log::error(kTarget, "DeviceCommWorker[{}] missing device!", id);
        // Detached because returning from this loop cancels the other loops and ends the worker;
        // the report must survive that, even if it has to wait for room in the manager's queue.
        asio::co_spawn(retimed.get_executor(), report_missing(id, manager, ctx.bus), asio::detached);
        kit::log::info(kTarget, "DeviceCommWorker[{}] worker shutting down...", id);
        co_return;
      }
    }
  }

  // Tells the manager first, then the bus. The manager's inbox loop both stops the worker and
  // deletes the lab device, while its bus loop only stops the worker. A failure on the first path
  // is logged and does not hold back the second.
  static asio::awaitable<void> report_missing(std::uint8_t id, EventSender manager, ev::Sender bus) {
    auto sent = co_await manager.send(std::make_shared<const ev::GlobalEvent>(ev::MissingDevice{id}));
    if (!sent)
      kit::log::error(kTarget, "DeviceCommWorker[{}] error emitting GlobalEvent::MissingDevice on Local Sender: {}", id,
                      kit::debug(sent.error()));
    if (auto b = bus.send(ev::GlobalEvent(ev::MissingDevice{id})); !b)
      kit::log::error(kTarget, "DeviceCommWorker[{}] error emitting GlobalEvent::MissingDevice on Global Sender: {}", id,
                      kit::debug(b.error()));
  }

  asio::awaitable<void> heartbeat_loop() {
    for (;;) {
      auto frame = co_await heartbeat.read();
      if (!frame) {
        kit::log::error(kTarget, "DeviceCommWorker[{}] HB error: {}", id, kit::debug(frame.error()));
        // A socket that keeps failing must not spin the thread.
        co_await ctx.time->sleep_for(kCheckPeriod);
        continue;
      }
      // Any frame that passes the socket's filter counts as a sign of life; its content is only
      // logged. Read errors leave the time untouched, so a heartbeat socket that keeps failing
      // ends in the missing-device report.
      last_heartbeat = ctx.time->now();
      kit::log::debug(kTarget, "DeviceCommWorker[{}] HB frame: {}", id, debug(*frame));
    }
  }

  // Has two phases: until the node has announced itself, frames are parsed here in search of the
  // announcement; afterwards they go to forward_loop unparsed.
  asio::awaitable<void> channel_loop() {
    for (;;) {
      if (!co_await channel.next()) continue;  // the kernel reported a failed reception
      auto frame = kt_protocol::Data::from_slice(channel.get_buffer());
      if (!frame) {
        kit::log::error(kTarget, "DeviceCommWorker[{}] {}", id, kit::debug(frame.error()));
        continue;
      }
      if (identified) {
        // Awaiting the send keeps the order of frames and stops reading from the channel while the
        // queue is full.
        auto sent = co_await forward_tx.send(can_event_for_hal(id, *frame));
        if (!sent) kit::log::error(kTarget, "DeviceCommWorker[{}] error emitting GlobalEvent::HandleDeviceData: {}", id, kit::debug(sent.error()));
        continue;
      }
      auto parsed = kt_protocol::protocol::v1::parse_command(frame->as_slice());
      if (!parsed) {
        kit::log::error(kTarget, "DeviceCommWorker[{}] command parsing error: {}, {}", id, kit::debug(parsed.error()),
                        hex(frame->as_slice()));
        continue;
      }
      kit::log::debug(kTarget, "DeviceCommWorker[{}] received command: {}", id, hex(frame->as_slice()));
      // Other commands from a node that is not yet identified are logged and dropped.
      if (parsed->markers.command != kt_protocol::command::codes::kDeviceAnnouncement) continue;
      identify(std::move(*parsed));
    }
  }

  // Forwards the node's frames to DeviceHal one after the other.
  asio::awaitable<void> forward_loop() {
    for (;;) {
      auto next = co_await forward_rx.recv();
      if (!next) co_return;
      // A frame that DeviceHal's queue refuses is logged and lost; the loop goes on with the next
      // one.
      auto sent = co_await ctx.hal.send(std::move(*next));
      if (!sent) kit::log::error(kTarget, "DeviceCommWorker[{}] error emitting GlobalEvent::HandleDeviceData: {}", id, kit::debug(sent.error()));
    }
  }

  // Handles the node's announcement: decodes it, sends the payload back as the answer and then
  // asks for the device to be added. Runs without suspending, so no other frame is handled in
  // between.
  void identify(kt_protocol::protocol::v1::CommandV1 frame) {
    auto payload = kt_protocol::command::decode<kt_protocol::protocol::v1::EdsPayload>(frame);
    // A payload that does not decode leaves the node unidentified: it may announce again.
    if (!payload) return;
    // From here on channel_loop forwards everything, so a later announcement goes to DeviceHal
    // instead of coming back here.
    identified = true;
    auto answer = kt_protocol::command::encode_frame(*payload, id, kt_protocol::command::codes::kDeviceAnnouncement);
    if (!answer) return;
    Message m{UserId::lab(), id, std::move(*answer), std::nullopt, std::nullopt};
    // The answer is not written directly. It goes over the bus to the manager, which routes it by
    // id into this worker's inbox, and from there it reaches command() like any other. It is
    // published before AddDevice, and if the bus refuses it, no AddDevice follows.
    if (auto sent = ctx.bus.send(ev::GlobalEvent(ev::SendInterfaceData{InterfaceMessage(kit::Case<"Can", CanMessage>{CanMessage{std::move(m)}})})); !sent) {
      kit::log::error(kTarget, "DeviceCommWorker[{}] error emitting GlobalEvent::SendDeviceCommand: {}", id, kit::debug(sent.error()));
      return;
    }
    const std::string type_name(payload->type_code);
    ev::AddDeviceMessage add{UserId::lab(),
                             id,
                             common::device::kinds::DeviceMapping::from_code(type_name),
                             std::nullopt,
                             common::interface::Interface::Can,
                             common::device::kinds::CreationDefault{ctx.default_record},
                             std::nullopt,
                             std::nullopt};
    if (auto sent = ctx.bus.send(ev::GlobalEvent(ev::AddDevice{std::move(add)})); !sent)
      kit::log::error(kTarget, "DeviceCommWorker[{}] error emitting GlobalEvent::AddDevice: {}", id, kit::debug(sent.error()));
    else
      kit::log::info(kTarget, "DeviceCommWorker[{}] AddDevice: \"{}\"", id, type_name);
  }
};

// On the worker's strand: its sockets, its timer and the writes it spawns belong to it.
asio::awaitable<std::expected<void, error::Error>> serve(CanContext ctx, std::uint8_t id, EventReceiver inbox,
                                                         EventSender manager) {
  kit::log::info(kTarget, "DeviceCommWorker[{}] worker starting...", id);
  auto ex = co_await asio::this_coro::executor;
  // Node 5 gets 0x205 and 0x185. The OR equals an addition only for ids up to 0x7F: id 0x80 would
  // give 0x180 for tx_id, the same as id 0.
  const std::uint16_t rx_id = 0x200 | id, tx_id = 0x180 | id;
  auto channel = ctx.platform->open_isotp(ex, ctx.interface, rx_id, tx_id);
  if (!channel) co_return std::unexpected(error::Error(kit::Case<"CanIsoTp", isotp_socket::Error>{channel.error()}));
  // No mirror socket with the identifiers swapped: on the real bus it would answer the
  // worker's own multi-frame transmissions with flow control in the node's place.
  auto hb = ctx.platform->open_raw(ctx.interface);
  if (!hb) co_return std::unexpected(error::Error(kit::Case<"CanSocket", common::io::Error>{hb.error()}));
  // For node 5 the low twelve bits must equal 0x705, so the kernel already drops a neighbour's
  // 0x706 and it cannot pass for this node's heartbeat.
  const CanFilter filter{0x700u | id, 0xFFF};
  if (auto f = (*hb)->set_filter(std::span(&filter, 1)); !f)
    co_return std::unexpected(error::Error(kit::Case<"CanFilterSet", common::io::Error>{f.error()}));
  auto async_hb = detail::AsyncRaw::make(ex, std::move(*hb));
  if (!async_hb) co_return std::unexpected(error::Error(kit::Case<"CanSocket", common::io::Error>{async_hb.error()}));
  kit::log::debug(kTarget, "DeviceCommWorker[{}] worker opened ISO-TP socket on src: {:X}, dst: {:X}...", id, rx_id, tx_id);

  // Built only once both sockets are open, so a failed start returns its error before any loop
  // runs. ctx is moved here and must not be used below.
  Worker w(std::move(ctx), id, std::move(inbox), std::move(manager), std::move(*channel), std::move(*async_hb), ex,
           kt_events::queue::channel<EventPtr>(kWorkerInbox));
  // The operator waits until the cancelled loops have finished too, so none of them still uses w
  // when it is destroyed.
  co_await (w.queue_loop() || w.timed_loop() || w.check_loop() || w.channel_loop() || w.heartbeat_loop() ||
            w.forward_loop());
  co_return std::expected<void, error::Error>{};
}

}  // namespace

// Takes its arguments by value and moves them into serve(): the coroutine starts only when
// awaited, by which time references to a caller's locals could dangle.
asio::awaitable<std::expected<void, error::Error>> run_worker(CanContext ctx, std::uint8_t id, EventReceiver inbox,
                                                              EventSender manager) {
  return kt_bg::detail::on_own_strand(serve(std::move(ctx), id, std::move(inbox), std::move(manager)));
}

}  // namespace kt_bg::comm::can
