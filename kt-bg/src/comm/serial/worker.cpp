// One serial line's worker. Its loops share the worker's state on the worker's strand:
//   main     takes one input at a time from the worker's mailbox and handles it
//   bus      passes on the bus events the worker acts on
//   inbox    passes on the manager's Shutdown
//   ticker   a tick every millisecond (at most one waiting at a time); the main loop
//            runs the transmit step every tick and the supervision step every second
//   reader   reads the port, cuts units (codec.hpp) and passes on the batches
//   forward  hands the boards' frames to DeviceHal one after the other
// Every input goes through the one mailbox, so none is lost when several are ready at
// once, and only the main loop touches the bus state: a pass that waits (for the line to
// drain, for the e-stop pacing) holds up the other inputs and nothing changes under it.
// The main loop alone ends the worker; the others run until it does.
//
// Frames for DeviceHal go through one ordered queue per worker, so they reach DeviceHal
// in the order the boards sent them. Device data is never dropped: while DeviceHal is
// behind and that queue is full, the main loop waits for room (the reader then fills
// the mailbox, and the driver buffers the line), as a CAN worker does. Only a Shutdown
// cuts that wait short.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <variant>

#include "common/device/kinds.hpp"
#include "common/system/settings.hpp"
#include "kit/log.hpp"
#include "kt_bg/comm/serial/codec.hpp"
#include "kt_bg/comm/serial/mod.hpp"
#include "kt_bg/comm/serial/state.hpp"
#include "kt_events/broadcast_asio.hpp"
#include "kt_protocol/command/codec.hpp"
#include "kt_protocol/command/codes.hpp"
#include "src/comm/fd_watch.hpp"
#include "src/strand.hpp"

namespace kt_bg::comm::serial {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
namespace ev = kt_events::events;
namespace v1 = kt_protocol::protocol::v1;
namespace codes = kt_protocol::command::codes;
using codec::Batch;
using codec::ProtocolV1Codec;
using common::interface::InterfaceMessage;
using common::user::UserId;
using kt_protocol::Data;
using std::chrono::milliseconds;
using worker::DeviceState;
using worker::TransmitPhase;

namespace {

constexpr std::string_view kTarget = "kt_bg::comm::serial::worker";
constexpr auto kTransmitPeriod = milliseconds(1);
constexpr auto kSupervisionPeriod = std::chrono::seconds(1);
constexpr auto kDiscoveryGrace = milliseconds(10);
constexpr auto kAssignmentGrace = std::chrono::seconds(1);
constexpr auto kPingPeriod = std::chrono::seconds(2);
constexpr auto kRoundTripSpacing = milliseconds(50);
constexpr auto kLateWarning = milliseconds(100);
constexpr auto kMinPollInterval = milliseconds(100);
constexpr auto kMaxPollInterval = milliseconds(1000);
constexpr auto kWouldBlockPause = std::chrono::microseconds(10);
// How long a write waits for the driver to send out the previous frame before it
// discards what is left, and how long a write may take to place all its bytes.
constexpr auto kDrainLimit = milliseconds(20);
constexpr auto kDrainPoll = milliseconds(1);
constexpr int kEstopCopies = 3;
constexpr int kAssignTries = 10;
constexpr std::uint8_t kStateLogTicks = 10;
// The receive buffer holds at most this many bytes without a terminator; beyond it the
// buffered bytes are dropped.
constexpr std::size_t kMaxRxBuffer = 16 * 1024;
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kForwardQueue = 64;

std::string hex(std::span<const std::uint8_t> bytes) { return fmt::format("[{:02X}]", fmt::join(bytes, ", ")); }
auto ms(Duration d) { return std::chrono::duration_cast<milliseconds>(d); }
auto us(Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d); }
bool debug_on() { return kit::log::enabled(kit::log::Level::Debug, kTarget); }

// A frame with an empty payload (the two bytes 01 00).
Data empty_frame(std::uint8_t device_id, std::uint16_t command) {
  Data payload;
  (void)payload.push(0x01);
  (void)payload.push(0x00);
  return *std::move(payload).to_v1_protocol(device_id, command);
}

EventPtr shutdown_event() { return std::make_shared<const ev::GlobalEvent>(ev::Shutdown{}); }

bool would_block(const common::io::Error& e) { return e.os_code() == EAGAIN || e.os_code() == EWOULDBLOCK; }

enum class Written { Ok, WouldBlock, Failed };
enum class Flow { Go, End, Fail };

// What the reader hands the main loop: a batch, or the read error that ends the worker.
using ReadResult = std::expected<Batch, common::io::Error>;
struct Tick {};
// An event the worker acts on (from the bus or the inbox), a read, or a tick.
//
// GCC 12 mishandles temporaries inside a co_await expression (an argument converted to
// the parameter's type may be destroyed twice; so may a conditional expression), so
// items are built as named values first, and awaited results are stored before use.
using Input = std::variant<EventPtr, ReadResult, Tick>;
constexpr std::size_t kMailbox = 64;

struct Worker {
  SerialContext ctx;
  std::size_t id;
  SerialPortInfo info;
  EventReceiver inbox;
  EventSender manager;
  std::unique_ptr<SerialPort> port;
  comm::detail::FdWatch watch;
  DeviceState st;

