/*
 * Drives the request handlers against a real application state and reads their effects from three
 * places: the returned reply, the events on the bus and the state itself. A test usually calls
 * serve(), which picks the handler table by origin and runs the handler in place, then drain(),
 * which empties the watcher so that the next step sees its own events alone. Time comes from a
 * manual clock shared by the fixture, so session stamps and recordable times are exact numbers. An
 * empty reply with a success means that the handler leaves the acknowledgement to its caller.
 */
#include "kt_app_lib/handlers/table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/serde.hpp"
#include "kit/time.hpp"
#include "kt_events/response.hpp"
#include "kit/testing/text.hpp"

namespace {

namespace ev = kt_events::events;
namespace h = kt_app_lib::handlers;
using common::interface::Interface;
using common::user::UserId;

using kit::testing::json;

const ev::SocketAddr kClient{"127.0.0.1", 40123};

// A state on a real bus, a watcher on it, and one user's requests from either origin.
struct Handlers : ::testing::Test {
  kt_app_lib::AppState state = kt_app_lib::new_app_state(common::system::SystemSettings::defaults(), 256);
  // Declared after the state because members are initialised in that order, and made before any
  // request so that the watcher misses no event.
  ev::GlobalChannels watch = state->channels();
  UserId user = UserId::user(7);
  kit::time::ManualClock clock{1'700'000'000'000};

  void SetUp() override { kit::time::set_clock(&clock); }
  // The global clock holds a pointer into this fixture, so it is taken back here while the clock
  // member still exists.
  void TearDown() override { kit::time::set_clock(nullptr); }

  // Builds the request as a dispatcher would: the payload text is parsed to a JSON value, and a
  // recipe origin carries kClient, the address that a targeted TCP answer must come back to. It
  // reads the user member, so a test can switch user between requests.
  h::HandlerMessage message(std::string name, std::string_view payload, bool browser) {
    h::RequestOrigin origin = browser ? h::RequestOrigin(h::Browser{}) : h::RequestOrigin(h::RecipeProcess{kClient});
    return {user, std::nullopt, {std::move(name), json(payload)}, origin, state};
  }
  // Serves the request through the table of its origin, as the WebSocket session and
  // the device service do.
  h::HandlerResult serve(const std::string& name, std::string_view payload, bool browser) {
    const h::HandlerTable table = browser ? h::browser_handlers() : h::recipe_handlers();
    auto it = table.find(name);
    EXPECT_NE(it, table.end()) << name;
    // The expectation above records the failure but does not stop the test, so this return keeps
    // the end iterator from being dereferenced.
    if (it == table.end()) return std::unexpected(kt_app_lib::error::Error("no handler"));
    return it->second(message(name, payload, browser));
  }
  std::vector<ev::EventPtr> drain() {
    // Takes events off the watcher until none is left and keeps the bus order. An event is seen by
    // one drain, so a count after a second request does not include the first one's events.
    std::vector<ev::EventPtr> out;
    while (auto got = watch.rx.try_recv()) out.push_back(*got);
    return out;
  }
  // The browser pushes on the bus: "name payload" each.
  std::vector<std::string> pushes(const std::vector<ev::EventPtr>& events) {
    // Keeps the WebSocket events and skips the others, so an empty result does not prove a silent
    // bus; tests that need that check drain() itself. Each push must also belong to the current
    // user.
    std::vector<std::string> out;
    for (const auto& e : events)
      if (const auto* tx = e->get_if<ev::TxWebSocket>()) {
        EXPECT_EQ(tx->value.user_id, user);
        out.push_back(tx->value.payload);
      }
    return out;
  }
  // Puts a device straight into the setup without a handler. Without an id the setup picks one.
  // The 0 returned on failure is a filler, as the expectation has failed by then. Adding a
  // simulated device leaves the bus empty, which the event counts in later tests rely on.
  std::uint8_t add(std::string_view kind, Interface interface, std::optional<std::uint8_t> id = std::nullopt) {
    ev::AddDeviceMessage m{user, id, common::device::kinds::DeviceMapping::from_name(kind, 1, 0), std::nullopt, interface,
                           {false}, std::nullopt, std::nullopt};
    auto got = state->setup(user).add_device(m);
    EXPECT_TRUE(got) << kind;
    return got ? *got : 0;
  }
};

std::string ack(std::string_view name) { return kt_events::response::ack(name); }

// ---- tables ---------------------------------------------------------------------------

TEST_F(Handlers, TablesServeTheirOriginsNames) {
  // The totals catch a name added to or dropped from a table, which the sample of names below
  // would not notice.
  EXPECT_EQ(h::browser_handlers().size(), 18u);
  EXPECT_EQ(h::recipe_handlers().size(), 20u);
  // Every name has its handler: none answers "Request handler not available".
  struct Case {
    const char* name;
    bool browser;
  };
  const Case cases[] = {{"estop_recipe", true},      {"kill_recipe", true},  {"run_recipe", true},
                        {"pause_recipe", true},      {"pause_recipe", false}, {"register_process", false},
                        {"update_process", false},   {"clear_setup", true},  {"get_setup", false}};
  // Many of these requests may fail on a null payload or an empty setup, and that is fine here:
  // the check fails just on the one error text that a name without a real handler gives.
  for (const auto& c : cases) {
    auto r = serve(c.name, "null", c.browser);
    const bool is_stand_in = !r && r.error().to_string().find("Request handler not available") != std::string::npos;
    EXPECT_FALSE(is_stand_in) << c.name << (c.browser ? " from a browser" : " from a recipe");
  }
}

// ---- devices ----------------------------------------------------------------------------

TEST_F(Handlers, DeviceActionSendsItsMessagesInOrderThenAcks) {
  const auto valve = add("pinch_valve", Interface::Can, 3);
  for (bool browser : {true, false}) {
    // Clears what the setup or the previous round left, so the single event counted below belongs
    // to this request. Both origins must behave alike.
    drain();
    auto r = serve("device_action", R"({"device_id":3,"action":6,"command":{"commands":[0.5]}})", browser);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->reply, ack("device_action")) << browser;
    auto events = drain();
    ASSERT_EQ(events.size(), 1u) << browser;
    const auto* sent = events[0]->get_if<ev::SendInterfaceData>();
    ASSERT_NE(sent, nullptr);
    // The device was added on the CAN interface, and that choice decides which case of the packet
    // is filled.
    EXPECT_NE((sent->value->get_if<kit::Case<"Can", common::interface::CanMessage>>()), nullptr);
  }
  (void)valve;
}

