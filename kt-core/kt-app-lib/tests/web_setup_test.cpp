// The setup payloads: a user's live setup with the session record, model activation and
// device links.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kt_app_lib/session.hpp"
#include "kt_app_lib/setup.hpp"
#include "kt_app_lib/web/setup.hpp"
#include "payload_cases.hpp"

namespace kt_app_lib::web::setup {
namespace {

using testing::check_reads;
using testing::fails;
using testing::reads;
using testing::same;

// Keeps the order in which the object yields its keys, so comparing the result with a vector
// checks the order of the members as well as their names.
std::vector<std::string> keys_of(const kit::Value& v) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : v.as_object()) keys.push_back(key);
  return keys;
}

// A fresh setup and a fresh session give the baseline reply: flags are false, collections are
// empty objects, and only what was never set is null.
TEST(GetUserSetup, KeysOfTheFetchReplyAndTheSessionCopy) {
  const kt_app_lib::setup::Setup live;
  session::KtSession session;
  auto reply = GetUserSetupResponsePayload::from_user_state(live, session);
  // The reply can fail to build, so its error is shown and the test stops before the dereference.
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  const kit::Value v = write(*reply);
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"setup_loading", "session_timestamp", "action_queue_error", "devices",
                                                  "containers", "connections", "recipe", "pid", "logged_in",
                                                  "session"}));
  EXPECT_EQ(v.find("setup_loading")->dump(), "false");
  EXPECT_EQ(v.find("action_queue_error")->dump(), "false");
  EXPECT_EQ(v.find("logged_in")->dump(), "false");
  EXPECT_TRUE(v.find("session_timestamp")->is_null()) << "a session never stamped";
  for (const char* list : {"devices", "containers", "connections", "pid"})
    EXPECT_EQ(v.find(list)->dump(), "{}") << list << " of an empty setup";
  // dump() gives JSON text, so a string value carries its quotes; hence the raw literal with
  // "fresh" inside quotes.
  EXPECT_EQ(v.find("recipe")->find("status")->dump(), R"("fresh")") << v.find("recipe")->dump_ordered();
  // setup_loading occurs twice in the reply: false at the top level, taken from the live setup,
  // and null in the nested session record.
  EXPECT_EQ(v.find("session")->dump_ordered(), R"({"sandbox_data":null,"session_timestamp":null,"setup_loading":null})")
      << "the session record keeps no setup-loading flag";
}

TEST(GetUserSetup, CarriesTheDrawingInShortFloatsAndTheStamp) {
  const kt_app_lib::setup::Setup live;
  session::KtSession session;
  // 0.1 and 0.2 have no exact binary form. A single-precision 0.1 widened to double would be
  // written as 0.10000000149011612, so the text search further down fails if the reply loses the
  // short form.
  auto drawing = read_json<sandbox::SandboxData>(R"({"containers":{"0":{"centroid":{"x":0.1,"y":0.2},"display":null,)"
                                                 R"("dragEnabled":false,"rotation":0,"selected":false,"x":0.1,"y":0}}})");
  ASSERT_TRUE(drawing.has_value()) << drawing.error().message;
  // The drawing and the stamp must be set before the reply is built, because the checks read them
  // from the reply and not from the session.
  session.update_sandbox_data(*drawing);
  session.set_session_timestamp(1700000000123);

  auto reply = GetUserSetupResponsePayload::from_user_state(live, session);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  // The stamp is carried twice, at the top level and in the session copy, and both must agree.
  EXPECT_EQ(reply->session_timestamp, 1700000000123);
  ASSERT_TRUE(reply->session.has_value());
  EXPECT_EQ(reply->session->session_timestamp, 1700000000123);
  EXPECT_EQ(reply->session->sandbox_data, *drawing);
  const std::string text = write_json(*reply);
  EXPECT_NE(text.find(R"("centroid":{"x":0.1,"y":0.2})"), std::string::npos) << text;
  // The text includes setup_loading and the closing brace, which pins the match to the session
  // copy; at the top level the stamp is followed by action_queue_error.
  EXPECT_NE(text.find(R"("session_timestamp":1700000000123,"setup_loading":null})"), std::string::npos) << text;
}

