// DeviceHal's simulation tick over one user's full lab: 254 running simulated
// peristaltic pumps that record every tick. One pass is one tick: every pump advances
// and publishes its recordable update on the bus. "WithStore" also does what DeviceHal
// does with those updates afterwards: it receives each from the bus and stores its
// samples in the user's stored device parameters. The goal is under 5 ms a tick (the
// tick runs every 100 ms); with the store, half of the 0.32 ms that the tick took when
// each update still built a JSON value (the median of three runs on the shared 8-core
// development machine), shown as goal_ms.
//
// A tick's events are made and freed within the pass. The program keeps freed heap for
// reuse (kit::heap::keep_freed_memory at start), and so does this benchmark; without it
// glibc gives those pages back to the kernel every pass and faults them in again, which
// costs far more than the tick itself.
//
// "allocs/tick" counts the heap allocations of one tick: this program replaces the
// global operator new with one that counts (and the matching deletes).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "kit/heap.hpp"
#include "kit/serde.hpp"
#include "kit/time.hpp"
#include "kt_app_lib/state.hpp"
#include "kt_bg/device_hal.hpp"
#include "kt_bg/device_hal/stored_params.hpp"
#include "kt_devices/create.hpp"
#include "kt_devices/dispatch.hpp"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The pointer came from the malloc above; g++ takes every operator delete's pointer for
// one from a default operator new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

[[maybe_unused]] const bool kHeapKept = (kit::heap::keep_freed_memory(), true);

namespace ev = kt_events::events;
using common::user::UserId;

const UserId kUser = UserId::user(1);

struct Lab {
  kt_app_lib::AppState state = kt_app_lib::new_app_state(common::system::SystemSettings::defaults(), 4096);
  ev::GlobalChannels bus = state->channels();  // the one receiver, as DeviceHal's

  Lab() {
    auto devices = state->get_device_list(kUser);
    for (int i = 0; i < 254; ++i) {
      ev::AddDeviceMessage m{kUser, std::nullopt, common::device::kinds::DeviceMapping::from_name("peristaltic_pump", 1, 0),
                             std::nullopt, common::interface::Interface::Sim, {true}, std::nullopt, std::nullopt};
      auto id = kt_devices::add_device(devices, m);
      if (!id) std::abort();
      auto action = kit::parse_json(R"({"device_id":)" + std::to_string(*id) +
                                    R"(,"action":3,"command":{"commands":[[0,1,3,5,null,null]]}})");
      if (!action || !kt_devices::json_to_interface_message(*action, devices)) std::abort();
    }
  }
};

template <bool kStore>
void SimTick254Pumps(benchmark::State& s) {
  Lab lab;
  auto now = kt_bg::Instant{} + std::chrono::hours(1);
  std::int64_t now_ms = 1'700'000'000'000;
  auto stored = lab.state->get_stored_device_params(kUser);
  std::size_t events = 0;
  const std::uint64_t allocations_before = g_allocations.load();
  for (auto _ : s) {
    now += std::chrono::milliseconds(100);
    now_ms += 100;
    kt_bg::device_hal::sim_tick(lab.state, lab.bus.tx, now, now_ms);
    for (;;) {
      auto got = lab.bus.rx.try_recv();
      if (!got) break;
      ++events;
      if constexpr (kStore)
        if (const auto* r = (*got)->get_if<ev::DeviceRecordableUpdated>()) kt_bg::device_hal::store_device_samples(stored, r->value);
    }
    // The housekeeping worker drains the stored series every 2 s; keep them short here.
    if constexpr (kStore) stored.clear();
  }
  const double ticks = static_cast<double>(s.iterations());
  s.counters["updates/tick"] = benchmark::Counter(static_cast<double>(events) / ticks);
  s.counters["allocs/tick"] = benchmark::Counter(static_cast<double>(g_allocations.load() - allocations_before) / ticks);
  if constexpr (kStore) s.counters["goal_ms"] = 0.16;
}

void SimTick(benchmark::State& s) { SimTick254Pumps<false>(s); }
void SimTickWithStore(benchmark::State& s) { SimTick254Pumps<true>(s); }

BENCHMARK(SimTick)->Unit(benchmark::kMillisecond);
BENCHMARK(SimTickWithStore)->Unit(benchmark::kMillisecond);

}  // namespace
