// Loading saved models into a user's live state, guessing device links, the mode swap.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "kit/log.hpp"
#include "kit/serde.hpp"
#include "kt_app_lib/state.hpp"
#include "kt_app_lib/state/utils.hpp"
#include "kt_app_lib/web/codec.hpp"
#include "kt_app_lib/web/setup.hpp"
#include "kt_entity/activatable.hpp"
#include "kit/testing/text.hpp"

namespace kt_app_lib {
namespace {

using common::user::UserId;
using web::setup::DeviceLinks;
using web::setup::Link;

using kit::testing::json;

// Without a sandbox argument the field stays unset, which is different from holding a JSON null.
kt_entity::ActivatableModel setup_model(std::string_view setup, std::optional<std::string_view> sandbox = {}) {
  kt_entity::setup::Model m;
  m.setup = json(setup);
  if (sandbox) m.sandbox_data = json(*sandbox);
  return kt_entity::ActivatableModel(std::move(m));
}

// Collects log messages for as long as the object lives. The capture holds a pointer to this
// object, so the destructor has to remove it before the lines go away.
struct Logs {
  std::mutex mutex;
  std::vector<std::string> lines;
  Logs() {
    kit::log::set_capture([this](const kit::log::Record& r) {
      // A record may be logged from another thread, so appending and reading share the mutex.
      std::lock_guard lock(mutex);
      lines.emplace_back(r.message);
    });
  }
  ~Logs() { kit::log::set_capture({}); }
  std::string all() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

// Adds a device to the user's live state under the given id and returns the id the state reports.
// A refusal fails the test and returns 0.
std::uint8_t add_named(const AppState& state, const UserId& user, std::uint8_t id, std::string_view kind,
                       std::string name) {
  const kt_events::events::AddDeviceMessage m{user, id, common::device::kinds::DeviceMapping::from_name(kind, 1, 0),
                                              std::move(name), common::interface::Interface::Sim, {false},
                                              std::nullopt, std::nullopt};
  auto added = state->setup(user).add_device(m);
  EXPECT_TRUE(added) << kind;
  return added ? *added : 0;
}

// id -> "name/kind/channels" of every device of the user.
std::map<int, std::string> devices_of(const AppState& state, const UserId& user) {
  // An ordered map makes comparisons independent of the order in which the device list is walked.
  std::map<int, std::string> out;
  state->get_device_list(user).for_each([&](std::uint8_t id, const kt_types::device::Device& d) {
    out[id] = d.base().name.str() + "/" + std::string(common::device::kinds::as_str(d.kind())) + "/" +
              std::to_string(d.size());
  });
  return out;
}

// A connection in its stored wrapper. Port p0 belongs to device 3 and p1 to container 4; pt tells
// the two kinds apart, which decides whether a mapping of device ids applies to pk.
constexpr std::string_view kConnection =
    R"({"connection":{"type":"connection","t":1,"length_mm":0.0,"id_mm":0.0,"od_mm":0.0,)"
    R"("p0":{"pt":0,"pk":3,"i":0,"pos":null},"p1":{"pt":1,"pk":4,"i":2,"pos":"left"},"id":0}})";

// In the first case the keys are visited as "1", "10", "1y", "2". The key "1y" is no number, so
// its device gets the lowest free id, 2; then key "2" takes that id and "why" is gone. The later
// cases show which record forms count: a type code such as ZD or ZE needs no live array and gives
// one channel, while a kind name needs the array and takes its channel count from it, so [{},{}]
// gives 2.
TEST(LoadSetup, DevicesContainersAndConnectionsOfASimulatedUser) {
  Logs logs;
  const auto user = UserId::user(4);
  struct Case {
    const char* name;
    std::string setup;
    std::map<int, std::string> devices;
    std::size_t containers;
    std::size_t connections;
    const char* log;  // a part of the error log, or empty for none
  } cases[] = {
      {"keys in text order: the device without an id takes 2 before key \"2\" replaces it",
       R"({"devices":{"2":{"device":{"name":"two","type":"ZD","live":[]}},"10":{"name":"ten","type":"ZD"},
           "1":{"name":"one","type":"ZD"},"1y":{"name":"why","type":"ZD"}}})",
       {{1, "one/peristaltic_pump/1"}, {2, "two/peristaltic_pump/1"}, {10, "ten/peristaltic_pump/1"}}, 0, 0, ""},
      {"a record without a wrapper, a kind name and a live array",
       R"({"devices":{"5":{"name":"P1","type":"peristaltic_pump","live":[{},{}]}}})",
       {{5, "P1/peristaltic_pump/2"}}, 0, 0, ""},
      {"a kind name without live array is skipped silently",
       R"({"devices":{"5":{"name":"P1","type":"peristaltic_pump"}}})", {}, 0, 0, ""},
      {"a base without type is skipped even with a top-level type",
       R"({"devices":{"5":{"base":{"name":"B"},"type":"peristaltic_pump","live":[1]}}})", {}, 0, 0, ""},
      {"the name inside base, the type inside base",
       R"({"devices":{"6":{"base":{"name":"B","type":"ZE"}}}})", {{6, "B/pinch_valve/1"}}, 0, 0, ""},
      {"an entry that is not an object is skipped", R"({"devices":{"5":7,"6":[1]}})", {}, 0, 0, ""},
      {"an unknown kind is logged with its type and key",
       R"({"devices":{"5":{"name":"X","type":"no_kind","live":[]}}})", {}, 0, 0, R"("no_kind", "5")"},
      {"containers: a key that is no number takes the lowest id; an unknown type is logged",
       R"({"containers":{"x7":{"container":{"type":"T junction","name":"J"}},"3":{"type":"flask"}}})", {}, 1, 0,
       R"("flask", Some(3))"},
      {"a connection", std::string(R"({"connections":{"a":)") + std::string(kConnection) + "}}", {}, 0, 1, ""},
  };
  for (const auto& c : cases) {
    // A new state for each case, so ids taken in one case cannot affect the lowest free id in the
    // next.
    auto state = new_app_state(common::system::SystemSettings::defaults(), 64);
    add_named(state, user, 200, "peristaltic_pump", "old");  // cleared by every load
    // Drops whatever was logged while the state was built and the old device added, so that only
    // messages from the load are compared.
    logs.lines.clear();
    // The last argument is true for a simulated user; the lab test below passes false, which
    // leaves the devices alone.
    state->load_setup(user, json(c.setup), true);
    EXPECT_EQ(devices_of(state, user), c.devices) << c.name;
    EXPECT_EQ(state->get_container_list(user).size(), c.containers) << c.name;
    EXPECT_EQ(state->get_connection_list(user).size(), c.connections) << c.name;
    const auto text = logs.all();
    // An empty expectation demands complete silence, so silently skipped entries are told apart
    // from those that are logged.
    if (*c.log == '\0') EXPECT_EQ(text, "") << c.name;
    else EXPECT_NE(text.find(c.log), std::string::npos) << c.name << ": " << text;
  }
}

