// The recipe and browser request handlers over one user's full lab: 254 simulated
// peristaltic pumps. "GetDevice" reads one pump's JSON as a recipe's get_device does;
// "DeviceAction" starts a pump as a browser's or recipe's device_action does (a
// simulated pump changes its state and sends nothing). The goal is under 100 us each.
//
// The program keeps freed heap for reuse (kit::heap::keep_freed_memory at start), and so
// does this benchmark.
#include <benchmark/benchmark.h>

#include <string>

#include "kit/heap.hpp"
#include "kit/serde.hpp"
#include "kt_app_lib/handlers/handlers.hpp"
#include "kt_app_lib/state.hpp"
#include "kt_devices/create.hpp"

namespace {

[[maybe_unused]] const bool kHeapKept = (kit::heap::keep_freed_memory(), true);

namespace ev = kt_events::events;
namespace h = kt_app_lib::handlers;
using common::user::UserId;

const UserId kUser = UserId::user(1);

struct Lab {
  kt_app_lib::AppState state = kt_app_lib::new_app_state(common::system::SystemSettings::defaults(), 4096);
  ev::GlobalChannels bus = state->channels();  // a receiver, as the device service's

  Lab() {
    auto devices = state->get_device_list(kUser);
    for (int i = 0; i < 254; ++i) {
      ev::AddDeviceMessage m{kUser, std::nullopt, common::device::kinds::DeviceMapping::from_name("peristaltic_pump", 1, 0),
                             std::nullopt, common::interface::Interface::Sim, {true}, std::nullopt, std::nullopt};
      if (!kt_devices::add_device(devices, m)) std::abort();
    }
  }
  h::HandlerMessage message(std::string name, kit::Value payload) const {
    return {kUser, std::nullopt, {std::move(name), std::move(payload)}, h::RecipeProcess{{"127.0.0.1", 40000}}, state};
  }
  void drain() {
    while (bus.rx.try_recv()) {
    }
  }
};

void GetDevice(benchmark::State& s) {
  Lab lab;
  std::uint8_t id = 1;
  for (auto _ : s) {
    auto r = h::handle_get_device(lab.message("get_device", *kit::parse_json(R"({"device_id":)" + std::to_string(id) + "}")));
    if (!r || !r->reply) std::abort();
    benchmark::DoNotOptimize(r->reply->size());
    id = static_cast<std::uint8_t>(id % 254 + 1);
  }
}
BENCHMARK(GetDevice);

void DeviceAction(benchmark::State& s) {
  Lab lab;
  std::uint8_t id = 1;
  for (auto _ : s) {
    auto action = *kit::parse_json(R"({"device_id":)" + std::to_string(id) +
                                   R"(,"action":3,"command":{"commands":[[0,1,3,5,null,null]]}})");
    auto r = h::handle_device_action(lab.message("device_action", std::move(action)));
    if (!r) std::abort();
    lab.drain();
    id = static_cast<std::uint8_t>(id % 254 + 1);
  }
}
BENCHMARK(DeviceAction);

}  // namespace