  Duration discovery_delay{};
  Duration window{};
  std::optional<Duration> rediscovery_interval;
  Duration rediscovery_duration{};
  std::optional<Instant> discovery_start;
  Instant last_discovery_end{};
  std::optional<Instant> last_ping;
  Data ping_frame = empty_frame(v1::kBroadcastId, codes::kStatus);
  std::uint8_t state_log_counter = 0;
  Instant next_transmit{};
  Instant next_supervision{};
  std::optional<common::io::Error> write_error;  // the error of the last failed write

  std::vector<std::uint8_t> rx_buffer;
  std::vector<std::uint8_t> tx_buffer;
  kt_events::queue::Sender<Input> mail_tx;
  kt_events::queue::Receiver<Input> mail_rx;
  bool tick_queued = false;
  EventSender forward_tx;
  EventReceiver forward_rx;
  // Set, and the signal emitted, by the loop that passes a Shutdown on to the mailbox:
  // a main loop waiting for room to forward a frame gives up, so that it gets to the
  // Shutdown instead of waiting on a DeviceHal that may have stopped already.
  bool stop_requested = false;
  asio::cancellation_signal stop_signal;

  Worker(SerialContext c, std::size_t worker_id, SerialPortInfo port_info, EventReceiver in, EventSender mgr,
         std::unique_ptr<SerialPort> p, comm::detail::FdWatch w,
         std::pair<kt_events::queue::Sender<Input>, kt_events::queue::Receiver<Input>> mailbox,
         std::pair<EventSender, EventReceiver> forward)
      : ctx(std::move(c)),
        id(worker_id),
        info(std::move(port_info)),
        inbox(std::move(in)),
        manager(std::move(mgr)),
        port(std::move(p)),
        watch(std::move(w)),
        st(DeviceState::create(*ctx.settings, info.port_name)),
        mail_tx(std::move(mailbox.first)),
        mail_rx(std::move(mailbox.second)),
        forward_tx(std::move(forward.first)),
        forward_rx(std::move(forward.second)) {
    const auto& s = *ctx.settings;
    discovery_delay = milliseconds(s.serial_initialization_delay_ms(info.port_name));
    window = discovery_delay;
    if (auto r = s.serial_rediscovery_interval_ms(info.port_name)) rediscovery_interval = milliseconds(*r);
    rediscovery_duration = milliseconds(s.serial_rediscovery_duration_ms(info.port_name));
    last_discovery_end = now();
    next_transmit = next_supervision = now();
    tx_buffer.reserve(Data::kCapacity + 1);
  }

  Instant now() const { return ctx.time->now(); }

  // ---- writing ------------------------------------------------------------------------

  // One frame on the line, ended by 0x0A. The driver first gets up to kDrainLimit to send
  // out what it still holds of the previous frame; only what is left then is discarded,
  // so a frame is not cut off by the next one on a slow line.
  asio::awaitable<Written> write_frame(std::span<const std::uint8_t> frame) {
    const auto drain_until = now() + kDrainLimit;
    for (;;) {
      auto pending = port->output_pending();
      if (pending && *pending == 0) break;
      if (!pending || now() >= drain_until) {
        port->discard_output();
        break;
      }
      co_await ctx.time->sleep_for(kDrainPoll);
    }
    tx_buffer.clear();
    ProtocolV1Codec::encode(frame, tx_buffer);
    const auto give_up = now() + kDrainLimit;
    std::size_t done = 0;
    while (done < tx_buffer.size()) {
      auto n = port->try_write(std::span(tx_buffer).subspan(done));
      if (n) {
        done += *n;
        continue;
      }
      if (!would_block(n.error())) {
        write_error = n.error();
        co_return Written::Failed;
      }
      // Nothing placed: the caller retries as its step says. Part of the frame placed:
      // the rest follows when the driver has room; a frame that cannot be completed in
      // time is left cut (the board drops it) and counts as not written.
      if (done == 0 || now() >= give_up) co_return Written::WouldBlock;
      co_await ctx.time->sleep_for(kDrainPoll);
    }
    co_return Written::Ok;
  }

  std::string error_text() const { return write_error ? kit::debug(*write_error) : std::string("WouldBlock"); }

  // ---- bus and inbox ------------------------------------------------------------------

