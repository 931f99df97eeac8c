/*
 * Checks how recorded values end up in the stored parameter lists, by device, name and time for
 * device samples and by name and time for user parameters. Each test stores into an empty list and
 * compares the JSON text of its snapshot, so the order of keys counts as well as the values.
 * Device entries come as a JSON object or as typed samples from a record stream, and one test
 * stores both forms side by side and expects equal lists.
 */
#include "kt_bg/device_hal/stored_params.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>

#include "kit/log.hpp"
#include "kit/serde.hpp"
#include "kt_types/recordable_update.hpp"
#include "kit/testing/text.hpp"

namespace kt_bg::device_hal {
namespace {

using common::user::UserId;

using kit::testing::json;

TEST(StoredDeviceSamples, WhatIsStoredAndWhatIsSkipped) {
  // An entry maps each name to a [time, value] pair. A pair that cannot be used still leaves its
  // name behind with an empty map: a time that is text or 1.5, a missing value, something that is
  // no array, or 18446744073709551615, which is too large for a signed 64-bit time.
  struct Case {
    const char* name;
    const char* entry;     // the device's recorded-values object
    const char* expected;  // the device's stored map afterwards
  } cases[] = {
      {"samples by name and time", R"({"md":[1000,2.5],"mm":[1000,true]})", R"({"md":{"1000":2.5},"mm":{"1000":true}})"},
      {"extra elements are ignored", R"({"md":[5,1,"more"]})", R"({"md":{"5":1}})"},
      {"a negative time", R"({"md":[-5,1]})", R"({"md":{"-5":1}})"},
      {"a time that is not an integer", R"({"a":["x",1],"b":[1.5,2],"c":[7],"d":"text","e":[18446744073709551615,1]})",
       R"({"a":{},"b":{},"c":{},"d":{},"e":{}})"},
      {"the largest time", R"({"md":[9223372036854775807,1]})", R"({"md":{"9223372036854775807":1}})"},
      {"the later of two samples at one time", R"({"md":[3,1],"md":[3,2]})", R"({"md":{"3":2}})"},
      {"any JSON value, unchanged", R"({"md":[3,{"deep":[1,null]}]})", R"({"md":{"3":{"deep":[1,null]}}})"},
  };
  for (const auto& c : cases) {
    kt_param::StoredDeviceParamsList list;
    // The first 4 is the device the samples are stored under; the second is only the key of the
    // entry within the message.
    kt_events::events::DeviceRecordableUpdatedMessage m{UserId::user(1), 4, {{4, json(c.entry)}}};
    store_device_samples(list, m);
    auto stored = list.snapshot();
    ASSERT_TRUE(stored.contains(4)) << c.name;
    // The expected text is parsed and dumped again, so its spacing does not matter.
    EXPECT_EQ(kit::to_value(stored[4]).dump(), json(c.expected).dump()) << c.name;
  }
}

TEST(StoredDeviceSamples, EntriesAddToTheDeviceAndANonObjectIsLogged) {
  std::vector<std::string> logs;
  kit::log::set_filter("info");
  // The capture holds a reference to the local `logs`, so it is taken off again before the first
  // assertion that could leave the test.
  kit::log::set_capture([&](const kit::log::Record& r) { logs.emplace_back(r.message); });
  kt_param::StoredDeviceParamsList list;
  // The entry keys 1, 2 and 3 do not pick the device: all samples go to device 2. The array under
  // key 2 is logged and skipped, and the entry after it is still stored.
  store_device_samples(list, {UserId::lab(), 2, {{1, json(R"({"md":[1,10]})")}, {2, json("[1,2]")}, {3, json(R"({"md":[2,20]})")}}});
  store_device_samples(list, {UserId::lab(), 2, {{2, json(R"({"md":[3,30],"mm":[3,0]})")}}});
  kit::log::set_capture({});
  auto stored = list.snapshot();
  ASSERT_EQ(stored.size(), 1u) << "everything goes to the message's device";
  EXPECT_EQ(kit::to_value(stored[2]).dump(), R"({"md":{"1":10,"2":20,"3":30},"mm":{"3":0}})");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].starts_with("Unrecognized DeviceRecordableUpdated message: DeviceRecordableUpdatedMessage {"))
      << logs[0];
}

namespace rec = kt_types::recordable;

