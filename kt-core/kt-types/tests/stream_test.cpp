/*
 * Follows readings from a recordable set, through sample() and build_stream(), into a
 * RecordableStream and its JSON. A point ends up under a key made of a short field prefix and the
 * channel number, holding a [time, value] pair, and fields without a point leave no key. Sampling
 * also updates the set's last_value, so several tests check the set as well as the output to show
 * which recordables were touched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "kit/serde.hpp"
#include "kt_types/recordable.hpp"

namespace {

using namespace kt_types::recordable;

// Larger than 32 bits can hold, so the expected texts also show that timestamps are not cut.
constexpr std::int64_t kNow = 1'765'000'000'123;

// A failed conversion is recorded without stopping the test, and the empty string returned then
// avoids reading a missing value.
std::string json_of(const RecordableStream& s) {
  auto v = s.to_json();
  EXPECT_TRUE(v.has_value());
  return v ? v->dump_ordered() : std::string();
}

// No stream is written as null and a stream without channels as {}, yet neither has data. Channels
// alone do not count either: four balance slots without points are still no data.
TEST(RecordableStream, NoneAndEmptyStreamsHaveNoData) {
  EXPECT_FALSE(RecordableStream().has_data());
  EXPECT_EQ(json_of(RecordableStream()), "null");
  EXPECT_FALSE(RecordableStream(balance::Stream{}).has_data());
  EXPECT_EQ(json_of(RecordableStream(balance::Stream{})), "{}");
  EXPECT_FALSE(RecordableStream(balance::Stream(4)).has_data());
  EXPECT_FALSE(RecordableStream(pump::syringe::Stream(12)).has_data());
}

TEST(RecordableStream, BalanceExample) {
  balance::Stream s(2);
  s[1].grams = Point<float>{kNow, 12.5f};
  const RecordableStream stream(s);
  EXPECT_TRUE(stream.has_data());
  EXPECT_EQ(json_of(stream), R"({"g1":[1765000000123,12.5]})");
}

TEST(RecordableStream, KeysInAscendingByteOrder) {
  temperature::Stream s(12);
  // Keys compare as text, not by channel number: "c10" comes before "c2" because '1' sorts below
  // '2'.
  for (std::size_t i : {0u, 1u, 2u, 10u}) s[i].celsius = Point<float>{kNow, 1.0f};
  EXPECT_EQ(json_of(RecordableStream(s)),
            R"({"c0":[1765000000123,1.0],"c1":[1765000000123,1.0],"c10":[1765000000123,1.0],"c2":[1765000000123,1.0]})");

  optical_density::Stream od(1);
  // The four fields are given in the order od, t, n, m, but the keys come out sorted, so the last
  // value, 4.0, is printed first.
  od[0] = {Point<float>{1, 0.5f}, Point<float>{1, 2.0f}, Point<float>{1, 3.0f}, Point<float>{1, 4.0f}};
  EXPECT_EQ(json_of(RecordableStream(od)), R"({"m0":[1,4.0],"n0":[1,3.0],"od0":[1,0.5],"t0":[1,2.0]})");
}

TEST(RecordableStream, PointsPerKind) {
  struct Case {
    const char* what;
    RecordableStream stream;
    const char* json;
  };
  temperature::Stream temperature(4);
  temperature[1].celsius = Point<float>{5, 20.0f};
  temperature[3].celsius = Point<float>{5, -4.0f};

  optical_density::Stream od(3);
  od[0].mcfarland = Point<float>{5, 1.5f};

  pump::peristaltic::Stream peristaltic(1);
  peristaltic[0].status = Point<std::uint8_t>{5, 1};
  peristaltic[0].ml_done = Point<double>{5, 0.1};

  pump::syringe::Stream syringe(12);
  syringe[10].status = Point<std::uint8_t>{5, 3};

  test_device::Stream test(1);
  // 4000000000 is above the signed 32-bit maximum of 2147483647 and 65535 is the 16-bit maximum,
  // so a signed conversion on the way to JSON would show up as a negative number.
  test[0].value = Point<std::uint32_t>{5, 4000000000u};
  test[0].roc = Point<std::uint16_t>{5, 65535};

  // A point holding NaN or infinity is still a point: its key stays, with null as the value. 0.1f
  // prints as 0.10000000149011612 because it is widened to double first.
  balance::Stream nonfinite(3);
  nonfinite[0].grams = Point<float>{5, std::numeric_limits<float>::quiet_NaN()};
  nonfinite[1].grams = Point<float>{5, std::numeric_limits<float>::infinity()};
  nonfinite[2].grams = Point<float>{5, 0.1f};

  const Case cases[] = {
      {"temperature channels 1 and 3", temperature, R"({"c1":[5,20.0],"c3":[5,-4.0]})"},
      {"optical density mcfarland only", od, R"({"m0":[5,1.5]})"},
      {"peristaltic status is d", peristaltic, R"({"d0":[5,1],"md0":[5,0.1]})"},
      {"syringe status on channel 10", syringe, R"({"s10":[5,3]})"},
      {"test device integers", test, R"({"r0":[5,65535],"v0":[5,4000000000]})"},
      {"non-finite as null, floats widened", nonfinite, R"({"g0":[5,null],"g1":[5,null],"g2":[5,0.10000000149011612]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(c.stream.has_data());
    EXPECT_EQ(json_of(c.stream), c.json);
  }
}

TEST(RecordableStream, SyringeStreamNeverEvaluatesFiniteUnits) {
  pump::syringe::RecordableSet set;
  // Recording is switched on for the whole set, so the empty last_value checked below comes from
  // sample() passing over finite_units, not from a disabled recordable.
  set_record(set, true);
  pump::syringe::Values v;
  v.status = 2;
  const auto entry = pump::syringe::sample(set, kNow, v);
  EXPECT_TRUE(entry.status.has_value());
  EXPECT_TRUE(entry.plunger_mode.has_value());
  EXPECT_FALSE(set.finite_units.last_value.has_value());
  const auto json = json_of(RecordableStream(pump::syringe::Stream{entry}));
  // The search includes the opening quote, so it matches keys that start with "fu". Finding "fv0"
  // next shows that the stream did produce output.
  EXPECT_EQ(json.find("\"fu"), std::string::npos) << json;
  EXPECT_NE(json.find("\"fv0\""), std::string::npos) << json;
}

TEST(RecordableStream, PeristalticStatusUsesTheStatusRecordable) {
  pump::peristaltic::RecordableSet set;
  // The other recordables keep their defaults, so ml_done gets no point although a reading is
  // passed for it. The first reading is recorded under on_change, when there is no earlier value
  // to compare with.
  set.status = {true, RecordableType::on_change()};
  const auto entry = pump::peristaltic::sample(set, kNow, {1.0, 2.0f, 7, 0});
  ASSERT_TRUE(entry.status.has_value());
  EXPECT_EQ(entry.status->value, 7);
  EXPECT_FALSE(entry.ml_done.has_value());
  EXPECT_EQ(set.status.last_value, std::uint8_t{7});
  EXPECT_EQ(json_of(RecordableStream(pump::peristaltic::Stream{entry})), R"({"d0":[1765000000123,7]})");
}

TEST(BuildStream, ChannelsWithoutARecordableSetRecordNothing) {
  std::vector<balance::RecordableSet> sets(2);
  for (auto& s : sets) set_record(s, true);
  const std::vector<std::optional<float>> live = {1.0f, std::nullopt, 3.0f, 4.0f};  // 4 channels, 2 sets
  std::vector<std::size_t> sampled;
  // The result has one slot per channel, but the callback runs only for channels that have a set,
  // here 0 and 1. Returning nullopt leaves the slot without points.
  const auto stream = build_stream(std::span(sets), live.size(), [&](balance::RecordableSet& set, std::size_t i) {
    sampled.push_back(i);
    // Testing live[i] first keeps sample() from running for channel 1, which is why the last_value
    // of sets[1] is still empty at the end.
    return live[i] ? std::optional(balance::sample(set, kNow, {*live[i]})) : std::nullopt;
  });
  ASSERT_EQ(stream.size(), 4u);
  EXPECT_EQ(sampled, (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(stream[0].grams.has_value());
  EXPECT_FALSE(stream[1].grams.has_value());  // no current value
  EXPECT_FALSE(stream[2].grams.has_value());  // no recordable set
  EXPECT_FALSE(stream[3].grams.has_value());
  EXPECT_EQ(json_of(RecordableStream(stream)), R"({"g0":[1765000000123,1.0]})");
  EXPECT_FALSE(sets[1].grams.last_value.has_value());

  std::vector<balance::RecordableSet> none;
  // With no sets at all the slots are still created, one for each of the 3 channels, and stay
  // empty even though this callback would return an entry.
  const auto empty = build_stream(std::span(none), 3, [&](balance::RecordableSet& set, std::size_t) {
    return std::optional(balance::sample(set, kNow, {1.0f}));
  });
  EXPECT_EQ(empty.size(), 3u);
  EXPECT_FALSE(RecordableStream(empty).has_data());
}

TEST(RecordableError, DebugForms) {
  EXPECT_EQ(kit::debug(error::Error(kit::Case<"Generic", std::string>{"bad"})), R"(Generic("bad"))");
  EXPECT_EQ(kit::debug(error::Error(kit::Error("oops"))), R"(Json(Error("oops", line: 0, column: 0)))");
}

}  // namespace