TEST(GetUserSetup, ClearReplyTypeWithNothingSet) {
  // A default-constructed reply writes null for the collections, whereas one built from an empty
  // setup writes {}. A client can therefore tell "cleared" from "nothing in it".
  EXPECT_EQ(write_json(GetUserSetupResponsePayload{}),
            R"({"setup_loading":false,"session_timestamp":null,"action_queue_error":false,"devices":null,)"
            R"("containers":null,"connections":null,"recipe":null,"pid":null,"logged_in":false,"session":null})");
}

// One link in the writer's key order and without spaces, so it can be both input and expected
// output. Lab device 4 stands for model device 1.
constexpr const char* kLink =
    R"({"lab_device":{"device_id":4,"name":"P1","type":"peristaltic_pump"},)"
    R"("sim_device":{"device_id":1,"name":"pump","type":"peristaltic_pump"}})";

TEST(ActivateModel, Request) {
  const std::string full = std::string(R"({"user_id":12,"model_id":3,"force":true,"device_links":[)") + kLink +
                           R"(],"mode":"lab"})";
  // The expected output wherever nothing usable was given. Since 2 and "true" are not accepted as
  // force values, those cases land here too.
  const std::string none = R"({"user_id":null,"model_id":null,"force":null,"device_links":null,"mode":null})";
  // Strictness differs by member: user_id keeps any JSON as it came, force quietly becomes null
  // when unreadable, mode has to be text but may be any text, and model_id must fit an i32, so
  // 2147483648 fails by one. In the array form the nesting is list, link, device. Every key of the
  // object form may be left out, but an array needs all five elements, unlike the recipe queue
  // request, which fills in a missing one.
  check_reads<ActivateModelRequestPayload>({
      same("every member", full),
      reads("nothing given", "{}", none),
      reads("everything null", none, none),
      reads("user id as text is kept as text", R"({"user_id":"12"})",
            R"({"user_id":"12","model_id":null,"force":null,"device_links":null,"mode":null})"),
      reads("user id of any JSON", R"({"user_id":{"n":12.5}})",
            R"({"user_id":{"n":12.5},"model_id":null,"force":null,"device_links":null,"mode":null})"),
      reads("force 1 is true", R"({"force":1})",
            R"({"user_id":null,"model_id":null,"force":true,"device_links":null,"mode":null})"),
      reads("force 0 is false", R"({"force":0})",
            R"({"user_id":null,"model_id":null,"force":false,"device_links":null,"mode":null})"),
      reads("force 2 is not given", R"({"force":2})", none),
      reads("force as text is not given", R"({"force":"true"})", none),
      reads("mode stays text for the route to judge", R"({"mode":"LAB"})",
            R"({"user_id":null,"model_id":null,"force":null,"device_links":null,"mode":"LAB"})"),
      reads("no links", R"({"device_links":[]})",
            R"({"user_id":null,"model_id":null,"force":null,"device_links":[],"mode":null})"),
      reads("array forms", R"([7,1,1,[[[4,"P1","peristaltic_pump"],[1,"pump","peristaltic_pump"]]],"sim"])",
            std::string(R"({"user_id":7,"model_id":1,"force":true,"device_links":[)") + kLink + R"(],"mode":"sim"})"),
      fails("model id as text", R"({"model_id":"3"})", "invalid type: string \"3\", expected i32"),
      fails("model id above i32", R"({"model_id":2147483648})", "invalid value: integer `2147483648`, expected i32"),
      fails("mode not text", R"({"mode":1})", "invalid type: integer `1`, expected a string"),
      fails("user id twice", R"({"user_id":1,"user_id":2})", "duplicate field `user_id`"),
      fails("links not a list", R"({"device_links":{}})", "invalid type: map, expected a sequence"),
      fails("link not an object", R"({"device_links":[3]})", "invalid type: integer `3`, expected struct Link"),
      fails("link without model device", R"({"device_links":[{"lab_device":{"device_id":4,"name":"P1","type":"t"}}]})",
            "missing field `sim_device`"),
      fails("short link", R"({"device_links":[[[4,"P1","t"]]]})", "invalid length 1, expected struct Link with 2 elements"),
      fails("device without name",
            R"({"device_links":[{"lab_device":{"device_id":4,"type":"t"},"sim_device":{"device_id":1,"name":"n","type":"t"}}]})",
            "missing field `name`"),
      fails("device without type",
            R"({"device_links":[{"lab_device":{"device_id":4,"name":"P1"},"sim_device":{"device_id":1,"name":"n","type":"t"}}]})",
            "missing field `type`"),
      fails("device id above 255",
            R"({"device_links":[{"lab_device":{"device_id":256,"name":"P1","type":"t"},"sim_device":{"device_id":1,"name":"n","type":"t"}}]})",
            "invalid value: integer `256`, expected u8"),
      fails("device not an object", R"({"device_links":[{"lab_device":"P1","sim_device":null}]})",
            "invalid type: string \"P1\", expected struct LinkInfo"),
      fails("short device", R"({"device_links":[[[4,"P1"],[1,"n","t"]]]})",
            "invalid length 2, expected struct LinkInfo with 3 elements"),
      fails("not an object", R"("lab")", "invalid type: string \"lab\", expected struct ActivateModelRequestPayload"),
      fails("short array", "[12]", "invalid length 1, expected struct ActivateModelRequestPayload with 5 elements"),
  });

  // Only 1 and true force an activation. Null, 0, false, an unreadable 2 and a missing key all
  // come out as not forced.
  const struct {
    const char* body;
    bool forced;
  } force_cases[] = {{"{}", false}, {R"({"force":null})", false}, {R"({"force":0})", false},
                     {R"({"force":false})", false}, {R"({"force":2})", false}, {R"({"force":1})", true},
                     {R"({"force":true})", true}};
  for (const auto& c : force_cases) {
    auto p = read_json<ActivateModelRequestPayload>(c.body);
    ASSERT_TRUE(p.has_value()) << c.body;
    EXPECT_EQ(p->forced(), c.forced) << c.body;
  }
}

