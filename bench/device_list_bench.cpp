// A full device list of one user (254 devices): its live form, as the WebSocket room
// sends it every live interval, and the registry JSON, as a setup reply carries it.
// Each device is a pump-like model whose per-channel live record has the fields of a
// peristaltic pump's, with 1 to 4 channels.
//
// The live form is written straight from the records; building the generic value first
// (BM_LiveFormByValue) costs several times as much. The program keeps
// freed heap for reuse (kit::heap::keep_freed_memory at start), and so does this
// benchmark; without it glibc hands the heap top back to the kernel on every pass.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/device/config.hpp"
#include "kit/heap.hpp"
#include "kt_events/events.hpp"
#include "kt_types/device/device_t.hpp"
#include "kt_types/device/list.hpp"
#include "kt_types/recordable.hpp"

namespace {

[[maybe_unused]] const bool kHeapKept = (kit::heap::keep_freed_memory(), true);

namespace dev = kt_types::device;
namespace rec = kt_types::recordable;
using common::device::kinds::Type;

struct Live {
  double ml_done = 0;
  float ml_min = 0;
  std::uint8_t status = 0;
  std::uint8_t mode = 0;
  std::uint8_t direction = 1;
  std::uint8_t rate_units = 1;
  float rate = 0;
  std::optional<float> finite_value;
  static constexpr auto kit_record() {
    return kit::record("Live", kit::field("ml_done", &Live::ml_done), kit::field("ml_min", &Live::ml_min),
                       kit::field("status", &Live::status), kit::field("mode", &Live::mode),
                       kit::field("direction", &Live::direction), kit::field("rate_units", &Live::rate_units),
                       kit::field("rate", &Live::rate), kit::field("finite_value", &Live::finite_value));
  }
};
struct Stat {
  float tubing_length_mm = 0;
  float tubing_id_mm = 0;
  float max_ml_min = 0;
  static constexpr auto kit_record() {
    return kit::record("Stat", kit::field("tubing_length_mm", &Stat::tubing_length_mm),
                       kit::field("tubing_id_mm", &Stat::tubing_id_mm), kit::field("max_ml_min", &Stat::max_ml_min));
  }
};
struct Emulated {};
struct Config : kit::Enum<kit::Case<"Sim">> {
  using Enum::Enum;
  Config() : Enum(kit::Case<"Sim">{}) {}
  static constexpr std::string_view tagged_name = "Config";
};

}  // namespace

template <>
struct kit::Codec<Config> : common::device::TaggedCodec<Config> {};

namespace {

using Inner = dev::DeviceT<Live, Stat, rec::pump::peristaltic::RecordableSet, Emulated, Config>;

class Pump final : public dev::DeviceModel<Pump, Inner> {
 public:
  static constexpr Type kKind = Type::PeristalticPump;
  static Inner::Defaults new_channel() { return {}; }
};

// The pumps bring no children.
class NoChildren final : public dev::LifecycleHooks {
 public:
  std::vector<dev::ChildDevice> after_add_device(dev::Device&, const dev::AddDeviceMessage&) const override { return {}; }
  bool has_children(const dev::Device&) const override { return false; }
};

dev::DeviceList full_list() {
  dev::DeviceList list;
  const NoChildren hooks;
  for (int i = 1; i <= 254; ++i) {
    auto p = std::make_unique<Pump>();
    p->inner = Inner::with_channels(common::device::DeviceBase::from_kind(Type::PeristalticPump), 1 + i % 4,
                                    Pump::new_channel());
    for (auto& l : p->inner.live) {
      l.ml_done = 1234.5678 + i;
      l.ml_min = 12.5f;
      l.rate = 3.25f;
    }
    kt_events::events::AddDeviceMessage m;
    m.user_id = common::user::UserId::user(7);
    (void)list.add_device(m, dev::DeviceObj(std::move(p)), hooks);
  }
  return list;
}

// What the room sends: the text written straight from the devices' live records into a
// buffer sized up front. The goal is under 250 us.
void BM_LiveForm(benchmark::State& state) {
  const auto list = full_list();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text;
    text.reserve(256 * 254);
    list.dump_live_to(text);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["goal_us"] = 250;
  state.SetItemsProcessed(state.iterations() * 254);
}
BENCHMARK(BM_LiveForm)->Unit(benchmark::kMicrosecond);

// The same text by way of the generic JSON value (the same bytes).
void BM_LiveFormByValue(benchmark::State& state) {
  const auto list = full_list();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = list.to_live().dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * 254);
}
BENCHMARK(BM_LiveFormByValue)->Unit(benchmark::kMicrosecond);

// The live form as a JSON value only (what DeviceList::to_live gives its caller).
void BM_LiveFormValue(benchmark::State& state) {
  const auto list = full_list();
  for (auto _ : state) {
    kit::Value v = list.to_live();
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * 254);
}
BENCHMARK(BM_LiveFormValue)->Unit(benchmark::kMicrosecond);

void BM_RegistryJson(benchmark::State& state) {
  const auto list = full_list();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = list.to_value().dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * 254);
}
BENCHMARK(BM_RegistryJson)->Unit(benchmark::kMicrosecond);

}  // namespace
