// The recordable buffers under the lab's load: 254 devices recording at 10 Hz for one
// simulated hour (9,144,000 rows), handed over in the housekeeping worker's 2 s batches;
// then windows read from the full buffer the way the recordables query reads them.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "kt_app_lib/db/recordable.hpp"
#include "kt_app_lib/state.hpp"

namespace {

using kt_entity::recordable::ModelSmallNamed;

constexpr int kDevices = 254;
constexpr int kHz = 10;
constexpr int kBatchSeconds = 2;
constexpr int kHourBatches = 3600 / kBatchSeconds;

std::vector<ModelSmallNamed> batch(int index) {
  std::vector<ModelSmallNamed> rows;
  rows.reserve(kDevices * kHz * kBatchSeconds);
  const std::int64_t t0 = 1'700'000'000'000 + std::int64_t(index) * kBatchSeconds * 1000;
  for (int tick = 0; tick < kHz * kBatchSeconds; ++tick)
    for (int d = 1; d <= kDevices; ++d)
      rows.push_back(ModelSmallNamed{static_cast<std::uint8_t>(d), "flow", t0 + tick * 100, kit::Value(0.5 * tick + d)});
  return rows;
}

// Appends one hour; reports the cost per row and the heap bytes per row.
void BM_AppendOneHour(benchmark::State& st) {
  const auto sample = batch(0);
  std::size_t rows = 0;
  double bytes_per_row = 0;
  for (auto _ : st) {
    st.PauseTiming();
    const auto before = mallinfo2().uordblks;
    auto buffers = std::make_unique<kt_app_lib::state::recordables::UserRecordableStateInner>();
    st.ResumeTiming();
    for (int b = 0; b < kHourBatches; ++b) {
      st.PauseTiming();
      auto rows_in = sample;  // copying the input is not the buffer's cost
      st.ResumeTiming();
      buffers->insert(std::move(rows_in), {});
    }
    st.PauseTiming();
    rows = buffers->device_len();
    bytes_per_row = double(mallinfo2().uordblks - before) / double(rows);
    buffers.reset();
    st.ResumeTiming();
  }
  st.counters["rows"] = double(rows);
  st.counters["bytes_per_row"] = bytes_per_row;
  st.counters["ns_per_row"] = benchmark::Counter(double(rows) * double(st.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AppendOneHour)->Unit(benchmark::kMillisecond)->Iterations(2);

struct Full {
  kt_app_lib::AppState state = kt_app_lib::new_app_state(common::system::SystemSettings::defaults(), 16);
  Full() {
    auto buffers = state->user_recordables(common::user::UserId::lab()).recordables();
    for (int b = 0; b < kHourBatches; ++b) buffers.insert(batch(b), {});
  }
};
Full& full() {
  static Full f;
  return f;
}

// The browser's default request: the newest 50,000 rows of the hour.
void BM_QueryDefaultWindow(benchmark::State& st) {
  auto& f = full();
  kt_app_lib::web::params::GetUserParamsFromDbRequestPayload request;
  for (auto _ : st) {
    auto reply = kt_app_lib::db::recordable::get_in_memory_recordables_from_request(f.state, common::user::UserId::lab(), request);
    benchmark::DoNotOptimize(reply);
  }
  st.counters["rows"] = 50'000;
}
BENCHMARK(BM_QueryDefaultWindow)->Unit(benchmark::kMillisecond);

// A window of `limit` rows ending mid-hour.
void BM_QueryWindowMidHour(benchmark::State& st) {
  auto& f = full();
  kt_app_lib::web::params::GetUserParamsFromDbRequestPayload request;
  request.params.device = kt_app_lib::web::params::UserParamRequest{std::nullopt, 4'500'000, std::uint64_t(st.range(0))};
  for (auto _ : st) {
    auto reply = kt_app_lib::db::recordable::get_in_memory_recordables_from_request(f.state, common::user::UserId::lab(), request);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_QueryWindowMidHour)->Arg(1000)->Arg(50'000)->Unit(benchmark::kMicrosecond);

// The housekeeping trim of one 30 s pass over the limit (76,200 rows from the front).
void BM_TrimThirtySeconds(benchmark::State& st) {
  auto& f = full();
  auto buffers = f.state->user_recordables(common::user::UserId::lab()).recordables();
  const auto sample = batch(0);
  for (auto _ : st) {
    st.PauseTiming();
    for (int i = 0; i < 15; ++i) buffers.insert(sample, {});
    const auto n = static_cast<std::uint32_t>(buffers.device_len() - 15 * sample.size());
    st.ResumeTiming();
    benchmark::DoNotOptimize(buffers.limit_device(n));
  }
}
BENCHMARK(BM_TrimThirtySeconds)->Unit(benchmark::kMicrosecond);

}  // namespace