TEST_F(Handlers, DeviceActionThatAsksForItPushesTheDeviceWithSortedKeys) {
  add("peristaltic_pump", Interface::Sim, 2);
  std::vector<std::function<void()>> detached;
  // With record set to true the request also asks for the device to be pushed to the browser,
  // which the handler hands to spawn instead of doing it inline.
  auto m = message("device_action", R"({"device_id":2,"action":2,"record":true,"command":null})", true);
  // Collects the background task instead of running it, so the test can look at the bus before and
  // after. This is why the handler is called directly: serve() gives no access to the message.
  m.spawn = [&](std::function<void()> task) { detached.push_back(std::move(task)); };
  auto r = h::handle_device_action(std::move(m));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_TRUE(drain().empty()) << "the push is the detached task's";
  ASSERT_EQ(detached.size(), 1u);
  detached[0]();
  auto texts = pushes(drain());
  ASSERT_EQ(texts.size(), 1u);
  auto pushed = json(texts[0]);
  EXPECT_EQ(pushed.as_array()[0].as_string(), "get_device");
  const std::string payload = pushed.as_array()[1].as_string();
  // Parsing and dumping again sorts the keys, so the text equals its own round trip just when it
  // was sorted already.
  EXPECT_EQ(payload, json(payload).dump()) << "written as a JSON value: keys sorted";
  EXPECT_EQ(payload.rfind(R"({"device":{)", 0), 0u) << payload;
}

TEST_F(Handlers, DeviceRequestsWithoutTheirDevice) {
  struct Case {
    const char* name;
    const char* payload;
    bool ok;
  };
  // A missing or unknown device is not an error: the handler succeeds with no reply and no event.
  // A payload of the wrong shape is an error of the Json case, as with the key "device" in place
  // of "device_id", or a bare string where an object is due.
  const Case cases[] = {
      {"device_action", R"({"action":2,"record":true,"command":null})", true},  // no device id: nothing
      {"device_action", R"({"device_id":9,"action":2,"record":true,"command":null})", true},
      {"get_device", R"({"device_id":9})", true},
      {"get_device_live", R"({"device_id":9})", true},
      {"get_device", R"({"device":9})", false},
      {"get_device_live", R"("9")", false},
  };
  for (const auto& c : cases) {
    auto r = serve(c.name, c.payload, false);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << " " << c.payload;
    if (r) {
      EXPECT_FALSE(r->reply) << c.name << " " << c.payload;
    } else {
      EXPECT_TRUE((r.error().is<kit::Case<"Json", kit::Error>>())) << c.name;
    }
    EXPECT_TRUE(drain().empty()) << c.name << " " << c.payload;
  }
}