// Takes the lab id first and the model id second, and writes them under lab_device and sim_device.
// The key order and spacing match the writer's, so the same string works as input and as the
// expected output.
std::string link(int lab, int model) {
  return R"({"lab_device":{"device_id":)" + std::to_string(lab) + R"(,"name":"L","type":"t"},"sim_device":{"device_id":)" +
         std::to_string(model) + R"(,"name":"M","type":"t"}})";
}

// The mapping runs from model id to lab id, the reverse of the argument order of link(): link(4,
// 1) becomes {1, 4}. Model ids are therefore unique in it and a later link replaces an earlier
// one, while several model devices may share one lab device.
TEST(DeviceLinks, IntoMappingKeysTheModelDevice) {
  using Mapping = std::map<std::uint8_t, std::uint8_t>;
  const struct {
    const char* name;
    std::string links;
    Mapping mapping;
  } cases[] = {
      {"two links", "[" + link(4, 1) + "," + link(5, 2) + "]", {{1, 4}, {2, 5}}},
      {"the later link of a model device wins", "[" + link(4, 1) + "," + link(6, 1) + "]", {{1, 6}}},
      {"two model devices on one lab device", "[" + link(4, 1) + "," + link(4, 2) + "]", {{1, 4}, {2, 4}}},
      {"no links", "[]", {}},
  };
  for (const auto& c : cases) {
    auto links = read_json<DeviceLinks>(c.links);
    ASSERT_TRUE(links.has_value()) << c.name << ": " << links.error().message;
    EXPECT_EQ(links->into_mapping(), c.mapping) << c.name;
    // Written after into_mapping(), so this also shows that the conversion leaves the links as
    // they were, including repeated ones that the mapping merges.
    EXPECT_EQ(write_json(*links), c.links) << c.name << ": written in order as read";
  }
}

