/*
 * Supplies the coroutine tasks that carry the transports: a factory turns a WorkerContext into the
 * CAN, serial and pal tasks, passing on its state and hal sender. An idle task with the same life
 * span listens on the bus and does nothing until shutdown. A CAN manager that fails ends its own
 * task with a log line, and the error goes no further.
 */
#include "kt_bg/workers.hpp"

#include "kit/log.hpp"
#include "kit/serde.hpp"
#include "kt_bg/comm/can/mod.hpp"
#include "kt_bg/comm/lab.hpp"
#include "kt_bg/comm/serial/mod.hpp"
#include "kt_bg/pal/mod.hpp"
#include "kt_events/broadcast_asio.hpp"
#include "src/log_targets.hpp"

namespace kt_bg {

namespace asio = boost::asio;
namespace ev = kt_events::events;

namespace {


Task run_can_manager(WorkerContext context) {
  const auto& settings = context.state->settings();
  comm::can::CanContext can{comm::can::make_platform(comm::can::PlatformKind::SocketCan, settings.can_interface()),
                            comm::app_lab_devices(context.state),
                            context.time,
                            context.bus,
                            context.hal,
                            settings.can_interface(),
                            settings.default_record()};
  comm::can::DeviceCommManager manager(std::move(can));
  // The error is logged here because the task returns nothing; a run that ends normally logs
  // nothing.
  if (auto run = co_await manager.run(); !run)
    kit::log::error(kTarget, "Error launching Can DeviceCommManager: {}", kit::debug(run.error()));
}

// The manager lives as long as its task.
Task run_serial_manager(std::shared_ptr<comm::serial::DeviceCommManager> manager) { co_await manager->run(); }

class TransportWorkers final : public WorkerFactory {
 public:
  Task can_manager(WorkerContext context) override { return run_can_manager(std::move(context)); }
  std::expected<Task, common::io::Error> serial_manager(WorkerContext context) override {
    auto serial = comm::serial::make_context(context.state, context.hal);
    // make_context is given no clock, so the time is set before the context moves into the
    // manager.
    serial.time = context.time;
    return run_serial_manager(std::make_shared<comm::serial::DeviceCommManager>(std::move(serial)));
  }
  Task pal_worker(WorkerContext context) override { return pal::launch(context.state, context.hal); }
};

}  // namespace

std::shared_ptr<WorkerFactory> transport_workers() { return std::make_shared<TransportWorkers>(); }

Task null_worker(std::string name, ev::Receiver rx) {
  kit::log::info(kTarget, "{} worker starting...", name);
  for (;;) {
    auto got = co_await kt_events::broadcast::recv(rx);
    // A received event ends the loop if it is Shutdown, and an error ends it if the channel is
    // closed. Any other receive error leads to another recv.
    if (got ? (*got)->is<ev::Shutdown>() : got.error().is<kt_events::broadcast::Closed>()) break;
  }
  kit::log::info(kTarget, "{} worker shutting down...", name);
}

}  // namespace kt_bg
