/*
 * Checks the text that goes back to clients. Each response kind has a fixed position, a wire name
 * and a debug name, and a reply is a JSON array of two strings: the name, then the payload already
 * written as JSON. Payloads reach that text by two routes: some records become a generic value
 * whose keys are sorted on writing, while others are written straight to JSON with their keys in
 * declaration order. Expected texts are compared byte for byte, so key order, number form and
 * escaping are all held fixed.
 */
#include "kt_events/response.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kit/serde.hpp"

namespace kt_events::response {
namespace {

using common::user::UserId;

// text is the name used in replies and read back by try_from; debug is the enumerator's spelling,
// which try_from does not accept, as "Error" shows further down.
struct Kind {
  std::string_view text;
  std::string_view debug;
};
// The response kinds in position order: the registration table of a recipe connection
// is indexed by this order.
constexpr Kind kKinds[] = {
    {"cleared_user_recordables", "ClearedUserRecordables"},
    {"created_connections", "CreatedConnections"},
    {"created_pid_controllers", "CreatedPidControllers"},
    {"deleted_connections", "DeletedConnections"},
    {"deleted_containers", "DeletedContainers"},
    {"deleted_devices", "DeletedDevices"},
    {"deleted_pid_controllers", "DeletedPidControllers"},
    {"device_recordable_updated", "DeviceRecordableUpdated"},
    {"error", "Error"},
    {"get_device", "GetDevice"},
    {"get_device_live", "GetDeviceLive"},
    {"get_recipe_input", "GetRecipeInput"},
    {"get_recipe_input_value", "GetRecipeInputValue"},
    {"get_recipe_prompt", "GetRecipePrompt"},
    {"get_setup", "GetSetup"},
    {"joined", "Joined"},
    {"missing_lab_device", "MissingLabDevice"},
    {"recipe_status", "RecipeStatus"},
    {"recordables_updated", "RecordablesUpdated"},
    {"registered_user", "RegisteredUser"},
    {"setup_refreshed", "SetupRefreshed"},
    {"updated_containers", "UpdatedContainers"},
    {"updated_pid_controllers", "UpdatedPidControllers"},
    {"updated_user_params", "UpdatedUserParams"},
};
static_assert(std::size(kKinds) == kResponseCount);

TEST(KtEventsResponse, IterYieldsEveryKindInPositionOrderAndEachNameReadsBack) {
  std::vector<Response> seen;
  for (const Response r : ResponseIter{}) seen.push_back(r);
  // Stops before the loop if the count is off, since i indexes kKinds as well as seen.
  ASSERT_EQ(seen.size(), 24u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(kKinds[i].text);
    EXPECT_EQ(position(seen[i]), i);
    EXPECT_EQ(as_str(seen[i]), kKinds[i].text) << "display text";
    EXPECT_EQ(kit::debug(seen[i]), kKinds[i].debug) << "debug name";
    EXPECT_EQ(debug_name(seen[i]), kKinds[i].debug);
    const auto back = try_from(kKinds[i].text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, seen[i]);
    EXPECT_EQ(kit::to_value(seen[i]).as_string(), kKinds[i].text) << "written as its text";
  }
}

TEST(KtEventsResponse, AnyOtherNameIsInvalidResponseCarryingTheName) {
  // "ack" and "ok" appear in acknowledgements but are not response kinds, so they must fail like a
  // misspelt name.
  for (const std::string_view text : {"", "Error", "errors", " joined", "joined ", "ack", "ok", "get-device"}) {
    const auto kind = try_from(text);
    ASSERT_FALSE(kind.has_value()) << "\"" << text << "\"";
    const auto* invalid = kind.error().get_if<kit::Case<"InvalidResponse", std::string>>();
    ASSERT_NE(invalid, nullptr) << kit::debug(kind.error());
    EXPECT_EQ(invalid->value, text);
    EXPECT_EQ(kind.error().to_string(), "Invalid Response");
  }
}

// For literals known to be valid JSON: the result is dereferenced without a check.
kit::Value json(const char* text) { return *kit::parse_json(text); }

TEST(KtEventsResponse, ReplyTextsAreTwoStringArraysOfTheNameAndThePayloadText) {
  struct Case {
    const char* name;
    ResponseMessage message;
    const char* text;
  };
  // The payload is JSON text inside a JSON string, so its quotes are escaped once more. Object
  // keys are written in byte order, which puts "B" before "a", and of a repeated key the last
  // value stays, so "a" given as 1 and then 2 is written as 2. Numbers keep their kind: 1.0 does
  // not become 1, and 18446744073709551615, the largest unsigned 64-bit value, is not rounded
  // through a double. Absent optionals are written as null instead of being dropped.
  const Case cases[] = {
      {"registered user", to_response(RegisteredUserPayload{"v0.0.8"}),
       R"(["registered_user","{\"application_version\":\"v0.0.8\"}"])"},
      {"null payload", {Response::Error, kit::Value()}, R"(["error","null"])"},
      {"keys in byte order", {Response::GetSetup, json(R"({"b": 1, "a": 2})")}, R"(["get_setup","{\"a\":2,\"b\":1}"])"},
      {"nested keys sorted, a repeated key keeps its last value",
       {Response::GetDevice, json(R"({"z": {"y": 1, "x": [true, null]}, "B": 0, "a": 1, "a": 2})")},
       R"(["get_device","{\"B\":0,\"a\":2,\"z\":{\"x\":[true,null],\"y\":1}}"])"},
      {"numbers", {Response::RecipeStatus, json(R"([1, -2, 0.1, 1.0, 1e300, 18446744073709551615])")},
       R"(["recipe_status","[1,-2,0.1,1.0,1e300,18446744073709551615]"])"},
      {"string escapes", {Response::Error, kit::Value("say \"hi\"\n\\ é")},
       R"(["error","\"say \\\"hi\\\"\\n\\\\ é\""])"},
      {"input value absent", to_response(GetRecipeInputValueMessage{}),
       R"(["get_recipe_input_value","{\"value\":null}"])"},
      {"input value", to_response(GetRecipeInputValueMessage{kit::Value(3)}),
       R"(["get_recipe_input_value","{\"value\":3}"])"},
      {"input", to_response(GetRecipeInputMessage{json(R"({"type": "number"})")}),
       R"(["get_recipe_input","{\"input\":{\"type\":\"number\"}}"])"},
      {"prompt", to_response(GetRecipePromptMessage{kit::Value("Go?")}),
       R"(["get_recipe_prompt","{\"prompt\":\"Go?\"}"])"},
      {"device live", to_response(GetDeviceLivePayloadMessage{3, UserId::user(7), json(R"({"rpm": 1.5})")}),
       R"(["get_device_live","{\"device_id\":3,\"live\":{\"rpm\":1.5},\"user_id\":\"7\"}"])"},
      {"device live of the lab", to_response(GetDeviceLivePayloadMessage{0, UserId::lab(), kit::Value()}),
       R"(["get_device_live","{\"device_id\":0,\"live\":null,\"user_id\":\"L\"}"])"},
      {"cleared user recordables",
       to_response(request::messages::ClearStoredUserParamsMessage{true, std::vector<std::string>{"ph"}}),
       R"(["cleared_user_recordables","{\"all\":true,\"params\":[\"ph\"]}"])"},
      {"cleared user recordables, nothing named", to_response(request::messages::ClearStoredUserParamsMessage{}),
       R"(["cleared_user_recordables","{\"all\":null,\"params\":null}"])"},
  };
  for (const auto& c : cases) {
    const auto text = reply_text(c.message);
    ASSERT_TRUE(text.has_value()) << c.name;
    EXPECT_EQ(*text, c.text) << c.name;
  }
}

TEST(KtEventsResponse, ResponseMessageDebugTextNamesTheKind) {
  EXPECT_EQ(kit::debug(to_response(GetRecipeInputValueMessage{})),
            "ResponseMessage { response: GetRecipeInputValue, payload: Object {\"value\": Null} }");
}

TEST(KtEventsResponse, TheReplyDecodesToTheNameAndThenThePayload) {
  const auto text = reply_text(to_response(RegisteredUserPayload{"v\"1\""}));
  ASSERT_TRUE(text.has_value());
  const auto outer = kit::parse_json(*text);
  ASSERT_TRUE(outer.has_value());
  ASSERT_EQ(outer->as_array().size(), 2u);
  EXPECT_EQ(outer->as_array()[0].as_string(), "registered_user");
  // The second element is itself JSON text, so a client parses twice; the quotes inside the
  // version survive because each writing step escapes them and each parse undoes one level.
  const auto inner = kit::parse_json(outer->as_array()[1].as_string());
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->find("application_version")->as_string(), "v\"1\"");
}