  asio::awaitable<Flow> on_event(const ev::GlobalEvent& e) {
    if (const auto* estop = e.get_if<ev::Estop>()) {
      if (estop->value.user_id != UserId::lab()) co_return Flow::Go;
      const auto flow = co_await emergency_stop();
      co_return flow;
    }
    if (e.is<ev::ResetLabDevices>()) {
      window = discovery_delay;
      st.reset();
      co_return Flow::Go;
    }
    if (const auto* send = e.get_if<ev::SendInterfaceData>()) {
      const auto* serial = send->value->get_if<kit::Case<"Serial", common::interface::SerialMessage>>();
      if (!serial) co_return Flow::Go;
      const std::uint8_t device_id = serial->value.message.device_id;
      const auto flow = co_await send_device_frame(device_id, serial->value.message.data);
      co_return flow;
    }
    if (e.is<ev::Shutdown>()) {
      kit::log::info(kTarget, "DeviceCommWorker[{}] worker shutting down...", id);
      co_return Flow::End;
    }
    co_return Flow::Go;
  }

  asio::awaitable<Flow> emergency_stop() {
    ctx.lab->estop();
    const auto frame = empty_frame(v1::kBroadcastId, codes::kEmergencyStop);
    st.external_pending.reset();
    st.external_queue.clear();
    for (int copy = 0; copy < kEstopCopies; ++copy) {
      Duration wait = st.transmit_interval;
      if (copy == 0 && st.last_transmit) wait = std::max(Duration::zero(), st.transmit_interval - (now() - *st.last_transmit));
      if (wait > Duration::zero()) co_await ctx.time->sleep_for(wait);
      // A port that keeps refusing bytes gets kDrainLimit per copy, not a spin for ever.
      const auto give_up = now() + kDrainLimit;
      for (;;) {
        auto w = co_await write_frame(frame.as_slice());
        if (w == Written::Ok) {
          kit::log::debug(kTarget, "DeviceCommWorker[{}] sending estop command...", id);
          break;
        }
        if (w == Written::Failed) {
          kit::log::error(kTarget, "DeviceCommWorker[{}] sending estop {}", id, error_text());
          co_return Flow::Fail;
        }
        if (now() >= give_up) {
          kit::log::error(kTarget, "DeviceCommWorker[{}] sending estop WouldBlock", id);
          break;
        }
        co_await ctx.time->sleep_for(kWouldBlockPause);
      }
    }
    co_return Flow::Go;
  }

  asio::awaitable<Flow> send_device_frame(std::uint8_t device_id, const Data& frame) {
    if (!st.status.contains(device_id)) co_return Flow::Go;
    if (!worker::frame_command(frame)) {
      kit::log::error(kTarget, "DeviceCommWorker[{}] frame without a full header dropped: {}", id, hex(frame.as_slice()));
      co_return Flow::Go;
    }
    if (!st.shared_bus && st.external_queue.empty()) {
      const Written written = co_await write_frame(frame.as_slice());
      switch (written) {
        case Written::Ok:
          if (debug_on()) kit::log::debug(kTarget, "DeviceCommWorker[{}] sending: {}", id, kit::debug(frame));
          st.last_transmit = now();
          co_return Flow::Go;
        case Written::WouldBlock:
          break;  // queued below
        case Written::Failed:
          kit::log::error(kTarget, "DeviceCommWorker[{}] error sending {}, exiting...", id, error_text());
          co_return Flow::Fail;
      }
    }
    st.queue_external(device_id, frame, now());
    co_return Flow::Go;
  }

  // ---- transmit tick ------------------------------------------------------------------

  asio::awaitable<Flow> on_transmit_tick() {
    const auto t = now();
    if (!st.initialized) {
      if (!discovery_start) {
        const auto reset = kt_protocol::command::encode_frame(
            v1::Reset{true, static_cast<std::uint32_t>(ms(discovery_delay).count())}, v1::kBroadcastId, codes::kReset);
        if (!reset) co_return Flow::Go;
        const Written written = co_await write_frame(reset->as_slice());
        switch (written) {
          case Written::Ok:
            kit::log::debug(kTarget, "DeviceCommWorker[{}] sending reset command...", id);
            discovery_start = now();
            break;
          case Written::WouldBlock:
            break;
          case Written::Failed:
            kit::log::error(kTarget, "DeviceCommWorker[{}] sending reset {}", id, error_text());
            co_return Flow::Fail;
        }
      } else if (t - *discovery_start > window + kDiscoveryGrace) {
        st.initialized = true;
        discovery_start.reset();
        st.mark_all_fresh(t);
        last_discovery_end = t;
      }
      co_return Flow::Go;
    }
    if (st.shared_bus && st.last_transmit && t - *st.last_transmit <= st.transmit_interval) co_return Flow::Go;
    Flow flow = Flow::Go;
    if (st.transmit_phase == TransmitPhase::External) flow = co_await external_phase();
    else if (st.transmit_phase == TransmitPhase::Internal) flow = co_await internal_phase();
    else if (st.shared_bus) flow = co_await status_phase();
    else flow = co_await ping_phase();
    co_return flow;
  }

