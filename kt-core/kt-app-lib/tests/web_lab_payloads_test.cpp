// The device, container, parameter and recipe payloads.
#include <gtest/gtest.h>

#include "kt_app_lib/setup.hpp"
#include "kt_app_lib/web/containers.hpp"
#include "kt_app_lib/web/devices.hpp"
#include "kt_app_lib/web/params.hpp"
#include "kt_app_lib/web/recipe.hpp"
#include "kt_containers/containers.hpp"
#include "payload_cases.hpp"

namespace kt_app_lib::web {
namespace {

using testing::check_reads;
using testing::fails;
using testing::reads;
using testing::same;

// In these tables a same case must write back exactly the text it read, a reads case must write
// its third argument, and a fails case must give that error text. A payload can be read from an
// object by key or from an array by position, as serde does for structs, so both forms have length
// and type cases.
TEST(DevicePayloads, AddDevice) {
  check_reads<devices::AddDeviceRequestPayload>({
      same("kind", R"({"type":"peristaltic_pump"})"),
      reads("extra keys are skipped", R"({"name":"P1","type":"balance","id":4})", R"({"type":"balance"})"),
      reads("array form", R"(["balance"])", R"({"type":"balance"})"),
      fails("no type", R"({"name":"P1"})", "missing field `type`"),
      fails("type not text", R"({"type":3})", "invalid type: integer `3`, expected a string"),
      fails("type twice", R"({"type":"a","type":"b"})", "duplicate field `type`"),
      fails("not an object", R"("balance")",
            "invalid type: string \"balance\", expected struct AddDeviceRequestPayload"),
      fails("short array", "[]", "invalid length 0, expected struct AddDeviceRequestPayload with 1 element"),
      fails("long array", R"(["a","b"])", "trailing characters"),
  });
  EXPECT_EQ(debug(devices::AddDeviceRequestPayload{"balance"}), R"(AddDeviceRequestPayload { type: "balance" })");
}

TEST(DevicePayloads, SimParamsQuery) {
  // The value is parsed as an unsigned number first and checked against the u8 range afterwards,
  // which gives different errors: 256 parses and then fails the range, twenty nines do not fit the
  // parser, and -1 stops at the minus sign. Unknown keys, including a bare "x", are skipped.
  const struct {
    const char* query;
    int device_id;       // -1: fails
    const char* error;
  } cases[] = {
      {"device_id=7", 7, ""},
      {"device_id=0", 0, ""},
      {"device_id=255", 255, ""},
      {"user=3&device_id=9&x", 9, ""},
      {"device_id=256", -1, "Query deserialize error: invalid value: integer `256`, expected u8"},
      {"device_id=-1", -1, "Query deserialize error: invalid digit found in string"},
      {"device_id=7.0", -1, "Query deserialize error: invalid digit found in string"},
      {"device_id=seven", -1, "Query deserialize error: invalid digit found in string"},
      {"device_id=", -1, "Query deserialize error: cannot parse integer from empty string"},
      {"device_id=99999999999999999999", -1, "Query deserialize error: number too large to fit in target type"},
      {"device_id=1&device_id=2", -1, "Query deserialize error: duplicate field `device_id`"},
      {"", -1, "Query deserialize error: missing field `device_id`"},
      {"device=7", -1, "Query deserialize error: missing field `device_id`"},
  };
  // Results that contradict the table are recorded with ADD_FAILURE and not ASSERT, so one bad row
  // does not hide the ones after it. The if also keeps a failed result from being dereferenced.
  for (const auto& c : cases) {
    auto q = devices::read_get_sim_params(c.query);
    if (c.device_id >= 0) {
      if (!q) ADD_FAILURE() << c.query << ": " << q.error().to_string();
      else EXPECT_EQ(q->device_id, c.device_id) << c.query;
    } else {
      if (q) ADD_FAILURE() << c.query << " reads";
      else EXPECT_EQ(q.error().to_string(), c.error) << c.query;
    }
  }
  EXPECT_EQ(write_json(devices::GetSimParamsPayload{7}), R"({"device_id":7})");
}

// Keys may arrive in any order but are written in a fixed one, and optional parameter keys left
// out come back as null. Unlike in the query string, a JSON -1 is a valid integer, so it fails on
// the u8 range and not on a digit.
TEST(DevicePayloads, UpdateSimParams) {
  // Has all five keys in the order the writer uses, with null for the absent display, so the round
  // trip can be compared as plain text.
  constexpr const char* kParam = R"({"display":null,"key":"value","index":0,"value":1.5,"dtype":"float"})";
  check_reads<devices::UpdateSimParamsPayload>({
      same("one parameter", std::string(R"({"device_id":3,"params":[)") + kParam + "]}"),
      same("no parameters", R"({"device_id":255,"params":[]})"),
      reads("array form", R"([3,[]])", R"({"device_id":3,"params":[]})"),
      reads("optional parameter keys left out", R"({"params":[{"key":"roc","value":2,"dtype":"float"}],"device_id":1})",
            R"({"device_id":1,"params":[{"display":null,"key":"roc","index":null,"value":2,"dtype":"float"}]})"),
      fails("device id above 255", R"({"device_id":256,"params":[]})", "invalid value: integer `256`, expected u8"),
      fails("negative device id", R"({"device_id":-1,"params":[]})", "invalid value: integer `-1`, expected u8"),
      fails("device id as text", R"({"device_id":"3","params":[]})", "invalid type: string \"3\", expected u8"),
      fails("no params", R"({"device_id":3})", "missing field `params`"),
      fails("no device id", R"({"params":[]})", "missing field `device_id`"),
      fails("params not a list", R"({"device_id":3,"params":{}})", "invalid type: map, expected a sequence"),
      fails("parameter without key", R"({"device_id":3,"params":[{"value":1,"dtype":"float"}]})",
            "missing field `key`"),
      fails("short array", "[3]", "invalid length 1, expected struct UpdateSimParamsPayload with 2 elements"),
  });
}

TEST(ContainerPayloads, AddContainer) {
  check_reads<containers::AddContainerRequestPayload>({
      same("kind", R"({"type":"T junction"})"),
      reads("extra keys are skipped", R"({"type":"TFF filter","name":"F"})", R"({"type":"TFF filter"})"),
      fails("no type", "{}", "missing field `type`"),
      fails("type null", R"({"type":null})", "invalid type: null, expected a string"),
      fails("not an object", "true", "invalid type: boolean `true`, expected struct AddContainerRequestPayload"),
      fails("short array", "[]", "invalid length 0, expected struct AddContainerRequestPayload with 1 element"),
  });

  auto junction = kt_containers::create_container("T junction");
  // Ends the test if the kind is unknown, since the container is dereferenced on the next line.
  ASSERT_TRUE(junction.has_value());
  const auto reply = containers::added_container(4, *junction);
  // The expected text is built from the container's own value in its own key order. The test thus
  // fixes the wrapper around it and keeps working when a container's fields change.
  EXPECT_EQ(write_json(reply), R"({"4":)" + junction->to_value().dump_ordered() + "}")
      << "the new container under its id as decimal text";
  // An id without a container is still written, with null as its value.
  EXPECT_EQ(write_json(containers::AddContainerResponsePayload{{2, std::nullopt}}), R"({"2":null})");
}

TEST(ParamPayloads, StoredParamsOfASetup) {
  const kt_app_lib::setup::Setup s;
  // A setup with nothing stored gives two empty objects, not null, so a reader can treat both
  // members as maps.
  const params::GetUserParamsFromStateResponsePayload p{s.stored_device_params().to_value(),
                                                         s.stored_user_params().to_value()};
  EXPECT_EQ(write_json(p), R"({"stored_device_params":{},"stored_user_params":{}})");
}

TEST(RecipePayloads, QueueRequest) {
  // The two members differ in strictness: a code of the wrong type is an error, while force
  // accepts true, false, 1 and 0 and turns anything else, such as 2 or "yes", into null. The
  // leniency covers the value only; giving the key twice still fails.
  check_reads<recipe::QueueRecipeRequestPayload>({
      reads("nothing given", "{}", R"({"code":null,"force":null})"),
      same("code and force", R"j({"code":"print(1)","force":true})j"),
      reads("force 1 is true", R"({"force":1})", R"({"code":null,"force":true})"),
      reads("force 0 is false", R"({"force":0})", R"({"code":null,"force":false})"),
      reads("force 2 is not given", R"({"force":2})", R"({"code":null,"force":null})"),
      reads("force as text is not given", R"({"force":"yes"})", R"({"code":null,"force":null})"),
      reads("force null", R"({"force":null,"code":null})", R"({"code":null,"force":null})"),
      reads("array form", R"(["x",1])", R"({"code":"x","force":true})"),
      fails("code not text", R"({"code":3})", "invalid type: integer `3`, expected a string"),
      fails("force twice", R"({"force":1,"force":0})", "duplicate field `force`"),
      // serde's derive fills a defaulted member that an array leaves out.
      reads("short array", R"(["x"])", R"({"code":"x","force":null})"),
  });
  // The member has three states, but forced() is true for just one of them. Not given, unreadable
  // and false all count as not forced, so a malformed flag never forces a recipe.
  const struct {
    const char* body;
    bool forced;
  } force_cases[] = {{"{}", false}, {R"({"force":1})", true}, {R"({"force":true})", true},
                     {R"({"force":2})", false}, {R"({"force":"yes"})", false}, {R"({"force":0})", false}};
  for (const auto& c : force_cases) {
    auto p = read_json<recipe::QueueRecipeRequestPayload>(c.body);
    // Stops here on a failed read because p is dereferenced next.
    ASSERT_TRUE(p.has_value()) << c.body;
    EXPECT_EQ(p->forced(), c.forced) << c.body;
  }
  // The debug form shows optional members as Some(...), unlike the JSON form, which writes the
  // bare value or null.
  EXPECT_EQ(debug(*read_json<recipe::QueueRecipeRequestPayload>(R"({"code":"x","force":1})")),
            R"(QueueRecipeRequestPayload { code: Some("x"), force: Some(true) })");
}

TEST(RecipePayloads, Replies) {
  // The flag goes out as the number 1 or 0, not as true or false.
  EXPECT_EQ(write_json(recipe::QueueRecipeResponsePayload{1}), R"({"active_recipe":1})");
  EXPECT_EQ(write_json(recipe::QueueRecipeResponsePayload{0}), R"({"active_recipe":0})");
  EXPECT_EQ(write_json(recipe::InnerPayload{}), R"({"active":0,"status":0})");
  // The status reply nests the same two zero defaults under "recipe".
  EXPECT_EQ(write_json(recipe::GetRecipeStatusResponsePayload{}), R"({"recipe":{"active":0,"status":0}})");
}

TEST(RecipePayloads, StatusQuery) {
  // The user id is text here and may be left out, so three outcomes must stay apart: no key gives
  // nullopt, "user_id=" gives an empty string, and a repeated key is an error. Values are
  // form-decoded: in "%4C+1" the escape becomes L and the plus a space, giving "L 1".
  const struct {
    const char* query;
    std::optional<std::string> user_id;
    const char* error;
  } cases[] = {
      {"user_id=7", "7", ""},
      {"user_id=L", "L", ""},
      {"user_id=%4C+1", "L 1", ""},
      {"user_id=", "", ""},
      {"", std::nullopt, ""},
      {"other=1", std::nullopt, ""},
      {"user_id=1&user_id=2", std::nullopt, "Query deserialize error: duplicate field `user_id`"},
  };
  for (const auto& c : cases) {
    auto q = recipe::read_get_recipe_status(c.query);
    // An empty error text marks the rows that should read. A missing user_id could not serve as
    // that mark, because nullopt is also a valid result.
    if (*c.error == '\0') {
      if (!q) ADD_FAILURE() << c.query << ": " << q.error().to_string();
      else EXPECT_EQ(q->user_id, c.user_id) << c.query;
    } else {
      if (q) ADD_FAILURE() << c.query << " reads";
      else EXPECT_EQ(q.error().to_string(), c.error) << c.query;
    }
  }
  EXPECT_EQ(write_json(recipe::GetRecipeStatusQuery{"7"}), R"({"user_id":"7"})");
}

}  // namespace
}  // namespace kt_app_lib::web
