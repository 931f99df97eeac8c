/*
 * Pins the exact text that two system payloads turn into. The first test builds aged-log notices
 * through make and compares their whole JSON, and one debug rendering, with literals. The second
 * fills a system-information payload by hand, writes it to a kit::Value to check its parts, then
 * changes the same payload and writes it again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kt_app_lib/web/codec.hpp"
#include "kt_app_lib/web/system.hpp"

namespace kt_app_lib::web::system {
namespace {

// An age of 1 gives "day " and the other ages tried, 0 and 30, give "days", so the word is four
// characters long in each case.
TEST(AgedSystemLogEvents, WordUrlsAndIds) {
  const struct {
    const char* name;
    std::vector<std::int32_t> ids;
    std::uint32_t older_than;
    const char* json;
  } cases[] = {
      {"one day: the word keeps its trailing blank", {3, 5}, 1,
       R"({"count":2,"older_than":1,"word":"day ","download_url":"http://hub/api/system/logs/download?ids=3,5",)"
       R"("delete_url":"","ids":[3,5]})"},
      {"zero days", {7}, 0,
       R"({"count":1,"older_than":0,"word":"days","download_url":"http://hub/api/system/logs/download?ids=3,5",)"
       R"("delete_url":"","ids":[7]})"},
      {"thirty days, nothing aged", {}, 30,
       R"({"count":0,"older_than":30,"word":"days","download_url":"http://hub/api/system/logs/download?ids=3,5",)"
       R"("delete_url":"","ids":[]})"},
  };
  for (const auto& c : cases) {
    // The same address goes in for each case, so the row with ids {7} still expects ids=3,5 in its
    // output: the address appears as handed over and is not built from the ids.
    const auto p = AgedSystemLogEventResponsePayload::make(c.ids, c.older_than,
                                                           "http://hub/api/system/logs/download?ids=3,5");
    EXPECT_EQ(p.word.size(), 4u) << c.name;
    EXPECT_EQ(write_json(p), c.json) << c.name;
  }
  EXPECT_EQ(debug(AgedSystemLogEventResponsePayload::make({2}, 1, "u")),
            R"(AgedSystemLogEventResponsePayload { count: 1, older_than: 1, word: "day ", download_url: "u", )"
            R"(delete_url: "", ids: [2] })");
}

TEST(SystemInformation, KeysInOrderSecretMaskedAbsentTableNull) {
  GetSystemSettingsResponsePayload p;
  p.status = kit::Value(kit::Object{{"updating", kit::Value(false)}});
  p.system_settings.deployment.secret_key.value = "top secret";
  p.datetime = {std::nullopt, 2026, 12, 17, 9, 5, 0};
  p.network_interfaces["wlan0"] = {"b8:27:eb:00:00:01", "10.0.0.7", std::nullopt};

  const kit::Value v = write(p);
  std::vector<std::string> keys;
  for (const auto& [key, value] : v.as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "system_settings", "datetime", "app_settings",
                                            "network_interfaces"}));
  EXPECT_EQ(v.find("status")->dump(), R"({"updating":false})");
  EXPECT_TRUE(v.find("app_settings")->is_null()) << "an absent settings table is null";
  EXPECT_EQ(v.find("datetime")->dump_ordered(),
            R"({"datetime":null,"year":2026,"month":12,"day":17,"hour":9,"minute":5,"second":0})");
  EXPECT_EQ(v.find("network_interfaces")->dump_ordered(),
            R"({"wlan0":{"mac":"b8:27:eb:00:00:01","ip":"10.0.0.7","essid":null}})");
  // Both checks are needed: the first alone would also pass if the field were dropped. The mask
  // has eight characters and the secret ten, so the mask does not show the length.
  const std::string text = write_json(p);
  EXPECT_EQ(text.find("top secret"), std::string::npos) << "the secret key never leaves the process";
  EXPECT_NE(text.find(R"("secret_key":"XXXXXXXX")"), std::string::npos);

  p.app_settings = kit::Value(kit::Array{});
  p.network_interfaces.clear();
  // The payload is written anew because v still holds the values from before the change.
  EXPECT_EQ(write(p).find("app_settings")->dump(), "[]");
  EXPECT_EQ(write(p).find("network_interfaces")->dump(), "{}") << "no interfaces is an empty object";
}

}  // namespace
}  // namespace kt_app_lib::web::system