  // A write that would block keeps the phase: it is tried again at the next tick, so a
  // port that refuses bytes for long never holds the worker in a loop.
  asio::awaitable<Flow> external_phase() {
    const auto t = now();
    std::optional<queue::QueueData> frame;
    if (!st.round_trip) {
      auto entry = st.external_queue.pop_front(t);
      if (entry && st.status.contains(entry->data.device_id)) frame = std::move(entry->data);
    } else {
      if (st.external_pending && st.external_pending->attempts <= st.round_trip_attempts) {
        auto& pending = *st.external_pending;
        if (t - pending.last_dequeued >= kRoundTripSpacing) {
          if (pending.attempts != UINT8_MAX) ++pending.attempts;
          pending.last_dequeued = t;
          frame = pending.data.data;
        }
      } else {
        if (st.external_pending) {
          kit::log::error(kTarget, "RoundTrip Failure: QueueData {{ device_id: {}, command: {}, message_id: {} }}, attempts: {}",
                          st.external_pending->data.data.device_id, st.external_pending->data.data.command,
                          st.external_pending->data.data.message_id, st.external_pending->attempts);
          st.external_pending.reset();
          st.stats.add_error();
        }
        frame = st.dequeue_external_full(t);
      }
    }
    if (!frame) {
      st.transmit_phase = TransmitPhase::Internal;
      co_return Flow::Go;
    }
    const Written written = co_await write_frame(frame->data.as_slice());
    switch (written) {
      case Written::Ok:
        if (debug_on())
          kit::log::debug(kTarget,
                          "DeviceCommWorker[{}] sending from external queue: device id {}, command: {}, msg_id: {}, data {}",
                          id, frame->device_id, frame->command, frame->message_id, hex(frame->data.as_slice()));
        st.last_transmit = now();
        st.transmit_phase = TransmitPhase::Internal;
        co_return Flow::Go;
      case Written::WouldBlock:
        // Without round trips the frame goes back to the front, fresh; with them it stays
        // pending and its repeat rule sends it again.
        if (!st.round_trip) st.external_queue.push_front(queue::TimedQueueData{std::move(*frame), now(), std::nullopt});
        co_return Flow::Go;
      case Written::Failed:
        kit::log::error(kTarget, "DeviceCommWorker[{}] sending from external queue {}, exiting...", id, error_text());
        co_return Flow::Fail;
    }
    co_return Flow::Go;
  }

  asio::awaitable<Flow> internal_phase() {
    auto frame = st.internal_queue.pop_front();
    if (frame && st.status.contains(frame->device_id)) {
      const Written written = co_await write_frame(frame->data.as_slice());
      switch (written) {
        case Written::Ok:
          if (debug_on())
            kit::log::debug(kTarget,
                            "DeviceCommWorker[{}] sending from internal queue: device id {}, command: {}, msg_id: {}, data {}",
                            id, frame->device_id, frame->command, frame->message_id, hex(frame->data.as_slice()));
          if (frame->command == codes::kStatus) st.status[frame->device_id].pending[codes::kStatus] = now();
          st.last_transmit = now();
          break;
        case Written::WouldBlock: {
          const auto key = std::pair(frame->device_id, worker::frame_command(frame->data).value_or(frame->command));
          st.internal_queue.insert(key, std::move(*frame));
          co_return Flow::Go;
        }
        case Written::Failed:
          kit::log::error(kTarget, "DeviceCommWorker[{}] sending from internal queue {}, exiting...", id, error_text());
          co_return Flow::Fail;
      }
    }
    st.transmit_phase = TransmitPhase::Status;
    co_return Flow::Go;
  }

  asio::awaitable<Flow> status_phase() {
    const auto t = now();
    std::optional<std::pair<std::uint8_t, Duration>> best;
    for (const auto& [board_id, board] : st.status) {
      auto late = DeviceState::get_status_to_send(board, t);
      if (late && (!best || *late > best->second)) best = std::pair(board_id, *late);
    }
    if (!best) {
      st.transmit_phase = TransmitPhase::External;
      co_return Flow::Go;
    }
    const auto frame = empty_frame(best->first, codes::kStatus);
    const Written written = co_await write_frame(frame.as_slice());
    switch (written) {
      case Written::Ok: {
        const auto sent = now();
        if (debug_on())
          kit::log::debug(kTarget, "DeviceCommWorker[{}] status request for device {} at {}, {} late, {}", id, best->first,
                          kit::debug(common::interface::Instant{sent}), us(best->second), hex(frame.as_slice()));
        else if (best->second > kLateWarning)
          kit::log::warn(kTarget, "DeviceCommWorker[{}] status request for device {} at {}, {} late, {}", id, best->first,
                         kit::debug(common::interface::Instant{now()}), us(best->second), hex(frame.as_slice()));
        if (auto it = st.status.find(best->first); it != st.status.end()) it->second.pending[codes::kStatus] = sent;
        st.last_transmit = sent;
        st.transmit_phase = TransmitPhase::External;
        co_return Flow::Go;
      }
      case Written::WouldBlock:
        co_return Flow::Go;
      case Written::Failed:
        kit::log::error(kTarget, "DeviceCommWorker[{}] sending from status queue {}, exiting...", id, error_text());
        co_return Flow::Fail;
    }
    co_return Flow::Go;
  }

