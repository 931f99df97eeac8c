// The strict record reader against nlohmann's plain parse of the same text: a list of
// 254 device records, the size of a full device list. And a record holding a generic
// value (as a PAL entry's settings and config do) read from 1 MB objects of distinct
// keys, JSON and TOML, where collapsing repeated keys once took quadratic time.
#include <benchmark/benchmark.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "kit/serde.hpp"

namespace {

// Measures kit's reader and writer on text built in memory, with the building kept outside the
// timed loops. device_list_text supplies the same 254 records to PlainParse, StrictRead and Write,
// so their figures can be compared; large_object supplies LargeValueField, which two thin wrappers
// run once as JSON and once as TOML. The kit_record functions and the EnumTraits specialization
// below describe the types to kit, so they have to come before the calls that read or write those
// types.
enum class Interface : std::uint8_t { Sim, Can, Ethernet, Serial, Virtual, Pal };

}  // namespace

template <>
struct kit::EnumTraits<Interface> {
  static constexpr std::string_view name = "Interface";
  static constexpr EnumForm form = EnumForm::Integer;
  // The array size must follow the enumerator list: a surplus initializer fails to compile, but a
  // missing one only leaves a value-initialized entry at the end.
  static constexpr std::array<EnumEntry<Interface>, 6> entries{{{Interface::Sim, "Sim"},
                                                                {Interface::Can, "Can"},
                                                                {Interface::Ethernet, "Ethernet"},
                                                                {Interface::Serial, "Serial"},
                                                                {Interface::Virtual, "Virtual"},
                                                                {Interface::Pal, "Pal"}}};
};

namespace {

struct DeviceBase {
  std::string name;
  std::uint16_t type = 0;
  std::uint8_t device_id = 0;
  std::string user_id;
  Interface interface = Interface::Sim;
  std::optional<std::uint8_t> virtual_device_id;
  static constexpr auto kit_record() {
    return kit::record("DeviceBase", kit::field("name", &DeviceBase::name), kit::field("type", &DeviceBase::type),
                       kit::field("device_id", &DeviceBase::device_id),
                       kit::field("user_id", &DeviceBase::user_id),
                       kit::field("interface", &DeviceBase::interface),
                       kit::field("virtual_device_id", &DeviceBase::virtual_device_id));
  }
};

std::string device_list_text() {
  std::vector<DeviceBase> list;
  // The braces fill DeviceBase by position, so reordering its fields changes this call too. Ids
  // stay within uint8_t, and each third record has a virtual_device_id: i = 3 gets 1, i = 1 and 2
  // get none, 84 of the 254 in all.
  for (int i = 1; i <= 254; ++i)
    list.push_back({"peristaltic_pump_" + std::to_string(i), 4, static_cast<std::uint8_t>(i), "L",
                    Interface::Can, i % 3 ? std::nullopt : std::optional<std::uint8_t>(1)});
  return kit::to_json(list);
}

void PlainParse(benchmark::State& state) {
  const std::string text = device_list_text();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(PlainParse);

void StrictRead(benchmark::State& state) {
  const std::string text = device_list_text();
  for (auto _ : state) {
    auto r = kit::from_json<std::vector<DeviceBase>>(text);
    // The size is read only after a successful parse; a short list counts as a failure, so a
    // partial read cannot pass as a fast one.
    if (!r || r->size() != 254) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(StrictRead);

// A record with one generic-value field, `v`.
struct Holder {
  kit::Value v;
  static constexpr auto kit_record() { return kit::record("Holder", kit::field("v", &Holder::v)); }
};

// About `bytes` of text: {"v":{"k0000001":1,...}} or its TOML form, ~10 bytes per key.
std::string large_object(std::size_t bytes, bool toml) {
  std::string text = toml ? "[v]\n" : "{\"v\":{";
  char key[16];
  // The size is tested before each key, so the text ends at or just past the requested length. At
  // 262144 bytes TOML takes 11 bytes a key and gives 23831 keys, JSON takes 13 with its comma and
  // gives 20165.
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    // Zero padding keeps each key at eight characters, which fits the buffer, and the counter
    // makes them distinct.
    std::snprintf(key, sizeof key, "k%07zu", i);
    if (toml) {
      text += key;
      text += "=1\n";
    } else {
      if (i) text += ',';
      text += '"';
      text += key;
      text += "\":1";
    }
  }
  if (!toml) text += "}}";
  return text;
}

void LargeValueField(benchmark::State& state, bool toml) {
  const std::string text = large_object(static_cast<std::size_t>(state.range(0)), toml);
  std::size_t keys = 0;
  for (auto _ : state) {
    auto r = toml ? kit::from_toml<Holder>(text) : kit::from_json<Holder>(text);
    if (!r) state.SkipWithError("read failed");
    else keys = r->v.as_object().size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["keys"] = static_cast<double>(keys);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void LargeValueFieldJson(benchmark::State& state) { LargeValueField(state, false); }
void LargeValueFieldToml(benchmark::State& state) { LargeValueField(state, true); }
// The sizes are 262144 and 1048576 bytes, a factor of four: linear work grows about fourfold
// between them, quadratic work about sixteenfold.
BENCHMARK(LargeValueFieldJson)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(LargeValueFieldToml)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void Write(benchmark::State& state) {
  auto list = *kit::from_json<std::vector<DeviceBase>>(device_list_text());
  for (auto _ : state) benchmark::DoNotOptimize(kit::to_json(list));
}
BENCHMARK(Write);

}  // namespace