TEST_F(Handlers, GetDeviceAndItsLiveValues) {
  add("pinch_valve", Interface::Sim, 4);
  auto r = serve("get_device", R"({"device_id":4})", false);
  ASSERT_TRUE(r && r->reply);
  auto reply = json(*r->reply);
  EXPECT_EQ(reply.as_array()[0].as_string(), "get_device");
  auto device = json(reply.as_array()[1].as_string());
  EXPECT_EQ(device.find("device")->find("type")->as_string(), "pinch_valve");

  // The payload is given by position here: [4] reads the same as {"device_id":4}, as the id in the
  // reply shows. The user id in that reply is a string, "7", not a number.
  r = serve("get_device_live", R"([4])", false);
  ASSERT_TRUE(r && r->reply);
  EXPECT_EQ(*r->reply, R"(["get_device_live","{\"device_id\":4,\"live\":[{\"p\":1.0}],\"user_id\":\"7\"}"])");
}

TEST_F(Handlers, AddDeviceFromARecipeIsInTheListBeforeTheAck) {
  auto r = serve("add_device", R"({"device_type":"peristaltic_pump","size":1,"kind":0,"name":"feed","interface":0})", false);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->reply, ack("add_device"));
  // No id was sent, and the first device gets id 1. It must be in the list by the time serve()
  // returns, because a recipe may use the device as soon as it reads the acknowledgement.
  auto device = state->get_device_list(user).get(1);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->base().name, "feed");
  EXPECT_FALSE(serve("add_device", R"({"device_type":"peristaltic_pump"})", false)) << "a payload of the wrong form";
}

TEST_F(Handlers, ClearDeviceRecordablesGoesToTheBus) {
  auto r = serve("clear_device_recordables", R"({"ids":[],"all":true})", true);
  ASSERT_TRUE(r);
  auto events = drain();
  // The handler passes the request on as one event with the sender's user id; the flag and the
  // empty id list arrive unchanged rather than being expanded to the ids of the devices.
  ASSERT_EQ(events.size(), 1u);
  const auto* clear = events[0]->get_if<ev::ClearDeviceRecordables>();
  ASSERT_NE(clear, nullptr);
  EXPECT_EQ(clear->value.user_id, user);
  EXPECT_EQ(clear->value.message.all, true);
  EXPECT_EQ(clear->value.message.ids, std::vector<std::uint8_t>{});
}

// ---- setup ----------------------------------------------------------------------------