TEST(KtEventsResponse, Acknowledgements) {
  struct Case {
    std::string text;
    const char* expected;
  };
  // The second element is the bare word ack, not JSON text, so a client must not parse it as a
  // payload. The name is escaped but not checked against the response kinds: pause_recipe is a
  // request name, and we"ird is neither.
  const Case cases[] = {
      {ack("pause_recipe"), R"(["pause_recipe","ack"])"},
      {ack("clear_setup"), R"(["clear_setup","ack"])"},
      {ack(""), R"(["","ack"])"},
      {ack("we\"ird"), R"(["we\"ird","ack"])"},
      {ack_ok(), R"(["ok","ack"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

// A device's record step sends samples rather than a JSON value; a batch of them is
// written as the same rows written from the equal JSON values.
TEST(KtEventsResponse, RecordedSamplesAreWrittenAsTheirJsonValue) {
  using events::RecordedEntry;
  using events::RecordedSample;
  // Each sample is a name, an integer and a value, written as the name with a pair of the other
  // two. The names stand in byte order, c10 before c2, because the generic object writes its keys
  // that way and the two texts are compared.
  const std::vector<RecordedSample> samples{{"c0", 1000, kit::Value(2.5)},
                                            {"c10", 1000, kit::Value()},
                                            {"c2", -5, kit::Value(std::uint64_t{7})}};
  const char* expected = R"({"c0":[1000,2.5],"c10":[1000,null],"c2":[-5,7]})";
  RecordablesUpdatedPayload typed;
  RecordablesUpdatedPayload generic;
  // Ids are added as 12 and then 3 to show that messages keep the order of the add calls in d;
  // they are not sorted by id.
  for (std::uint8_t id : {12, 3}) {
    typed.add(events::DeviceRecordableUpdatedMessage{UserId::lab(), id, {{id, RecordedEntry(samples)}}});
    generic.add(events::DeviceRecordableUpdatedMessage{UserId::lab(), id, {{id, json(expected)}}});
  }
  // A message without samples still gets its entry in d, written as an empty object.
  typed.add(events::DeviceRecordableUpdatedMessage{UserId::lab(), 1, {{1, RecordedEntry(std::vector<RecordedSample>{})}}});
  generic.add(events::DeviceRecordableUpdatedMessage{UserId::lab(), 1, {{1, json("{}")}}});
  EXPECT_EQ(RecordedEntry(samples).dump(), expected);
  EXPECT_EQ(to_json(typed), to_json(generic));
  EXPECT_EQ(to_json(typed), std::string(R"({"u":[],"d":[{"12":)") + expected + R"(},{"3":)" + expected + R"(},{"1":{}}]})");
  EXPECT_EQ(kit::debug(typed), kit::debug(generic));
}

TEST(KtEventsResponse, SecondGroupRecordsAreWrittenWithTheirKeysInDeclarationOrder) {
  RecordablesUpdatedPayload batch;
  batch.add(events::UserRecordableUpdatedMessage{UserId::user(1), {kt_param::Param{"ph", "float", kit::Value(7.5), 12}}});
  // Within one message the ids come out in numeric order, 3 before 12, although 12 is given first
  // and byte order would put "12" ahead of "3".
  batch.add(events::DeviceRecordableUpdatedMessage{
      UserId::user(1), 12, {{12, json(R"({"n": 1})")}, {3, kit::Value(true)}}});
  struct Case {
    const char* name;
    std::string json;
    const char* expected;
  };
  // Keys follow declaration order, so u precedes d, unlike the sorted keys of a generic value.
  // Device ids inside lists are numbers, user ids are text ("5" for a user, "L" for the lab), and
  // an empty list is written as [].
  const Case cases[] = {
      {"joined", to_json(JoinedPayloadMessage{UserId::user(5)}), R"({"user_id":"5"})"},
      {"joined lab", to_json(JoinedPayloadMessage{UserId::lab()}), R"({"user_id":"L"})"},
      {"deleted devices", to_json(DeletedDevicesPayloadMessage{{3, 255}, 18446744073709551615u}),
       R"({"device_ids":[3,255],"session_timestamp":18446744073709551615})"},
      {"deleted containers", to_json(DeletedContainersPayloadMessage{{}, 17}),
       R"({"container_ids":[],"session_timestamp":17})"},
      {"deleted connections", to_json(DeletedConnectionsPayloadMessage{{4000000000u}, 1}),
       R"({"connection_ids":[4000000000],"session_timestamp":1})"},
      {"missing lab device", to_json(MissingLabDevicePayloadMessage{9, UserId::lab()}),
       R"({"device_id":9,"user_id":"L"})"},
      {"recordables", to_json(batch),
       R"({"u":[{"n":"ph","d":"float","v":7.5,"t":12}],"d":[{"3":true,"12":{"n":1}}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json, c.expected) << c.name;

  // This overload takes a name and JSON that is already written, so it only has to escape and wrap
  // it.
  EXPECT_EQ(reply_text(as_str(Response::MissingLabDevice), to_json(MissingLabDevicePayloadMessage{9, UserId::lab()})),
            R"(["missing_lab_device","{\"device_id\":9,\"user_id\":\"L\"}"])");
}

TEST(KtEventsResponse, AClearedBatchWritesEmptyListsAndKeepsItsStorage) {
  RecordablesUpdatedPayload batch;
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(to_json(batch), R"({"u":[],"d":[]})");
  // One record of each sort per round makes both lists allocate and grow. clear() must then drop
  // the eight entries but not the capacity, so a reused batch needs no new list storage up to that
  // size.
  for (int i = 0; i < 8; ++i) {
    batch.add(events::UserRecordableUpdatedMessage{UserId::lab(), {kt_param::Param{"a", "int", kit::Value(i), i}}});
    batch.add(events::DeviceRecordableUpdatedMessage{UserId::lab(), 1, {{1, kit::Value(i)}}});
  }
  ASSERT_EQ(batch.u.size(), 8u);
  ASSERT_EQ(batch.d.size(), 8u);
  const auto u_capacity = batch.u.capacity();
  const auto d_capacity = batch.d.capacity();
  batch.clear();
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(to_json(batch), R"({"u":[],"d":[]})");
  EXPECT_EQ(batch.u.capacity(), u_capacity) << "storage kept for the next batch";
  EXPECT_EQ(batch.d.capacity(), d_capacity) << "storage kept for the next batch";
}

}  // namespace
}  // namespace kt_events::response