// A stored value that is not an object must not clear the state first: the device added before the
// load is still there afterwards.
TEST(LoadSetup, NothingOrANonObjectChangesNothing) {
  const auto user = UserId::user(4);
  for (const char* stored : {"[1,2]", "null", "\"devices\"", ""}) {
    auto state = new_app_state(common::system::SystemSettings::defaults(), 64);
    add_named(state, user, 9, "pinch_valve", "keep");
    // The last entry of the list stands for a user with nothing stored and is passed as no value,
    // since it could not be parsed as JSON.
    state->load_setup(user, *stored ? std::optional(json(stored)) : std::nullopt, true);
    EXPECT_EQ(devices_of(state, user), (std::map<int, std::string>{{9, "keep/pinch_valve/1"}})) << stored;
  }
}

// For the lab only the devices section is ignored. Containers and connections are replaced as a
// whole, not merged with what was there.
TEST(LoadSetup, TheLabKeepsItsDevicesAndGetsContainersAndConnections) {
  auto state = new_app_state(common::system::SystemSettings::defaults(), 64);
  const auto lab = UserId::lab();
  add_named(state, lab, 3, "peristaltic_pump", "lab pump");
  // Id 5 differs from the loaded container's id 0, so a merge would leave two containers and be
  // seen.
  ASSERT_TRUE(state->setup(lab).add_container("TFF filter", 5, "old"));
  state->load_setup(lab,
                    json(std::string(R"({"devices":{"2":{"name":"P","type":"ZD"}},"containers":{"0":{"type":"T junction"}},)"
                                     R"("connections":{"0":)") +
                         std::string(kConnection) + "}}"),
                    false);
  EXPECT_EQ(devices_of(state, lab), (std::map<int, std::string>{{3, "lab pump/peristaltic_pump/1"}}));
  EXPECT_EQ(state->get_container_list(lab).size(), 1u) << "replaced";
  EXPECT_TRUE(state->get_container_list(lab).get(0)) << "the loaded container";
  EXPECT_FALSE(state->get_container_list(lab).get(5)) << "the old one is gone";
  EXPECT_EQ(state->get_connection_list(lab).size(), 1u);
}

