/*
 * Pins down how an incoming request travels from text to a typed record: a message is read into a
 * name and a payload, the name is looked up as a request kind, and the payload is read as a record
 * of a given type. Tables hold one input per row with the exact debug or error text expected, so a
 * change of wording fails here as surely as a change of behaviour. The last tests follow an
 * add-device record one step further, into the event payload, where the requesting user and the
 * recording default are added.
 */
#include "kt_events/request.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/system/settings.hpp"
#include "kit/serde.hpp"

namespace kt_events::request {
namespace {

using common::device::kinds::DeviceMapping;
using common::device::kinds::Type;
using common::interface::Interface;
using common::user::UserId;

// Every request name in declaration order, as browsers and recipe processes send them.
constexpr std::string_view kNames[] = {
    "add_device",           "clear_device_recordables", "clear_setup",
    "clear_user_recordables", "connect",                "create_connections",
    "create_containers",    "create_insert",            "create_pid_controllers",
    "delete_connection",    "delete_connections",       "delete_containers",
    "delete_devices",       "delete_inserts",           "delete_pid_controllers",
    "device_action",        "disconnect",               "do_recipe_input",
    "do_recipe_prompt",     "estop_recipe",             "get_connections",
    "get_device",           "get_device_live",          "get_devices_inserts",
    "get_recipe_input",     "get_recipe_input_value",   "get_recipe_is_active",
    "get_recipe_prompt",    "get_recipe_status",        "get_recipe_stdout",
    "get_setup",            "get_setup_is_loading",     "get_stored_user_params",
    "join",                 "kill_recipe",              "leave",
    "list_rooms",           "missing_lab_device",       "none",
    "pause_recipe",         "refresh_devices",          "refresh_setup",
    "register_process",     "reset_action_queue",       "run_recipe",
    "set_recipe_input",     "set_recipe_prompt",        "update_connections",
    "update_containers",    "update_insert",            "update_pid_controllers",
    "update_process",       "update_sandbox_data",      "update_user_params",
    "update_user_recordables",
};
// Ties the table to the enum's count: adding a request without a row here stops the build. The
// order of the rows is left to the loop below, which compares each index with the enum value.
static_assert(std::size(kNames) == kRequestCount);

TEST(KtEventsRequest, EveryNameReadsBackToTheKindThatDisplaysIt) {
  for (std::size_t i = 0; i < kRequestCount; ++i) {
    SCOPED_TRACE(kNames[i]);
    const auto kind = try_from(kNames[i]);
    ASSERT_TRUE(kind.has_value());
    // A kind inserted in the middle shifts every later value, so its row must go in at the same
    // place; "add_device" has to be 0 and "clear_device_recordables" 1.
    EXPECT_EQ(static_cast<std::size_t>(*kind), i) << "position in declaration order";
    EXPECT_EQ(as_str(*kind), kNames[i]);
    const auto owned = try_from(std::string(kNames[i]));
    ASSERT_TRUE(owned.has_value());
    EXPECT_EQ(*owned, *kind) << "an owned text reads the same";
    EXPECT_EQ(kit::to_value(*kind).as_string(), kNames[i]) << "written as its text";
  }
  // One kind has two spellings: debug gives the enumerator's, as_str the snake case name that
  // try_from accepts.
  EXPECT_EQ(kit::debug(Request::MissingLabDevice), "MissingLabDevice");
  EXPECT_EQ(kit::debug(Request::GetRecipeInputValue), "GetRecipeInputValue");
  EXPECT_EQ(as_str(Request::MissingLabDevice), "missing_lab_device");
}

TEST(KtEventsRequest, AnyOtherTextIsInvalidActionCarryingTheText) {
  using namespace std::string_view_literals;
  // Lookup is exact, so a change of letter case, surrounding blanks, a missing last letter, an
  // extra one or a different separator must fail. The sv suffix keeps the NUL inside the text,
  // giving five characters; as a plain literal it would end at the NUL and read as the valid name
  // "none". The last row is a single byte that is not valid UTF-8.
  const std::string_view cases[] = {
      "",          "Get_setup",  "GET_SETUP",           " get_setup", "get_setup ", "get_setu",
      "get-setup", "getSetup",   "missing_lab_device\n", "none\0"sv,  "add_devices", "\xff",
  };
  for (const auto text : cases) {
    const auto kind = try_from(text);
    ASSERT_FALSE(kind.has_value()) << "\"" << text << "\" is not a request name";
    const auto* invalid = kind.error().get_if<kit::Case<"InvalidAction", std::string>>();
    ASSERT_NE(invalid, nullptr) << kit::debug(kind.error());
    EXPECT_EQ(invalid->value, text) << "the error carries the text unchanged";
    // The display text is fixed and leaves the name out; the debug text checked after the loop
    // shows it in quotes.
    EXPECT_EQ(kind.error().to_string(), "Invalid Action");
  }
  EXPECT_EQ(kit::debug(try_from("get_setu").error()), "InvalidAction(\"get_setu\")");
}

TEST(KtEventsRequestMessage, ReadsFromAnObjectOrAPair) {
  struct Case {
    const char* json;
    std::optional<RequestMessage> read;  // none: the reader's error below
    const char* error;
  };
  // Both fields must be there, but a null payload counts as present, while an object without the
  // payload key is a missing field. Unknown keys such as extra are ignored, key order does not
  // matter, and a repeated request is an error rather than the last one winning. The pair form is
  // positional and needs exactly two elements: one gives invalid length 1, three give trailing
  // characters.
  const Case cases[] = {
      {R"({"payload": 1, "request": "join", "extra": true})", RequestMessage{"join", kit::Value(1)}, ""},
      {R"({"request": "get_setup", "payload": null})", RequestMessage{"get_setup", kit::Value()}, ""},
      {R"(["get_device", {"device_id": 3}])",
       RequestMessage{"get_device", kit::Value(kit::Object{{"device_id", kit::Value(3)}})}, ""},
      {R"({"request": "get_setup"})", std::nullopt, "missing field `payload`"},
      {R"({"payload": {}})", std::nullopt, "missing field `request`"},
      {R"({"request": "a", "request": "b", "payload": 1})", std::nullopt, "duplicate field `request`"},
      {R"({"request": 4, "payload": 1})", std::nullopt, "invalid type: integer `4`, expected a string"},
      {R"(["join"])", std::nullopt, "invalid length 1, expected struct RequestMessage with 2 elements"},
      {R"(["join", 1, 2])", std::nullopt, "trailing characters"},
      {R"("join")", std::nullopt, "invalid type: string \"join\", expected struct RequestMessage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto read = RequestMessage::from_json(c.json);
    // Rows that expect an error leave read empty; rows that read carry an error text that is not
    // compared.
    if (c.read) {
      ASSERT_TRUE(read.has_value()) << read.error().to_string();
      EXPECT_EQ(*read, *c.read);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().text(), c.error);
    }
  }
}

// Broken JSON, a missing field and a wrong length all end in the same default message, so a caller
// of from_json_or_default cannot tell them apart. The failure shows up one step later, in
// try_from, which refuses the default's name.
TEST(KtEventsRequestMessage, AMessageThatDoesNotReadFailsTheLookupWithAnEmptyName) {
  for (const char* text : {R"({"request": "get_setup"})", "not json", "", "[]"}) {
    SCOPED_TRACE(text);
    const RequestMessage message = RequestMessage::from_json_or_default(text);
    EXPECT_EQ(message, RequestMessage{}) << "the default: empty name, null payload";
    EXPECT_TRUE(message.payload.is_null());
    const auto kind = try_from(message.request);
    ASSERT_FALSE(kind.has_value());
    EXPECT_EQ(kit::debug(kind.error()), "InvalidAction(\"\")");
  }
}

// Reads `json` as a T and gives its debug text, or the reader's error text.
template <class T>
std::function<std::string(const kit::Value&)> reader() {
  // The closure captures nothing and hides T behind one signature, so readers for different
  // records fit in the same table column. The "error: " prefix keeps a failed read from being
  // mistaken for a record's debug text.
  return [](const kit::Value& payload) {
    auto read = read_payload<T>(payload);
    return read ? kit::debug(*read) : "error: " + read.error().to_string();
  };
}

TEST(KtEventsRequestPayload, RecordsReadByTheirTablesRules) {
  using namespace messages;
  struct Case {
    const char* name;
    std::function<std::string(const kit::Value&)> read;
    // Params use one-letter keys here: n, d, v and t for name, dtype, value and timestamp, where t
    // may be left out but d may not. JSON object keys are strings, so the device_ids keys are
    // numbers written as text, such as "3", and are held to the same u8 range as the values in
    // their lists.
    const char* json;
    const char* expected;  // the record's debug text, or "error: " and the reader's text
  };
  // Numbers are checked against the width of their field, not wrapped: device_id 255 reads while
  // 256 and -1 fail, size stops at 255, kind at 65535 and pid at 4294967295. An interface is sent
  // as a number from 0 to 5, for example 1 for Can. Optional fields read as None when absent or
  // null. A required field fails when absent, and on null too unless it takes any JSON value, as
  // in the recipe input rows. A record may also come as an array in field order, so [[1, 2]] is
  // one field holding two ids.
  const Case cases[] = {
      {"add device", reader<AddDeviceMessage>(),
       R"({"device_type": "peristaltic_pump", "size": 2, "kind": 1, "interface": 1})",
       "AddDeviceMessage { device_type: \"peristaltic_pump\", size: 2, kind: 1, name: None, interface: Can }"},
      {"add device as array", reader<AddDeviceMessage>(), R"(["syringe_pump", 1, 0, "feed", 0])",
       "AddDeviceMessage { device_type: \"syringe_pump\", size: 1, kind: 0, name: Some(\"feed\"), interface: Sim "
       "}"},
      {"add device, null name", reader<AddDeviceMessage>(),
       R"({"device_type": "x", "size": 0, "kind": 0, "name": null, "interface": 5})",
       "AddDeviceMessage { device_type: \"x\", size: 0, kind: 0, name: None, interface: Pal }"},
      {"add device, interface 6", reader<AddDeviceMessage>(),
       R"({"device_type": "x", "size": 1, "kind": 0, "interface": 6})",
       "error: invalid value: 6, expected one of: 0, 1, 2, 3, 4, 5"},
      {"add device, no interface", reader<AddDeviceMessage>(), R"({"device_type": "x", "size": 1, "kind": 0})",
       "error: missing field `interface`"},
      {"add device, no type", reader<AddDeviceMessage>(), R"({"size": 1, "kind": 0, "interface": 0})",
       "error: missing field `device_type`"},
      {"add device, 256 channels", reader<AddDeviceMessage>(),
       R"({"device_type": "x", "size": 256, "kind": 0, "interface": 0})",
       "error: invalid value: integer `256`, expected a channel count of at most 255"},
      {"add device, variant beyond 16 bits", reader<AddDeviceMessage>(),
       R"({"device_type": "x", "size": 1, "kind": 65536, "interface": 0})",
       "error: invalid value: integer `65536`, expected u16"},
      {"add device, short array", reader<AddDeviceMessage>(), R"(["x", 1])",
       "error: invalid length 2, expected struct AddDeviceMessage with 5 elements"},
      {"join", reader<JoinMessage>(), R"({"user_id": "L", "app_user_id": "12"})",
       "JoinMessage { user_id: Lab, app_user_id: User(12) }"},
      {"join, number refused", reader<JoinMessage>(), R"({"user_id": 3, "app_user_id": "1"})",
       "error: invalid type: integer `3`, expected a string"},
      {"join, no user id text", reader<JoinMessage>(), R"({"user_id": "l", "app_user_id": "1"})",
       "error: InvalidUserId"},
      {"join, no account", reader<JoinMessage>(), R"({"user_id": "2"})", "error: missing field `app_user_id`"},
      {"containers", reader<AddContainerMessage>(), R"({"containers": [{"a": 1}]})",
       "AddContainerMessage { containers: Array [Object {\"a\": Number(1)}] }"},
      {"containers, none", reader<AddContainerMessage>(), R"({})", "error: missing field `containers`"},
      {"get device", reader<GetDeviceMessage>(), R"({"device_id": 255})", "GetDeviceMessage { device_id: 255 }"},
      {"get device, 256", reader<GetDeviceMessage>(), R"({"device_id": 256})",
       "error: invalid value: integer `256`, expected u8"},
      {"get device, negative", reader<GetDeviceMessage>(), R"({"device_id": -1})",
       "error: invalid value: integer `-1`, expected u8"},
      {"get device, text", reader<GetDeviceMessage>(), R"({"device_id": "3"})",
       "error: invalid type: string \"3\", expected u8"},
      {"get device, repeated", reader<GetDeviceMessage>(), R"({"device_id": 1, "device_id": 2})",
       "error: duplicate field `device_id`"},
      {"get device, not a record", reader<GetDeviceMessage>(), "7",
       "error: invalid type: integer `7`, expected struct GetDeviceMessage"},
      {"get device live, none", reader<GetDeviceLiveMessage>(), R"({})", "error: missing field `device_id`"},
      {"refresh", reader<RefreshDevicesMessage>(), R"({})", "RefreshDevicesMessage { force: None }"},
      {"refresh, null", reader<RefreshDevicesMessage>(), R"({"force": null})",
       "RefreshDevicesMessage { force: None }"},
      {"refresh, number", reader<RefreshDevicesMessage>(), R"({"force": 1})",
       "error: invalid type: integer `1`, expected a boolean"},
      {"clear device rows", reader<ClearDeviceRecordablesMessage>(), R"({"ids": [1, 2]})",
       "ClearDeviceRecordablesMessage { ids: Some([1, 2]), all: None }"},
      {"clear device rows, id 300", reader<ClearDeviceRecordablesMessage>(), R"({"ids": [1, 300]})",
       "error: invalid value: integer `300`, expected u8"},
      {"user params", reader<UpdateUserParamsMessage>(), R"({"params": [{"n": "ph", "d": "float", "v": 7.5}]})",
       "UpdateUserParamsMessage { params: [Param { name: \"ph\", dtype: \"float\", value: Number(7.5), "
       "timestamp: None }] }"},
      {"user params, no dtype", reader<UpdateUserParamsMessage>(), R"({"params": [{"n": "ph", "v": 1}]})",
       "error: missing field `d`"},
      {"user params, none", reader<UpdateUserParamsMessage>(), R"({})", "error: missing field `params`"},
      {"stored params", reader<UpdateStoredUserParamsMessage>(),
       R"({"params": [{"n": "a", "d": "int", "v": 1, "t": 17}]})",
       "UpdateStoredUserParamsMessage { params: [Param { name: \"a\", dtype: \"int\", value: Number(1), "
       "timestamp: Some(17) }] }"},
      {"stored params, not a list", reader<UpdateStoredUserParamsMessage>(), R"({"params": {}})",
       "error: invalid type: map, expected a sequence"},
      {"clear stored params", reader<ClearStoredUserParamsMessage>(), R"({"params": ["a", "b"]})",
       "ClearStoredUserParamsMessage { all: None, params: Some([\"a\", \"b\"]) }"},
      {"clear stored params, all", reader<ClearStoredUserParamsMessage>(), R"({"all": true, "params": null})",
       "ClearStoredUserParamsMessage { all: Some(true), params: None }"},
      {"register", reader<RegisterProcessMessage>(), R"({"pid": 4242})", "RegisterProcessMessage { pid: 4242 }"},
      {"register, pid beyond 32 bits", reader<RegisterProcessMessage>(), R"({"pid": 4294967296})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {"register, fractional pid", reader<RegisterProcessMessage>(), R"({"pid": 1.5})",
       "error: invalid type: floating point `1.5`, expected u32"},
      {"status", reader<UpdateProcessStatusMessage>(), R"({"status": "running"})",
       "UpdateProcessStatusMessage { status: \"running\" }"},
      {"status, null", reader<UpdateProcessStatusMessage>(), R"({"status": null})",
       "error: invalid type: null, expected a string"},
      {"run recipe, force only", reader<RunRecipeMessage>(), R"({"force": true})",
       "RunRecipeMessage { force: Some(true), device_ids: None }"},
      {"run recipe, device ids", reader<RunRecipeMessage>(), R"({"device_ids": {"3": [0, 1]}})",
       "RunRecipeMessage { force: None, device_ids: Some({3: [0, 1]}) }"},
      {"run recipe, device 256", reader<RunRecipeMessage>(), R"({"device_ids": {"256": [0]}})",
       "error: invalid value: integer `256`, expected u8"},
      {"run recipe, value 256", reader<RunRecipeMessage>(), R"({"device_ids": {"1": [256]}})",
       "error: invalid value: integer `256`, expected u8"},
      {"recipe input", reader<DoRecipeInputMessage>(), R"({"value": null})", "DoRecipeInputMessage { value: Null }"},
      {"recipe input, none", reader<DoRecipeInputMessage>(), R"({})", "error: missing field `value`"},
      {"delete devices", reader<DeleteDevicesMessage>(), R"({"ids": []})", "DeleteDevicesMessage { ids: [] }"},
      {"delete devices, none", reader<DeleteDevicesMessage>(), R"({"ids": null})",
       "error: invalid type: null, expected a sequence"},
      {"delete connections", reader<DeleteConnectionsMessage>(), R"({"ids": [4000000000]})",
       "DeleteConnectionsMessage { ids: [4000000000] }"},
      {"delete connections, negative", reader<DeleteConnectionsMessage>(), R"({"ids": [-1]})",
       "error: invalid value: integer `-1`, expected u32"},
      {"delete containers", reader<DeleteContainersMessage>(), R"([[1, 2]])",
       "DeleteContainersMessage { ids: [1, 2] }"},
  };
  for (const auto& c : cases) {
    // The text is parsed to a generic value first and typed second, so the expected errors come
    // from the typed step alone. The value has to keep repeated keys for that step to report the
    // duplicate device_id.
    auto payload = kit::parse_json(c.json);
    // ASSERT leaves the whole test on a row that is not valid JSON, since there is no payload to
    // read; a wrong reading is only recorded by EXPECT, and the later rows still run.
    ASSERT_TRUE(payload.has_value()) << c.name;
    EXPECT_EQ(c.read(*payload), c.expected) << c.name;
  }
}

TEST(KtEventsRequestPayload, RunRecipeDeviceIdKeysAreDecimalText) {
  // As a key "x" is valid JSON, so the refusal comes from reading it as a device id; the wording
  // of the error is left open here.
  const auto read = read_payload<messages::RunRecipeMessage>(*kit::parse_json(R"({"device_ids": {"x": [0]}})"));
  ASSERT_FALSE(read.has_value()) << "a key that is not a number is refused";
}

TEST(KtEventsRequestAddDevice, ConvertsToTheBusPayloadOfTheRequestingUser) {
  struct Case {
    const char* name;
    messages::AddDeviceMessage request;
    UserId user;
    bool default_record;
    DeviceMapping mapping;
  };
  using common::device::kinds::ChannelCount;
  // An unknown device type does not fail the conversion. Its mapping becomes Unknown with size and
  // kind zeroed, so flux_capacitor with 3 channels and kind 7 gives {Unknown, 0, 0}, while user,
  // name, interface and the record flag still pass through. Type text is matched with its letter
  // case, which is why Peristaltic_Pump also ends up Unknown.
  const Case cases[] = {
      {"peristaltic pump over CAN", {"peristaltic_pump", ChannelCount{2}, 1, "feed", Interface::Can},
       UserId::user(4), true, DeviceMapping{Type::PeristalticPump, 2, 1}},
      {"test device, no name", {"test_device", ChannelCount{1}, 0, std::nullopt, Interface::Sim},
       UserId::lab(), false, DeviceMapping{Type::TestDevice, 1, 0}},
      {"unknown type", {"flux_capacitor", ChannelCount{3}, 7, "x", Interface::Serial},
       UserId::user(1), false, DeviceMapping{Type::Unknown, 0, 0}},
      {"type differing in case", {"Peristaltic_Pump", ChannelCount{2}, 0, std::nullopt, Interface::Pal},
       UserId::user(1), true, DeviceMapping{Type::Unknown, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const events::AddDeviceMessage out = to_add_device_message(c.request, c.user, c.default_record);
    EXPECT_EQ(out.user_id, c.user);
    EXPECT_EQ(out.mapping, c.mapping) << kit::debug(out.mapping);
    EXPECT_EQ(out.name, c.request.name);
    EXPECT_EQ(out.interface, c.request.interface);
    EXPECT_EQ(out.defaults.record, c.default_record);
    // The request carries none of these, so the conversion must leave them unset rather than fill
    // in a zero that could pass for an id.
    EXPECT_EQ(out.device_id, std::nullopt);
    EXPECT_EQ(out.virtual_device_id, std::nullopt);
    EXPECT_EQ(out.json, std::nullopt);
  }
}

TEST(KtEventsRequestAddDevice, RecordsFromTheStartOnlyWhenTheSettingIsTrue) {
  const messages::AddDeviceMessage request{"balance", common::device::kinds::ChannelCount{1}, 0, std::nullopt,
                                           Interface::Serial};
  struct Case {
    // Unset differs from false in the settings but not in the result: both give no recording, and
    // only an explicit true turns it on.
    std::optional<bool> setting;
    bool record;
  };
  for (const Case c : {Case{std::nullopt, false}, Case{false, false}, Case{true, true}}) {
    common::system::SystemSettings settings = common::system::SystemSettings::defaults();
    settings.settings.devices.default_record = c.setting;
    const auto out = to_add_device_message(request, UserId::user(2), settings);
    EXPECT_EQ(out.defaults.record, c.record) << "default_record " << kit::debug(c.setting);
    // The outer parentheses are needed because the preprocessor does not treat braces as grouping
    // and would split the macro arguments at the commas.
    EXPECT_EQ(out.mapping, (DeviceMapping{Type::Balance, 1, 0}));
  }
}

}  // namespace
}  // namespace kt_events::request