TEST_F(Handlers, DeletesEchoTheIdsAndStampTheSessionPerId) {
  add("pinch_valve", Interface::Sim, 3);
  clock.set(1000);
  // The list holds a duplicate and an id that was never added. Both are harmless, and the push
  // repeats the list as sent, [3,3,200], instead of reporting what was really removed.
  auto r = serve("delete_devices", R"({"ids":[3,3,200]})", true);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_FALSE(state->get_device_list(user).contains(3));
  EXPECT_EQ(pushes(drain()), std::vector<std::string>{R"(["deleted_devices","{\"device_ids\":[3,3,200],\"session_timestamp\":1000}"])"});

  auto fresh = UserId::user(8);
  // Switches the whole fixture to a user whose session was never stamped, so a null timestamp
  // below can be told from an old stamp of 1000.
  user = fresh;
  r = serve("delete_containers", R"({"ids":[]})", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(pushes(drain()), std::vector<std::string>{R"(["deleted_containers","{\"container_ids\":[],\"session_timestamp\":null}"])"})
      << "an empty list stamps nothing";
  clock.set(2000);
  // By position again: the outer array is the request and the inner one its id list. 4000000000 is
  // above the signed 32-bit limit of 2147483647, so connection ids must be read as unsigned. No
  // such connection exists, yet the session is stamped with 2000.
  r = serve("delete_connections", R"([[4000000000]])", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(pushes(drain()),
            std::vector<std::string>{R"(["deleted_connections","{\"connection_ids\":[4000000000],\"session_timestamp\":2000}"])"});
}

TEST_F(Handlers, CreateConnectionsDoesNotStampTheSession) {
  clock.set(500);
  state->timestamp_session(user);
  // Moves time on from the stamp at 500, so a handler that stamped the session would leave 900 and
  // be caught.
  clock.set(900);
  auto r = serve("create_connections",
                 R"({"type":1,"port_0_parent_id":1,"port_0_parent_type":0,"port_0_index":0,"port_0_position":null,)"
                 R"("port_1_parent_id":0,"port_1_parent_type":1,"port_1_index":2,"port_1_position":"l"})",
                 true);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(state->get_session_timestamp(user), 500u);
  auto texts = pushes(drain());
  ASSERT_EQ(texts.size(), 1u);
  auto payload = json(json(texts[0]).as_array()[1].as_string());
  // The first connection of an empty setup gets id 0, and the pushed map uses the id as a string
  // key.
  EXPECT_NE(payload.find("connections")->find("0"), nullptr) << texts[0];
  EXPECT_EQ(payload.find("session_timestamp")->as_uint(), 500u);
}

TEST_F(Handlers, UpdateContainers) {
  const auto setup = state->setup(user);
  ASSERT_TRUE(setup.add_container("50 mL beaker", std::nullopt, "a"));
  ASSERT_TRUE(setup.add_container("50 mL beaker", std::nullopt, "b"));
  // Kept as text so that any change to either container shows up, including one made by a refused
  // update.
  const std::string before = state->get_container_list(user).to_json();
  struct Case {
    const char* payload;
    std::optional<std::string> error;
  };
  // An empty array and an empty object are not the same here: the containers must be an object
  // keyed by text, so [] is refused like the number 5, while {} is a valid update that changes
  // nothing.
  const Case cases[] = {
      {R"({"containers":[]})", "Invalid Container Update Data"},
      {R"({"containers":5})", "Invalid Container Update Data"},
      {R"({"containers":{}})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = serve("update_containers", c.payload, true);
    EXPECT_EQ(r.has_value(), !c.error) << c.payload;
    if (!r && c.error) {
      EXPECT_EQ(r.error().to_string(), *c.error) << c.payload;
      EXPECT_TRUE(drain().empty()) << c.payload;
    }
    EXPECT_EQ(state->get_container_list(user).to_json(), before) << c.payload;
  }
  // The loop drains in the refused cases alone, so the push of the last, accepted case is still
  // waiting here.
  EXPECT_EQ(pushes(drain()), std::vector<std::string>{kt_events::response::reply_text("updated_containers", R"({"containers":)" + before + "}")})
      << "an empty object pushes the whole unchanged list";

  // Keys in ascending order: "a" renames the vessel, then "b" (a junction's record for
  // the vessel's id) is refused; the rename stays and nothing is pushed.
  ASSERT_TRUE(setup.add_container("T junction", 5, std::nullopt));
  // Takes the stored record as JSON, so that the update carries a complete record and differs from
  // the stored one in a single field.
  auto tagged = [&](kt_types::container::ContainerId id) { return state->get_container_list(user).get(id).value()->get().to_value(); };
  // Works on its own copy of the record and changes one field under "base"; the rest, including
  // the kind of container, stays as stored.
  auto set_base = [](kit::Value v, std::string_view key, kit::Value to) {
    for (auto& [k, member] : v.as_object())
      if (k == "base") member.set(std::string(key), std::move(to));
    return v;
  };
  kit::Object update;
  // The junction's record now claims id 0, which belongs to the first beaker. It is put in before
  // "a" on purpose: handled in insertion order, it would be refused first and the rename would
  // never happen.
  update.emplace_back("b", set_base(tagged(5), "container_id", kit::Value(0)));
  update.emplace_back("a", set_base(tagged(0), "name", kit::Value("renamed")));
  kit::Object payload;
  payload.emplace_back("containers", kit::Value(std::move(update)));
  auto r = h::handle_update_containers({user, std::nullopt, {"update_containers", kit::Value(std::move(payload))}, h::Browser{}, state});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid Container Update Data");
  // Updates are applied one by one and not rolled back, so a failed request can still have changed
  // containers, and the browser is not told of it.
  EXPECT_EQ(state->get_container_list(user).get(0).value()->get().base().name, "renamed");
  EXPECT_TRUE(drain().empty());
}

TEST_F(Handlers, SetupFromARecipe) {
  auto r = serve("get_setup", "null", false);
  ASSERT_TRUE(r && r->reply);
  EXPECT_EQ(*r->reply, R"(["get_setup","{\"connections\":{},\"containers\":{},\"devices\":{}}"])");
  add("pinch_valve", Interface::Sim, 5);
  // Sets a time that nothing else in the test uses, so the stamp of 77 can come from clear_setup
  // alone.
  clock.set(77);
  r = serve("clear_setup", "null", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reply, ack("clear_setup"));
  EXPECT_EQ(state->get_device_list(user).len(), 0u);
  EXPECT_EQ(state->get_session_timestamp(user), 77u);
  EXPECT_TRUE(pushes(drain()).empty()) << "nothing pushed to the browser";
}

// ---- prompts and inputs ---------------------------------------------------------------------

TEST_F(Handlers, PromptsAndInputs) {
  // A handle to the same user's recipe state, used to see what the handlers stored without sending
  // another request.
  const auto recipe = state->setup(user).recipe();
  auto r = serve("get_recipe_prompt", "null", false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->reply) << "nothing pending: the dispatcher acks";
  r = serve("set_recipe_prompt", R"({"prompt":{"message":"go?","start_time":1,"pause_recipe":false}})", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reply, ack("set_recipe_prompt"));
  r = serve("get_recipe_prompt", "null", false);
  ASSERT_TRUE(r && r->reply);
  // The request had no timeout; the reply spells it out as null, so a recipe finds the key in
  // either case.
  EXPECT_EQ(*r->reply,
            R"(["get_recipe_prompt","{\"prompt\":{\"message\":\"go?\",\"pause_recipe\":false,\"start_time\":1,\"timeout_s\":null}}"])");
  r = serve("do_recipe_prompt", "null", true);
  ASSERT_TRUE(r);
  EXPECT_FALSE(recipe.get_prompt());
  EXPECT_FALSE(serve("set_recipe_prompt", R"({"prompt":{"start_time":1}})", false)) << "no message";

  r = serve("set_recipe_input",
            R"({"input":{"message":"how much?","start_time":2,"input_type":"text_input","options":[],"rows":[],"dtype":"float"}})",
            false);
  ASSERT_TRUE(r) << r.error().debug();
  r = serve("get_recipe_input_value", "null", false);
  ASSERT_TRUE(r && r->reply);
  EXPECT_EQ(*r->reply, R"(["get_recipe_input_value","{\"value\":null}"])");
  // Reading the value consumes the input even when nobody answered. A recipe that polls this
  // request must therefore set the input again after a null.
  EXPECT_FALSE(recipe.get_input()) << "the input is cleared without an answer too";

  ASSERT_TRUE(serve("set_recipe_input",
                    R"({"input":{"message":"m","start_time":2,"input_type":"csv","options":[],"rows":[],"dtype":"x"}})", false));
  ASSERT_TRUE(serve("do_recipe_input", R"({"value":[1,"a"]})", true));
  // This request shows the whole input with its answer and leaves it in place, which is why the
  // value can still be fetched below; fetching the value is what removes it.
  r = serve("get_recipe_input", "null", false);
  ASSERT_TRUE(r && r->reply);
  EXPECT_NE(r->reply->find(R"(\"value\":[1,\"a\"])"), std::string::npos) << *r->reply;
  r = serve("get_recipe_input_value", "null", false);
  ASSERT_TRUE(r && r->reply);
  EXPECT_EQ(*r->reply, R"(["get_recipe_input_value","{\"value\":[1,\"a\"]}"])");
  EXPECT_FALSE(recipe.get_input());
  ASSERT_TRUE(serve("do_recipe_input", R"({"value":3})", true)) << "nothing pending: dropped, still success";
  EXPECT_FALSE(recipe.get_input());
}

// ---- PID controllers ----------------------------------------------------------------------

TEST_F(Handlers, PidRepliesByOrigin) {
  // The controller below reads device 1 and drives device 2, so both must exist before it is
  // created.
  add("pinch_valve", Interface::Sim, 1);
  add("pinch_valve", Interface::Sim, 2);
  const std::string create =
      R"({"controllers":[{"name":"level","input":{"kind":9,"units":0,"device_id":1,"index":0},)"
      R"("output":{"kind":9,"units":0,"device_id":2,"index":0},"pid":{"setpoint":0.5}}]})";
  // A browser: the update to the browsers, ack of the response name.
  auto r = serve("create_pid_controllers", create, true);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->reply, ack("created_pid_controllers"));
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  auto pushed = json(events[0]->get_if<ev::TxWebSocket>()->value.payload);
  EXPECT_EQ(pushed.as_array()[0].as_string(), "created_pid_controllers");

  // A recipe: the browsers' update, then the response to the asking connection with
  // its payload a JSON string; no reply of its own.
  r = serve("delete_pid_controllers", R"({"ids":null,"all":true})", false);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_FALSE(r->reply);
  events = drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->get_if<ev::TxWebSocket>()->value.payload, R"(["deleted_pid_controllers","{\"ids\":[0]}"])");
  const auto* tcp = events[1]->get_if<ev::TxTcpSocket>();
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(tcp->value.client_address, kClient);
  EXPECT_EQ(tcp->value.response, kt_events::response::Response::DeletedPidControllers);
  // The payload is encoded twice. The text {"ids":[0]} first becomes a JSON string, and the frame
  // then escapes that string again, hence the triple backslashes. The browser's frame above has
  // one level less.
  EXPECT_EQ(tcp->value.payload, R"(["deleted_pid_controllers","\"{\\\"ids\\\":[0]}\""])");

  struct Case {
    const char* name;
    const char* payload;
  };
  const Case failures[] = {
      {"update_pid_controllers", "5"},
      {"create_pid_controllers",
       R"({"controllers":[{"input":{"kind":9,"units":0,"device_id":1,"index":0},"output":{"kind":9,"units":0,"device_id":9,"index":0},"pid":{}}]})"},
  };
  for (const auto& c : failures) {
    // A refused request must put nothing on the bus, so no client hears of a controller that does
    // not exist.
    EXPECT_FALSE(serve(c.name, c.payload, true)) << c.name;
    EXPECT_TRUE(drain().empty()) << c.name;
  }
  EXPECT_EQ(state->get_pid_controller_list(user).size(), 0u);
}

// ---- parameters ---------------------------------------------------------------------------

TEST_F(Handlers, UserParams) {
  auto r = serve("update_user_params", R"({"params":[]})", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reply, ack("update_user_params"));
  auto events = drain();
  ASSERT_EQ(events.size(), 1u) << "only recipe processes hear of it";
  const auto* tcp = events[0]->get_if<ev::TxTcpSocket>();
  ASSERT_NE(tcp, nullptr);
  // With no client address the event is not aimed at one connection, unlike the PID answer that
  // carries kClient.
  EXPECT_EQ(tcp->value.client_address, std::nullopt);
  EXPECT_EQ(tcp->value.response, kt_events::response::Response::UpdatedUserParams);
  // The frame carries the bare list, not the object with "params" that came in, and an empty list
  // is announced too.
  EXPECT_EQ(tcp->value.payload, R"(["updated_user_params","[]"])");

  ASSERT_TRUE(serve("update_user_params", R"({"params":[{"n":"flow","d":"float","v":1.5,"t":null}]})", false));
  EXPECT_EQ(drain().size(), 1u);
  EXPECT_EQ(state->get_user_params(user).to_live().find("flow")->find("v")->as_float(), 1.5);

  // The two recordables arrive with the times 5 and null. Both must come out as 4242: the server's
  // clock replaces whatever the sender wrote.
  clock.set(4242);
  r = serve("update_user_recordables", R"({"params":[{"n":"a","d":"float","v":1,"t":5},{"n":"b","d":"float","v":2,"t":null}]})",
            false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reply, ack("update_user_recordables"));
  events = drain();
  ASSERT_EQ(events.size(), 1u);
  const auto* rec = events[0]->get_if<ev::UserRecordableUpdated>();
  ASSERT_NE(rec, nullptr);
  ASSERT_EQ(rec->value.data.size(), 2u);
  for (const auto& p : rec->value.data) EXPECT_EQ(p.timestamp, 4242) << p.name;

  r = serve("clear_user_recordables", R"({"all":false,"params":null})", false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->reply);
  events = drain();
  // The order matters to the checks: first the event that clears the recordables, then the push
  // that tells the browsers, which repeats the request with its null params.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0]->is<ev::ClearUserRecordables>());
  EXPECT_EQ(events[1]->get_if<ev::TxWebSocket>()->value.payload,
            R"(["cleared_user_recordables","{\"all\":false,\"params\":null}"])");
  // A string in place of the flag is refused while the payload is read, before either event is
  // sent.
  EXPECT_FALSE(serve("clear_user_recordables", R"({"all":"yes"})", false));
  EXPECT_TRUE(drain().empty());
}

}  // namespace