// Activating a setup leaves the recipe's code and name alone, whereas activating a recipe
// overwrites both, even with an absent name. The drawing in the session is replaced in either
// case.
TEST(ActivateModel, SandboxSetupAndRecipe) {
  auto state = new_app_state(common::system::SystemSettings::defaults(), 64);
  const auto user = UserId::user(2);
  state->set_recipe_code(user, "old code");
  state->set_recipe_name(user, "old name");

  state->activate_model(user, setup_model(R"({"devices":{}})", R"({"devices":{"1":{"nodes":{}}}})"), std::nullopt);
  EXPECT_EQ(state->setup(user).recipe().get_code(), "old code") << "a saved setup leaves the recipe";
  EXPECT_EQ(state->setup(user).recipe().get_name(), "old name");
  auto drawing = state->session(user).sandbox_data();
  ASSERT_TRUE(drawing) << "the drawing is loaded";
  EXPECT_TRUE(drawing->devices && drawing->devices->contains(1));
  EXPECT_TRUE(state->get_session_timestamp(user)) << "the session is stamped";

  kt_entity::recipe::Model recipe;
  recipe.code = "print(1)";
  // A bare number is valid JSON but cannot be a drawing. The one loaded by the first activation
  // must go as well, or the session would show a drawing that belongs to another model.
  recipe.sandbox_data = json("5");
  state->activate_model(user, kt_entity::ActivatableModel(recipe), std::nullopt);
  EXPECT_EQ(state->setup(user).recipe().get_code(), "print(1)") << "a recipe's code";
  EXPECT_EQ(state->setup(user).recipe().get_name(), std::nullopt) << "its absent name replaces the old";
  EXPECT_FALSE(state->session(user).sandbox_data()) << "what is no drawing leaves none";
}

TEST(ActivateModel, TheLabIsReKeyedThroughTheMapping) {
  auto state = new_app_state(common::system::SystemSettings::defaults(), 64);
  const auto lab = UserId::lab();
  const auto model = setup_model(std::string(R"({"connections":{"0":)") + std::string(kConnection) + "}}",
                                 R"({"devices":{"3":{"nodes":{}},"4":{"nodes":{}}}})");
  // The mapping goes from the model's device ids to the lab's: 3 becomes 7 and 4 becomes 8. Drawn
  // devices 3 and 4 both move, and so does port p0 with its pk of 3. Port p1 also has the key 4,
  // but that is a container id, so it must stay although the mapping has an entry for 4.
  state->activate_model(lab, model, std::map<std::uint8_t, std::uint8_t>{{3, 7}, {4, 8}});
  auto drawing = state->session(lab).sandbox_data();
  ASSERT_TRUE(drawing && drawing->devices);
  EXPECT_EQ(drawing->devices->size(), 2u);
  EXPECT_TRUE(drawing->devices->contains(7) && drawing->devices->contains(8)) << "drawn devices re-keyed";
  // Checks the serialized list, where pt and pk stand side by side, so a match also proves which
  // kind of port the key belongs to.
  const auto connections = state->get_connection_list(lab).to_json();
  EXPECT_NE(connections.find(R"("p0":{"pt":0,"pk":7)"), std::string::npos) << "device port re-keyed: " << connections;
  EXPECT_NE(connections.find(R"("p1":{"pt":1,"pk":4)"), std::string::npos) << "container port kept: " << connections;

  // A simulated user's activation never uses the mapping.
  const auto user = UserId::user(5);
  state->activate_model(user, model, std::map<std::uint8_t, std::uint8_t>{{3, 7}});
  EXPECT_NE(state->get_connection_list(user).to_json().find(R"("pk":3)"), std::string::npos);
}

TEST(SwapMode, OnlyMappedDevicePortsChange) {
  auto state = new_app_state(common::system::SystemSettings::defaults(), 64);
  const auto user = UserId::lab();
  // Takes the record out of its "connection" wrapper, because adding expects the inner object
  // while a stored setup keeps the wrapped one.
  ASSERT_TRUE(state->setup(user).add_connection(*json(kConnection).find("connection")));
  state::utils::swap_mode(state->user_state(user), {{3, 7}});
  const auto text = state->get_connection_list(user).to_json();
  EXPECT_NE(text.find(R"("p0":{"pt":0,"pk":7)"), std::string::npos) << text;
  // After the first swap p0 has the key 7, which this mapping lacks, and p1 has 4 but is a
  // container port. Nothing fits, so the text must equal the earlier one.
  state::utils::swap_mode(state->user_state(user), {{4, 9}});
  EXPECT_EQ(state->get_connection_list(user).to_json(), text) << "a container port's key is not a device id";
}

