// Encode and decode of one protocol v1 frame carrying a 12-channel pump start list,
// against a plain memcpy of the same bytes.
//
// Counters: frames/s (items_per_second), the frame size, heap allocations per
// iteration (the encode path is meant to have none), and x_memcpy: the time of one
// iteration over the time of copying the frame's bytes once.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "kt_protocol/command/codec.hpp"
#include "kt_protocol/command/codes.hpp"
#include "kt_protocol/command/pump.hpp"
#include "kt_protocol/protocol/v1.hpp"

namespace {

// Times the frame codec in both directions and relates it to copying the same bytes. The three
// codec benchmarks share one order: prepare the list or frame, read this counter, run the timed
// loop, read the counter again, and only then repeat the work through ns_per_call for the memcpy
// ratio. Moving the second reading later would charge the extra calls to the timed iterations.
std::atomic<std::size_t> g_allocations{0};

}  // namespace

// Counts every heap allocation of the process, so the benchmarks can report how
// many happen per frame. (GCC cannot see that this new and delete are a pair.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  // Relaxed order is enough because only the total matters; no other data is published through the
  // counter.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, so an empty request asks for one byte and null here means that
  // memory ran out.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

namespace cmd = kt_protocol::command;
namespace v1 = kt_protocol::protocol::v1;
using Start = cmd::pump::start::Commands;

Start twelve_channels() {
  Start list;
  for (int i = 0; i < 12; ++i) {
    cmd::pump::start::Command c{static_cast<std::uint8_t>(i % 2), 1, 3, 0.5f + static_cast<float>(i), std::nullopt,
                                std::nullopt};
    // The two optional fields are set together and only in mode 1; otherwise both stay empty. At i
    // = 5 the value would be 50.
    if (c.mode == 1) {
      c.finite_value = 10.f * static_cast<float>(i);
      c.finite_units = 4;
    }
    list.commands.emplace_back(c);
  }
  return list;
}

kt_protocol::Data encode_once(const Start& list) {
  auto frame = cmd::encode_frame(list, 3, cmd::codes::kStart);
  // Aborting on failure keeps an error path from being timed as if it were an encode.
  if (!frame) std::abort();
  return *frame;
}

Start decode_once(std::span<const std::uint8_t> bytes) {
  auto parsed = v1::parse_command(bytes);
  if (!parsed) std::abort();
  auto list = cmd::decode<Start>(*parsed);
  if (!list) std::abort();
  // The list sits inside the result object, so without the move the return would copy it and add
  // that cost to the decode figures.
  return std::move(*list);
}

// Nanoseconds per call of fn, measured outside the framework's timed loop.
template <class Fn>
double ns_per_call(Fn&& fn, int calls) {
  // One pair of clock readings surrounds all calls, which spreads the clock's own cost over them.
  // The result is a mean, and calls must be above zero.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) fn();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
}

double memcpy_ns(std::span<const std::uint8_t> bytes) {
  // Allocated before the clock starts, so the reference time holds the copy alone.
  std::vector<std::uint8_t> dst(bytes.size());
  return ns_per_call(
      [&] {
        std::memcpy(dst.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(dst.data());
        // Makes the compiler treat the copied bytes as observed; otherwise it could drop a copy
        // whose result is not used.
        benchmark::ClobberMemory();
      },
      200000);
}

void report(benchmark::State& state, std::size_t allocations, std::size_t frame_size, double ns, double copy_ns) {
  state.SetItemsProcessed(state.iterations());
  state.counters["frame_bytes"] = static_cast<double>(frame_size);
  state.counters["allocs_per_frame"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  // A ratio of two means: 400 ns of work against an 8 ns copy gives 50.
  state.counters["x_memcpy"] = ns / copy_ns;
}

void BM_Memcpy(benchmark::State& state) {
  const auto frame = encode_once(twelve_channels());
  std::vector<std::uint8_t> dst(frame.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), frame.data(), frame.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_Memcpy);

void BM_Encode(benchmark::State& state) {
  const auto list = twelve_channels();
  const auto frame_size = encode_once(list).size();
  // Read after the setup above, so building the list and the first frame is not counted.
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    auto frame = cmd::encode_frame(list, 3, cmd::codes::kStart);
    benchmark::DoNotOptimize(frame);
  }
  const std::size_t allocations = g_allocations.load() - before;
  const auto frame = encode_once(list);
  // Repeats the expression of the timed loop; change both together, or x_memcpy describes
  // different work from the framework's time.
  const double ns = ns_per_call([&] { benchmark::DoNotOptimize(cmd::encode_frame(list, 3, cmd::codes::kStart)); }, 50000);
  report(state, allocations, frame_size, ns, memcpy_ns(frame.as_slice()));
}
BENCHMARK(BM_Encode);

void BM_Decode(benchmark::State& state) {
  const auto frame = encode_once(twelve_channels());
  const std::size_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(decode_once(frame.as_slice()));
  const std::size_t allocations = g_allocations.load() - before;
  const double ns = ns_per_call([&] { benchmark::DoNotOptimize(decode_once(frame.as_slice())); }, 50000);
  report(state, allocations, frame.size(), ns, memcpy_ns(frame.as_slice()));
}
BENCHMARK(BM_Decode);

void BM_EncodeDecode(benchmark::State& state) {
  const auto list = twelve_channels();
  // Supplies only the frame size and the bytes for the memcpy reference; each iteration encodes a
  // frame of its own.
  const auto probe = encode_once(list);
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    auto frame = encode_once(list);
    benchmark::DoNotOptimize(decode_once(frame.as_slice()));
  }
  const std::size_t allocations = g_allocations.load() - before;
  const double ns = ns_per_call(
      [&] {
        auto frame = encode_once(list);
        benchmark::DoNotOptimize(decode_once(frame.as_slice()));
      },
      50000);
  // The reference is still a single copy of the frame, although the measured work goes both ways.
  report(state, allocations, probe.size(), ns, memcpy_ns(probe.as_slice()));
}
BENCHMARK(BM_EncodeDecode);

}  // namespace