// A stream of `channels` entries whose points are set, left out, or hold a float that
// is not finite, in a pattern that differs per channel and quantity.
template <class Entry>
std::vector<Entry> filled(std::size_t channels) {
  std::vector<Entry> stream(channels);
  for (std::size_t i = 0; i < channels; ++i) {
    std::int64_t field = 0;
    kit::for_each_field<Entry>([&](const auto& f, auto) {
      auto& point = f.get(stream[i]);
      using P = typename std::remove_cvref_t<decltype(point)>::value_type;
      using T = decltype(P::value);
      // Counts the quantities of an entry from 1; together with the channel number it decides
      // which points are set and what they hold.
      ++field;
      // Leaves the point empty. For channel 0 that is the third quantity, for channel 2 the first
      // and the fourth.
      if ((static_cast<std::int64_t>(i) + field) % 3 == 0) return;
      T value{};
      if constexpr (std::is_floating_point_v<T>) {
        // JSON has no form for NaN or infinity, so channels 5 and 7 test that the typed samples
        // treat such values as the stream's JSON does.
        if (i == 5) value = std::numeric_limits<T>::quiet_NaN();
        else if (i == 7) value = -std::numeric_limits<T>::infinity();
        else value = static_cast<T>(0.1 * static_cast<double>(i) + static_cast<double>(field));
      } else {
        value = static_cast<T>(i * 7 + static_cast<std::size_t>(field));
      }
      // The time differs for each quantity of a channel, so a mixed-up point shows. Channel 4,
      // quantity 1 gets time 1700000000041 and, as a float, about 1.4.
      point = P{1'700'000'000'000 + static_cast<std::int64_t>(i) * 10 + field, value};
    });
  }
  return stream;
}

// A device's record step sends its points as samples, not as a JSON value; stored, and
// written, they are what the stream's JSON object gives, for the stream of every model.
TEST(StoredDeviceSamples, TypedSamplesStoreAndWriteAsTheStreamsJson) {
  constexpr std::size_t kChannels = 12;  // "x10" and "x11" sort before "x2"
  struct Case {
    const char* model;
    rec::RecordableStream stream;
  };
  const Case cases[] = {
      {"balance", rec::RecordableStream(filled<rec::balance::StreamEntry>(kChannels))},
      {"mass flow meter", rec::RecordableStream(filled<rec::mass_flow::meter::StreamEntry>(kChannels))},
      {"optical density", rec::RecordableStream(filled<rec::optical_density::StreamEntry>(kChannels))},
      {"peristaltic pump", rec::RecordableStream(filled<rec::pump::peristaltic::StreamEntry>(kChannels))},
      {"pH", rec::RecordableStream(filled<rec::ph::StreamEntry>(kChannels))},
      {"pinch valve", rec::RecordableStream(filled<rec::valve::pinch::StreamEntry>(kChannels))},
      {"pressure transducer", rec::RecordableStream(filled<rec::pressure::transducer::StreamEntry>(kChannels))},
      {"solenoid valve", rec::RecordableStream(filled<rec::valve::solenoid::StreamEntry>(kChannels))},
      {"syringe pump", rec::RecordableStream(filled<rec::pump::syringe::StreamEntry>(kChannels))},
      {"temperature", rec::RecordableStream(filled<rec::temperature::StreamEntry>(kChannels))},
      {"test device", rec::RecordableStream(filled<rec::test_device::StreamEntry>(kChannels))},
  };
  for (const auto& c : cases) {
    const auto json = c.stream.to_json();
    ASSERT_TRUE(json) << c.model;
    // The same stream in both forms: `typed` carries the samples, `generic` the finished JSON
    // object.
    const kt_events::events::RecordedEntry typed(rec::recorded_samples(c.stream));
    const kt_events::events::RecordedEntry generic(*json);
    // Makes sure the typed form is really in use; otherwise the comparisons below would set JSON
    // against JSON.
    ASSERT_NE(typed.samples(), nullptr) << c.model;
    // A stream with one quantity loses channels 2, 5, 8 and 11 and keeps 8 of its 12 points, which
    // is still above the 6 asked for.
    EXPECT_GE(typed.samples()->size(), kChannels / 2) << c.model << ": most points are set";
    EXPECT_EQ(typed.dump(), json->dump()) << c.model;
    EXPECT_EQ(kit::to_json(typed), kit::to_json(generic)) << c.model;
    EXPECT_EQ(typed, generic) << c.model;

    kt_param::StoredDeviceParamsList by_samples;
    kt_param::StoredDeviceParamsList by_json;
    store_device_samples(by_samples, {UserId::user(1), 4, {{4, typed}}});
    store_device_samples(by_json, {UserId::user(1), 4, {{4, generic}}});
    EXPECT_EQ(by_samples.snapshot(), by_json.snapshot()) << c.model;
    // Comparing the text as well catches a difference in key order or in how a number is written,
    // which equal values could hide.
    EXPECT_EQ(kit::to_value(by_samples.snapshot()).dump(), kit::to_value(by_json.snapshot()).dump()) << c.model;
  }
}

TEST(StoredUserParams, OwnTimeOrTheBatchTime) {
  kt_param::StoredParamsList list;
  // A parameter with its own time is stored there, one without it at the batch time 5000. The last
  // entry has the same name and time as the first, so 3.5 replaces 1.5 at 100, while 2.5 stands
  // beside it at 5000.
  std::vector<kt_param::Param> params{{"flow", "float", kit::Value(1.5), 100},
                                      {"flow", "float", kit::Value(2.5), std::nullopt},
                                      {"temp", "int", kit::Value(37), std::nullopt},
                                      {"flow", "float", kit::Value(3.5), 100}};
  store_user_params(list, params, 5000);
  EXPECT_EQ(kit::to_value(list.snapshot()).dump(), R"({"flow":{"100":3.5,"5000":2.5},"temp":{"5000":37}})");
}

}  // namespace
}  // namespace kt_bg::device_hal