  asio::awaitable<Flow> ping_phase() {
    const auto t = now();
    if (last_ping && t - *last_ping <= kPingPeriod) co_return Flow::Go;
    const Written written = co_await write_frame(ping_frame.as_slice());
    switch (written) {
      case Written::Ok:
        kit::log::debug(kTarget, "DeviceCommWorker[{}] ping status...", id);
        st.last_transmit = last_ping = now();
        st.transmit_phase = TransmitPhase::External;
        co_return Flow::Go;
      case Written::WouldBlock:
        co_return Flow::Go;
      case Written::Failed:
        kit::log::error(kTarget, "DeviceCommWorker[{}] sending status ping {}, exiting...", id, error_text());
        co_return Flow::Fail;
    }
    co_return Flow::Go;
  }

  // ---- supervision tick ---------------------------------------------------------------

  asio::awaitable<Flow> on_supervision_tick() {
    const auto t = now();
    if (st.initialized) {
      std::vector<std::uint8_t> missing;
      for (const auto& [board_id, board] : st.status)
        if (board.is_missing(t)) missing.push_back(board_id);
      for (auto board_id : missing) st.status.erase(board_id);
      if (st.status.empty()) st.initialized = false;
      for (auto board_id : missing) {
        kit::log::error(kTarget, "DeviceCommWorker[{}] missing device {}...", id, board_id);
        emit_missing(board_id);
      }
    }
    if (st.shared_bus && rediscovery_interval && t - last_discovery_end >= *rediscovery_interval) {
      const auto reset = kt_protocol::command::encode_frame(
          v1::Reset{false, static_cast<std::uint32_t>(ms(rediscovery_duration).count())}, v1::kBroadcastId,
          codes::kReset);
      if (reset) {
        const Written written = co_await write_frame(reset->as_slice());
        switch (written) {
          case Written::Ok: {
            kit::log::debug(kTarget, "DeviceCommWorker[{}] sending rediscovery reset command...", id);
            const auto sent = now();
            st.initialized = false;
            window = rediscovery_duration;
            discovery_start = sent;
            last_discovery_end = sent;
            st.last_transmit = sent;
            break;
          }
          case Written::WouldBlock:
            break;
          case Written::Failed:
            kit::log::error(kTarget, "DeviceCommWorker[{}] sending rediscovery reset {}", id, error_text());
            co_return Flow::Fail;
        }
      }
    }
    if (state_log_counter != UINT8_MAX) ++state_log_counter;
    if (state_log_counter >= kStateLogTicks) {
      if (debug_on()) kit::log::debug(kTarget, "DeviceCommWorker[{}] state: {}", id, st.describe(now()));
      state_log_counter = 0;
    }
    co_return Flow::Go;
  }

  void emit_missing(std::uint8_t board_id) {
    if (auto sent = ctx.bus.send(ev::GlobalEvent(ev::MissingDevice{board_id})); !sent)
      kit::log::error(kTarget, "DeviceCommWorker[{}] error emitting MissingDevice on Global Sender: {}", id,
                      kit::debug(sent.error()));
  }

  // ---- received frames ----------------------------------------------------------------

  struct Assignment {
    std::uint8_t device_id;
    Data frame;
  };