// Writes the links in the order they were found, each followed by a space, so the expected strings
// check the order of the passes as well as the pairs.
std::string links_text(const DeviceLinks& links) {
  std::string out;
  for (const auto& l : links.links)
    out += std::to_string(l.lab_device.device_id) + "<-" + std::to_string(l.sim_device.device_id) + " ";
  return out;
}

// Pass 1 wants the same name and kind, pass 2 the same name, pass 3 the same kind, and a model
// device linked once is left out of later passes. In the six-device case pass 1 links 2 then 1 to
// lab device 1, pass 2 links 3 then 4 to lab device 2 by the name Valve, and pass 3 links 6 then 5
// to it by kind. One lab device may therefore receive several links. The key "256" is not an id
// because ids are 8-bit and end at 255.
TEST(GuessDeviceLinks, ThreePassesFromTheLastCandidate) {
  struct Case {
    const char* name;
    const char* devices;  // the model's "devices"
    const char* links;    // lab<-model in the order found
  } cases[] = {
      {"name and kind", R"({"1":{"name":"Pump","type":"peristaltic_pump"}})", "1<-1 "},
      {"name only (another kind)", R"({"4":{"name":"Pump","type":"pinch_valve"}})", "1<-4 "},
      {"kind only (another name)", R"({"4":{"name":"Other","type":"pinch_valve"}})", "2<-4 "},
      {"pass 1 descending, pass 2 ascending, pass 3 descending",
       R"({"1":{"name":"Pump","type":"peristaltic_pump"},"2":{"name":"Pump","type":"peristaltic_pump"},
           "3":{"name":"Valve","type":"ph_probe"},"4":{"name":"Valve","type":"ph_probe"},
           "5":{"name":"x","type":"pinch_valve"},"6":{"name":"y","type":"pinch_valve"}})",
       "1<-2 1<-1 2<-3 2<-4 2<-6 2<-5 "},
      {"no name: never linked, not even by kind", R"({"4":{"type":"pinch_valve"}})", ""},
      {"a key that is no id: never linked", R"({"x":{"name":"Pump","type":"peristaltic_pump"},"256":{"name":"Pump","type":"peristaltic_pump"}})", ""},
      {"nothing fits", R"({"4":{"name":"Nope","type":"balance"}})", ""},
      {"the wrapped record", R"({"9":{"device":{"base":{"name":"Valve","type":"pinch_valve"}}}})", "2<-9 "},
  };
  // One state serves all the cases, which works only because guessing leaves the lab's devices as
  // they are.
  auto state = new_app_state(common::system::SystemSettings::defaults(), 64);
  add_named(state, UserId::lab(), 1, "peristaltic_pump", "Pump");
  add_named(state, UserId::lab(), 2, "pinch_valve", "Valve");
  for (const auto& c : cases) {
    auto links = state->guess_device_links(setup_model(std::string(R"({"devices":)") + c.devices + "}"));
    ASSERT_TRUE(links) << c.name;
    EXPECT_EQ(links_text(*links), c.links) << c.name;
  }
  const auto links = state->guess_device_links(setup_model(R"({"devices":{"1":{"name":"Pump","type":"peristaltic_pump"}}})"));
  ASSERT_TRUE(links && links->links.size() == 1);
  // Pins the exact JSON of a link: each side carries its id, name and kind, with the lab device
  // first.
  EXPECT_EQ(web::write_json(links->links[0]),
            R"({"lab_device":{"device_id":1,"name":"Pump","type":"peristaltic_pump"},)"
            R"("sim_device":{"device_id":1,"name":"Pump","type":"peristaltic_pump"}})");
  // A setup without a usable devices object gives an empty list and not an absent one, since the
  // lab state does exist here.
  for (const char* stored : {"[1]", R"({"devices":[1]})", "{}"})
    EXPECT_EQ(state->guess_device_links(setup_model(stored))->links.size(), 0u) << stored;
}

// A new state has no lab entry until something asks for it. The absent result lets a caller tell a
// missing lab from a lab where nothing fits.
TEST(GuessDeviceLinks, NoneWithoutALabState) {
  auto state = new_app_state(common::system::SystemSettings::defaults(), 64);
  EXPECT_FALSE(state->guess_device_links(setup_model(R"({"devices":{}})")).has_value()) << "none, not an empty list";
  EXPECT_FALSE(state->user_state(UserId::user(1)).setup().devices().len()) << "(a user's state does not count)";
  // Asking again shows that neither the first guess nor the access to user 1 created a lab state
  // along the way.
  EXPECT_FALSE(state->guess_device_links(setup_model(R"({"devices":{}})")).has_value());
}

}  // namespace
}  // namespace kt_app_lib