TEST(DeviceLinks, MappingReKeysTheModelDrawingToLabIds) {
  // Only device 2 gets a node; devices 1 and 3 are empty. That makes it possible to follow a
  // device's content to its new id.
  auto drawing = read_json<sandbox::SandboxData>(R"({"devices":{"1":{"nodes":{}},"2":{"nodes":{"0":)"
                                                 R"({"centroid":{"x":0,"y":0},"display":"valve","dragEnabled":false,)"
                                                 R"("rotation":0,"selected":false,"x":0,"y":0}}},"3":{"nodes":{}}}})");
  auto links = read_json<DeviceLinks>("[" + link(4, 1) + "," + link(5, 2) + "]");
  ASSERT_TRUE(drawing && links);
  // Changes the drawing in place with the mapping {1: 4, 2: 5}. Device 3 has no entry and is
  // removed rather than kept under its model id, where it could be mistaken for a lab device.
  drawing->swap_device_id(links->into_mapping());
  ASSERT_TRUE(drawing->devices.has_value());
  std::vector<int> ids;
  for (const auto& [id, d] : *drawing->devices) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<int>{4, 5})) << "model devices 1 and 2 drawn under lab ids; unlinked 3 dropped";
  // The one node of model device 2 is now found under lab id 5, so the content moved along with
  // the key.
  EXPECT_EQ(drawing->devices->at(5).nodes.size(), 1u);
}

TEST(ActivateModel, Reply) {
  // Everything is null by default except the mode, which starts as "sim".
  EXPECT_EQ(write_json(ActivateModelResponsePayload{}),
            R"({"model":null,"lab":null,"device_links":null,"recipe":null,"mode":"sim"})");

  kt_entity::setup::Model row;
  row.id = 3;
  row.name = "mix";
  // The trailing underscore is needed because public is a C++ keyword; the JSON key is plain
  // "public".
  row.public_ = true;
  row.user_id = 2;
  ActivateModelResponsePayload p;
  p.model = kt_entity::ActivatableModel(row);
  // An empty object on purpose: it must be written as {} and so stay distinct from a lab that was
  // not set, which is null.
  p.lab = kit::Value(kit::Object{});
  p.device_links = read_json<DeviceLinks>("[" + link(4, 1) + "]").value();
  p.recipe = RecipeStatusPayload{"running", true};
  p.mode = common::mode::Mode::Lab;
  EXPECT_EQ(write_json(p),
            R"({"model":{"id":3,"name":"mix","setup":null,"sandbox_data":null,"description":null,"timestamp":null,)"
            R"("public":true,"user_id":2},"lab":{},"device_links":[)" +
                link(4, 1) + R"(],"recipe":{"status":"running","active":true},"mode":"lab"})");

  kt_entity::recipe::Model recipe_row;
  recipe_row.id = 9;
  recipe_row.code = "print(1)";
  // Replaces the setup row with a recipe row in the same payload; the model member accepts either
  // kind.
  p.model = kt_entity::ActivatableModel(recipe_row);
  const std::string text = write_json(p);
  // rfind with position 0 can match only at the very start, so this is a prefix test. Ending the
  // prefix with ,"lab" makes sure that the model value stops there and nothing is wrapped around
  // or added to it.
  EXPECT_EQ(text.rfind(R"({"model":)" + p.model->to_json() + R"(,"lab")", 0), 0u)
      << "a recipe row as its own JSON, no wrapper: " << text;
  EXPECT_EQ(debug(RecipeStatusPayload{"paused", true}), R"(RecipeStatusPayload { status: "paused", active: true })");
}

}  // namespace
}  // namespace kt_app_lib::web::setup