  asio::awaitable<void> on_batch(Batch& batch) {
    std::size_t data_messages = 0;
    std::vector<Assignment> assignments;
    for (auto& message : batch.messages) {
      const auto* unit = message.get_if<kit::Case<"Data", std::vector<std::uint8_t>>>();
      if (!unit) {
        if (debug_on()) kit::log::debug(kTarget, "DeviceCommWorker[{}] {}", id, kit::debug(message));
        continue;
      }
      ++data_messages;
      auto data = Data::from_slice(unit->value);
      if (!data) {
        kit::log::error(kTarget, "DeviceCommWorker[{}] unit of {} bytes dropped: longer than a frame", id, unit->value.size());
        continue;
      }
      auto parsed = v1::parse_command(data->as_slice());
      if (!parsed) {
        kit::log::error(kTarget, "DeviceCommWorker[{}] error parsing: {}, {}", id, kit::debug(parsed.error()), hex(unit->value));
        continue;
      }
      if (debug_on()) kit::log::debug(kTarget, "DeviceCommWorker[{}] handling command: {}", id, kit::debug(parsed->markers));
      if (!st.initialized) {
        if (parsed->markers.command == codes::kDeviceAnnouncement) identify(*parsed, batch.received, assignments);
        continue;
      }
      const auto& m = parsed->markers;
      if (m.device_id == v1::kBroadcastId) continue;
      if (st.round_trip && st.external_pending && m.message_id == st.external_pending->data.data.message_id)
        st.external_pending.reset();
      if (auto it = st.status.find(m.device_id); it != st.status.end()) {
        if (m.command == codes::kStatus) {
          it->second.last_status = batch.received;
          it->second.pending.erase(codes::kStatus);
        }
        it->second.last_data = batch.received;
      }
      if (st.last_transmit) {
        st.stats.add_round_trip(batch.received - *st.last_transmit);
        st.last_transmit.reset();
      }
      co_await handle_data(m.device_id, std::move(*data));
    }
    if (debug_on()) kit::log::debug(kTarget, "DeviceCommWorker[{}] received {} data messages", id, data_messages);
    const auto t = now();
    for (auto& a : assignments) {
      st.queue_external(a.device_id, std::move(a.frame), t, window + kAssignmentGrace);
      st.mark_initialized(a.device_id, t);
    }
  }

