#include "kt_bg/device_hal/stored_params.hpp"

#include <gtest/gtest.h>

#include "kit/log.hpp"
#include "kit/serde.hpp"

namespace kt_bg::device_hal {
namespace {

using common::user::UserId;

kit::Value json(std::string_view text) {
  auto v = kit::parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : kit::Value();
}

TEST(StoredDeviceSamples, WhatIsStoredAndWhatIsSkipped) {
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
    kt_events::events::DeviceRecordableUpdatedMessage m{UserId::user(1), 4, {{4, json(c.entry)}}};
    store_device_samples(list, m);
    auto stored = list.snapshot();
    ASSERT_TRUE(stored.contains(4)) << c.name;
    EXPECT_EQ(kit::to_value(stored[4]).dump(), json(c.expected).dump()) << c.name;
  }
}

TEST(StoredDeviceSamples, EntriesAddToTheDeviceAndANonObjectIsLogged) {
  std::vector<std::string> logs;
  kit::log::set_filter("info");
  kit::log::set_capture([&](const kit::log::Record& r) { logs.emplace_back(r.message); });
  kt_param::StoredDeviceParamsList list;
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

TEST(StoredUserParams, OwnTimeOrTheBatchTime) {
  kt_param::StoredParamsList list;
  std::vector<kt_param::Param> params{{"flow", "float", kit::Value(1.5), 100},
                                      {"flow", "float", kit::Value(2.5), std::nullopt},
                                      {"temp", "int", kit::Value(37), std::nullopt},
                                      {"flow", "float", kit::Value(3.5), 100}};
  store_user_params(list, params, 5000);
  EXPECT_EQ(kit::to_value(list.snapshot()).dump(), R"({"flow":{"100":3.5,"5000":2.5},"temp":{"5000":37}})");
}

}  // namespace
}  // namespace kt_bg::device_hal
