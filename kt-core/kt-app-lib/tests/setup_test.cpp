/*
 * Exercises the lab setup record and the session's sandbox data through their public calls, mostly
 * by comparing serialised JSON before and after a change. Each test starts from a fresh setup, or
 * one per table row, so ids and counts begin at their first values. Two kinds of ownership matter
 * here. Setup copies, the recipe handle and the small view share the underlying lists, so a change
 * through one shows in the others. Sandbox data passes by value, so a caller's copy is its own.
 */
#include <gtest/gtest.h>

#include <string>

#include "kit/serde.hpp"
#include "kt_app_lib/session.hpp"
#include "kt_app_lib/setup.hpp"
#include "kit/testing/text.hpp"

namespace {

using LabSetup = kt_app_lib::setup::Setup;
using kt_app_lib::setup::SetupSmall;
using common::user::UserId;

using kit::testing::json;

// The record's own id, 4, becomes its key in the connection list, which is why the lookup below
// asks for 4.
constexpr const char* kStoredConnection =
    R"({"type":"connection","t":1,"length_mm":0,"id_mm":0,"od_mm":0,"p0":null,"p1":null,"id":4})";

TEST(Setup, NewSetupIsEmptyInEveryList) {
  LabSetup setup;
  EXPECT_EQ(SetupSmall(setup).to_json(), R"({"connections":{},"containers":{},"devices":{}})");
  EXPECT_EQ(setup.recipe().get_status(), kt_types::recipe::RecipeStatus::Fresh);
  EXPECT_EQ(setup.pid().size(), 0u);
  EXPECT_EQ(setup.params().to_live().dump_ordered(), "{}");
  LabSetup copy = setup;
  EXPECT_TRUE(copy == setup) << "copies share the record";
  EXPECT_TRUE(copy.devices() == setup.devices());
}

// Type names are matched by exact case, so "t junction" is refused while "T junction" is accepted.
// The refused call uses up no id: the next container still gets 0. Without a requested id the
// numbers run 0, 1, and an id passed in, here 9, is kept.
TEST(Setup, AddContainer) {
  LabSetup setup;
  auto bad = setup.add_container("t junction", std::nullopt, std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "Invalid Container Type");
  EXPECT_EQ(setup.containers().size(), 0u);
  EXPECT_EQ(setup.add_container("T junction", std::nullopt, std::nullopt), 0u);
  EXPECT_EQ(setup.add_container("TFF filter", std::nullopt, std::nullopt), 1u);
  EXPECT_EQ(setup.add_container("4 mL vial", 9, std::string("sample")), 9u);
  // With no name given, the container is called by its type and id, so "T junction" under id 0
  // becomes "T junction 0".
  EXPECT_EQ(setup.containers().get(0).value()->get().base().name, "T junction 0");
  EXPECT_EQ(setup.containers().get(9).value()->get().base().name, "sample");
}

TEST(Setup, AddDevice) {
  LabSetup setup;
  auto bad = setup.add_sim_device("no such kind", UserId::user(3), true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "Invalid Type");
  EXPECT_EQ(setup.devices().len(), 0u) << "nothing added";
  auto id = setup.add_sim_device("virtual_device", UserId::user(3), true);
  ASSERT_TRUE(id.has_value()) << id.error().to_string();
  // Device ids start at 1, whereas container ids start at 0.
  EXPECT_EQ(*id, 1) << "the first free id";
  EXPECT_TRUE(setup.devices().contains(1));
}

TEST(Setup, AddConnectionRebuildsStoredConnections) {
  LabSetup setup;
  ASSERT_TRUE(setup.add_connection(json(kStoredConnection)).has_value());
  EXPECT_TRUE(setup.connections().get(4).has_value());
  // This is valid JSON but no connection record, so it parses and is then refused by
  // add_connection.
  auto bad = setup.add_connection(json(R"({"t":7})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "Connection Addition Error");
}

TEST(Setup, ClearLeavesPidAndRecipe) {
  LabSetup setup;
  setup.add_container("T junction", std::nullopt, std::nullopt);
  setup.add_connection(json(kStoredConnection));
  setup.add_sim_device("virtual_device", UserId::lab(), false);
  setup.params().create_or_update_user_params({kt_param::Param{"speed", "float", kit::Value(1.0), std::nullopt}});
  // Stored parameters are kept apart from the live ones set above, so both need filling. The write
  // guard is a temporary that ends with the statement, before clear() empties the same map.
  append(*setup.stored_user_params().write(), kt_param::Param{"speed", "float", kit::Value(1.0), 5}, 0);
  append((*setup.stored_device_params().write())[1], kt_param::Param{"g", "float", kit::Value(1.0), 5}, 0);
  setup.pid().insert(0, kt_types::pid::Controller{"c", {}, {}, {}});
  setup.recipe().update_status("running");
  setup.recipe().set_code("x");

  const SetupSmall small(setup);  // made before: shares the lists
  setup.clear();
  // The view was made before clear(), so it reads empty only because clear() empties the shared
  // lists in place. Had it swapped in new lists, the view would still show the old entries.
  EXPECT_EQ(small.to_json(), R"({"connections":{},"containers":{},"devices":{}})");
  EXPECT_EQ(setup.params().to_live().dump_ordered(), "{}");
  EXPECT_EQ(setup.stored_user_params().to_value().dump_ordered(), "{}");
  EXPECT_EQ(setup.stored_device_params().to_value().dump_ordered(), "{}");
  EXPECT_EQ(setup.pid().size(), 1u) << "PID controllers stay";
  EXPECT_EQ(setup.recipe().get_status(), kt_types::recipe::RecipeStatus::Running) << "the recipe stays";
  EXPECT_EQ(setup.recipe().get_code(), "x");

  setup.add_container("T junction", std::nullopt, std::nullopt);
  EXPECT_EQ(small.to_value().find("containers")->as_object().size(), 1u) << "later additions show in the shared view";
}

TEST(Setup, ResetRecipe) {
  LabSetup setup;
  // This handle is taken before the reset and read after it, so the checks also prove that it
  // shares the setup's recipe.
  auto recipe = setup.recipe();
  recipe.set_prompt(kt_types::recipe::Prompt{"p", std::nullopt, 1, std::nullopt});
  recipe.update_status("paused");
  setup.params().create_or_update_user_params({kt_param::Param{"a", "int", kit::Value(1), std::nullopt}});
  setup.reset_recipe();
  EXPECT_FALSE(recipe.get_prompt().has_value());
  // The reset drops the prompt and the live parameters but leaves the status as it was.
  EXPECT_EQ(recipe.get_status(), kt_types::recipe::RecipeStatus::Paused);
  EXPECT_EQ(setup.params().to_live().dump_ordered(), "{}");
}

TEST(Setup, ClearStoredUserParams) {
  // The flag wins over the list. Without the flag only listed keys go, an unknown key is ignored,
  // and an empty list and an absent one both remove nothing.
  const struct {
    const char* name;
    bool all;
    std::optional<std::vector<std::string>> keys;
    const char* left;
  } cases[] = {
      {"all with a key list clears everything", true, std::vector<std::string>{"a"}, "{}"},
      {"listed keys only", false, std::vector<std::string>{"a", "missing"}, R"({"b":{"1":2}})"},
      {"empty list: nothing", false, std::vector<std::string>{}, R"({"a":{"1":1},"b":{"1":2}})"},
      {"no list: nothing", false, std::nullopt, R"({"a":{"1":1},"b":{"1":2}})"},
  };
  for (const auto& c : cases) {
    LabSetup setup;
    {
      auto guard = setup.stored_user_params().write();
      // The last field becomes the inner key and the value its entry, so b with value 2 at 1 is
      // dumped as {"b":{"1":2}}.
      append(*guard, kt_param::Param{"a", "int", kit::Value(1), 1}, 0);
      append(*guard, kt_param::Param{"b", "int", kit::Value(2), 1}, 0);
    }
    setup.clear_stored_user_params(c.all, c.keys);
    EXPECT_EQ(setup.stored_user_params().to_value().dump_ordered(), c.left) << c.name;
  }
}

TEST(KtSession, SandboxIsCopiedInAndOut) {
  kt_app_lib::session::KtSession session;
  EXPECT_FALSE(session.sandbox_data().has_value());
  EXPECT_FALSE(session.read()->session_timestamp.has_value());
  // A null list is accepted on input, as containers shows, and the whole record must still compare
  // equal after its way through the session.
  auto sandbox = kit::from_json<kt_app_lib::web::sandbox::SandboxData>(
      R"({"devices":{"3":{"nodes":{}}},"containers":null,"connections":{"0":{}}})");
  ASSERT_TRUE(sandbox.has_value()) << sandbox.error().message;
  session.update_sandbox_data(*sandbox);
  auto copy = session.sandbox_data();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, *sandbox);
  copy->devices->clear();
  EXPECT_EQ(session.sandbox_data()->devices->size(), 1u) << "changing the copy leaves the session";
  session.set_session_timestamp(1700000000000);
  EXPECT_EQ(session.read()->session_timestamp, 1700000000000u);
  session.update_sandbox_data({});
  EXPECT_EQ(session.session_timestamp(), 1700000000000u) << "a sandbox update leaves the stamp";
}

}  // namespace