  // Waits for room in the forwarding queue (see the top of the file); once a Shutdown is
  // on its way the frame is dropped.
  asio::awaitable<void> handle_data(std::uint8_t device_id, Data frame) {
    if (stop_requested) co_return;
    common::interface::Message m{UserId::lab(), device_id, std::move(frame), std::nullopt, std::nullopt};
    std::vector<InterfaceMessage> list;
    list.emplace_back(kit::Case<"Serial", common::interface::SerialMessage>{common::interface::SerialMessage{std::move(m)}});
    auto tried = forward_tx.try_send(std::make_shared<const ev::GlobalEvent>(ev::HandleInterfaceData{std::move(list)}));
    if (tried) co_return;  // the usual case: room at once
    if (!tried.error().reason.is<kt_events::queue::Full>()) {
      log_forward_error(kit::debug(tried.error().reason));
      co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    auto wait = asio::co_spawn(ex, forward_tx.send(std::move(tried.error().value)),
                               asio::bind_cancellation_slot(stop_signal.slot(), asio::use_awaitable));
    const auto sent = co_await std::move(wait);
    if (!sent && !sent.error().is<kt_events::queue::Cancelled>()) log_forward_error(kit::debug(sent.error()));
  }

  void log_forward_error(const std::string& error) const {
    kit::log::error(kTarget, "DeviceCommWorker[{}] error emitting GlobalEvent::HandleInterfaceData: {}", id, error);
  }

  void request_stop() {
    stop_requested = true;
    stop_signal.emit(asio::cancellation_type::terminal);
  }

  void identify(v1::CommandV1& frame, Instant received, std::vector<Assignment>& assignments) {
    const auto markers = frame.markers;
    const auto raw = hex(frame.buffer.as_slice());
    auto eds = kt_protocol::command::decode<v1::EdsPayload>(frame);
    if (!eds) {
      kit::log::error(kTarget, "DeviceCommWorker[{}] error parsing EDS: {}, buffer: {}, markers: {}", id,
                      kit::debug(eds.error()), raw, kit::debug(markers));
      return;
    }
    for (const auto& [known, board] : st.status)
      if (board.random_id == eds->random_id) return;  // answered this discovery already
    std::optional<std::uint8_t> device_id;
    for (int i = 0; i < kAssignTries && !device_id; ++i)
      if (auto got = ctx.lab->add_temp_device(eds->requested_id)) device_id = *got;
    if (!device_id || *device_id == v1::kBroadcastId) {
      kit::log::error(kTarget, "Could not assign device id!");
      return;
    }
    const auto interval = std::clamp<Duration>(milliseconds(eds->interval_ms), kMinPollInterval, kMaxPollInterval);
    st.status.insert_or_assign(
        *device_id, worker::DeviceStatusData::uninitialized_with_time(interval, received, eds->random_id, st.device_timeout));
    const std::string type_name(eds->type_code);
    ev::AddDeviceMessage add{UserId::lab(),
                             *device_id,
                             common::device::kinds::DeviceMapping::from_code(type_name),
                             std::nullopt,
                             common::interface::Interface::Serial,
                             common::device::kinds::CreationDefault{ctx.settings->default_record()},
                             std::nullopt,
                             std::nullopt};
    if (auto sent = ctx.bus.send(ev::GlobalEvent(ev::AddDevice{std::move(add)})); !sent)
      kit::log::error(kTarget, "DeviceCommWorker[{}] error emitting GlobalEvent::AddDevice: {}, device id: {}, random id: {}",
                      id, kit::debug(sent.error()), *device_id, eds->random_id);
    else
      kit::log::info(kTarget,
                     "DeviceCommWorker[{}] AddDevice: {}, device id: {}, random id: {}, requested_id: {}, interval_ms: {}",
                     id, kit::debug(type_name), *device_id, eds->random_id, kit::debug(eds->requested_id),
                     ms(interval).count());
    auto assign = kt_protocol::command::encode_frame(v1::IdAssignment{*device_id, eds->random_id, st.shared_bus},
                                                     *device_id, codes::kIdAssignment);
    if (!assign) {
      kit::log::error(kTarget, "DeviceCommWorker[{}] error assigning device id: {}, device id: {}, random id: {}", id,
                      kit::debug(assign.error()), *device_id, eds->random_id);
      return;
    }
    assignments.push_back({*device_id, std::move(*assign)});
  }

  // ---- loops --------------------------------------------------------------------------

  asio::awaitable<Flow> main_loop() {
    for (;;) {
      auto got = co_await mail_rx.recv();
      if (!got) co_return Flow::End;
      Flow flow = Flow::Go;
      if (auto* event = std::get_if<EventPtr>(&*got)) {
        flow = co_await on_event(**event);
      } else if (auto* read = std::get_if<ReadResult>(&*got)) {
        if (!*read) {
          kit::log::error(kTarget, "DeviceCommWorker[{}] error parsing: {}", id, kit::debug(read->error()));
          co_return Flow::Fail;
        }
        co_await on_batch(**read);
      } else {
        tick_queued = false;
        const auto t = now();
        if (t >= next_transmit) {
          next_transmit = t + kTransmitPeriod;  // a late tick is not made up
          flow = co_await on_transmit_tick();
        }
        if (flow == Flow::Go && t >= next_supervision) {
          next_supervision += kSupervisionPeriod;
          if (next_supervision <= t) next_supervision = t + kSupervisionPeriod;
          flow = co_await on_supervision_tick();
        }
      }
      if (flow != Flow::Go) co_return flow;
    }
  }

  // Only the events the worker acts on enter the mailbox.
  static bool wanted(const ev::GlobalEvent& e) {
    if (const auto* send = e.get_if<ev::SendInterfaceData>())
      return send->value->is<kit::Case<"Serial", common::interface::SerialMessage>>();
    return e.is<ev::Estop>() || e.is<ev::ResetLabDevices>() || e.is<ev::Shutdown>();
  }

  asio::awaitable<void> bus_loop(ev::Receiver rx) {
    for (;;) {
      auto r = co_await kt_events::broadcast::recv(rx);
      if (!r && r.error().is<kt_events::broadcast::Cancelled>()) co_return;  // the worker is ending
      if (!r) {
        kit::log::error(kTarget, "Error {}", r.error().to_string());
        if (!r.error().is<kt_events::broadcast::Closed>()) continue;
        request_stop();
        Input stop = shutdown_event();
        co_await mail_tx.send(std::move(stop));
        co_await park();
      }
      if (!wanted(**r)) continue;
      if ((*r)->is<ev::Shutdown>()) request_stop();
      Input event = std::move(*r);
      co_await mail_tx.send(std::move(event));
    }
  }

  // The manager sends nothing but Shutdown; a closed inbox (the manager let go of this
  // worker) counts as one.
  asio::awaitable<void> inbox_loop() {
    for (;;) {
      auto r = co_await inbox.recv();
      if (!r && r.error().is<kt_events::queue::Cancelled>()) co_return;  // the worker is ending
      if (r && !(*r)->is<ev::Shutdown>()) continue;
      request_stop();
      Input stop = shutdown_event();
      co_await mail_tx.send(std::move(stop));
      if (!r) co_await park();
    }
  }

  asio::awaitable<void> ticker() {
    auto next = now();
    for (;;) {
      co_await ctx.time->sleep_until(next);
      next += kTransmitPeriod;
      if (next <= now()) next = now() + kTransmitPeriod;
      if (tick_queued) continue;
      tick_queued = true;
      Input tick = Tick{};
      co_await mail_tx.send(std::move(tick));
    }
  }

  asio::awaitable<void> park() { co_await ctx.time->sleep_until(Instant::max()); }

  asio::awaitable<void> reader_loop() {
    std::array<std::uint8_t, kReadChunk> chunk;
    for (;;) {
      auto n = port->try_read(chunk);
      if (n && *n == 0) {
        kit::log::debug(kTarget, "DeviceCommWorker[{}] end of the port's input", id);
        co_await park();
        continue;
      }
      if (!n && would_block(n.error())) {
        auto ready = co_await watch.readable();
        if (!ready) {
          Input failed = ReadResult(std::unexpected(ready.error()));
          co_await mail_tx.send(std::move(failed));
          co_await park();
        }
        continue;
      }
      if (!n) {
        Input failed = ReadResult(std::unexpected(n.error()));
        co_await mail_tx.send(std::move(failed));
        co_await park();
        continue;
      }
      rx_buffer.insert(rx_buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
      auto batch = ProtocolV1Codec::decode(rx_buffer, now());
      if (rx_buffer.size() > kMaxRxBuffer) {
        kit::log::error(kTarget, "DeviceCommWorker[{}] {} received bytes without a unit end dropped", id, rx_buffer.size());
        rx_buffer.clear();
      }
      if (!batch) continue;
      Input read = ReadResult(std::move(*batch));
      co_await mail_tx.send(std::move(read));
    }
  }

  asio::awaitable<void> forward_loop() {
    for (;;) {
      auto next = co_await forward_rx.recv();
      if (!next) co_return;  // cancelled: the worker is ending
      EventPtr event = std::move(*next);
      auto sent = co_await ctx.hal.send(std::move(event));
      if (sent) continue;
      if (sent.error().is<kt_events::queue::Cancelled>()) co_return;  // the worker is ending
      log_forward_error(kit::debug(sent.error()));
    }
  }

  // The end after a failure: every known board is reported missing, the manager is told.
  asio::awaitable<void> stop() {
    for (const auto& board : st.status) emit_missing(board.first);
    co_await report_end(id, manager);
  }

  static EventPtr interface_error(std::size_t id) {
    return std::make_shared<const ev::GlobalEvent>(
        ev::InterfaceError{ev::InterfaceId(kit::Case<"Serial", std::size_t>{id})});
  }

  static asio::awaitable<void> report_end(std::size_t id, EventSender manager) {
    EventPtr event = interface_error(id);
    auto sent = co_await manager.send(std::move(event));
    if (!sent)
      kit::log::error(kTarget, "DeviceCommWorker[{}] error emitting InterfaceError on Local Sender: {}", id,
                      kit::debug(sent.error()));
    kit::log::info(kTarget, "DeviceCommWorker[{}] worker shutting down...", id);
  }
};

}  // namespace

bool might_be_device(const SerialPortInfo& port) {
  const auto* usb = port.port_type.get_if<kit::Case<"UsbPort", UsbPortInfo>>();
  return usb && usb->value.vid == kBoardVendorId && port.port_name.find("/dev/tty.usbmodem") == std::string::npos;
}

namespace {

// On the worker's strand: the port's watch, and so every wait on the line, belong to it.
asio::awaitable<void> serve(SerialContext ctx, std::size_t id, SerialPortInfo info, EventReceiver inbox,
                            EventSender manager) {
  auto opened = ctx.ports->open(info.port_name, ctx.settings->serial_baud_rate(info.port_name));
  std::optional<comm::detail::FdWatch> watch;
  if (opened) {
    auto w = comm::detail::FdWatch::make(co_await asio::this_coro::executor, (*opened)->native_handle());
    if (w) watch.emplace(std::move(*w));
    else opened = std::unexpected(w.error());
  }
  if (!opened) {
    // Busy is the usual state of a port some other program holds: retried quietly.
    const auto level = opened.error().os_code() == EBUSY ? kit::log::Level::Debug : kit::log::Level::Error;
    if (kit::log::enabled(level, kTarget))
      kit::log::log(level, kTarget, "DeviceCommWorker[{}] error opening port: {}, {}", id, kit::debug(opened.error()),
                    kit::debug(info));
    co_await Worker::report_end(id, manager);
    co_return;
  }
  kit::log::info(kTarget, "DeviceCommWorker[{}] worker starting...", id);
  auto bus_rx = ctx.bus.subscribe();
  Worker w(std::move(ctx), id, std::move(info), std::move(inbox), std::move(manager), std::move(*opened),
           std::move(*watch), kt_events::queue::channel<Input>(kMailbox),
           kt_events::queue::channel<EventPtr>(kForwardQueue));
  auto flow = co_await (w.main_loop() || w.bus_loop(std::move(bus_rx)) || w.inbox_loop() || w.ticker() ||
                        w.reader_loop() || w.forward_loop());
  if (flow.index() == 0 && std::get<0>(flow) == Flow::Fail) co_await w.stop();
}

}  // namespace

asio::awaitable<void> run_worker(SerialContext ctx, std::size_t id, SerialPortInfo info, EventReceiver inbox,
                                 EventSender manager) {
  return kt_bg::detail::on_own_strand(serve(std::move(ctx), id, std::move(info), std::move(inbox), std::move(manager)));
}

}  // namespace kt_bg::comm::serial
