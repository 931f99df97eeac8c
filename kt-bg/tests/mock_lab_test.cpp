// The mock lab sets, announced on the bus and created by DeviceHal.
#include "hal_fixture.hpp"
#include "kt_app_lib/state/mock.hpp"

namespace kt_bg::test {
namespace {

using kt_app_lib::state::mock::MockLabSetup;

using MockLabTest = HalFixture;

// "name/kind/channels" of each device.
std::map<int, std::string> listing(const kt_types::device::DeviceList& list) {
  // The map keeps the entries sorted by id whatever order for_each visits them in, and the id
  // check in the first test relies on that. An entry reads like "PUMP0/peristaltic_pump/1".
  std::map<int, std::string> out;
  list.for_each([&](std::uint8_t id, const kt_types::device::Device& d) {
    out[id] = d.base().name.str() + "/" + std::string(common::device::kinds::as_str(d.kind())) + "/" +
              std::to_string(d.size());
  });
  return out;
}

// For each set, the lab gets a stray device, the set is loaded, and two things are compared with
// the table: the AddDevice events on the bus, in order, and the device list that results,
// regardless of which id each device drew.
TEST_F(MockLabTest, EachSetReachesItsDeviceListLastDeviceFirst) {
  struct Case {
    MockLabSetup set;
    UserId owner;
    std::vector<std::string> devices;  // name/kind/channels, in table order
  } cases[] = {
      {MockLabSetup::Set0, UserId::lab(),
       {"ZABB000001/peristaltic_pump/1", "ZABB000002/peristaltic_pump/1", "ZABB000003/peristaltic_pump/1",
        "ZFGA000001/pressure_transducer/12", "ZBCB000001/balance/4", "ZE000001/pinch_valve/1"}},
      {MockLabSetup::Set1, UserId::lab(),
       {"OIL_PUMP/peristaltic_pump/1", "KT_PUMP/peristaltic_pump/1", "DILUTION_PUMP/peristaltic_pump/1",
        "PRES_TDCR/pressure_transducer/12", "TEMP_PROBE/temperature_probe/4", "SOL_VALVES/solenoid_valve/4",
        "ZAA/mass_flow_meter/4"}},
      {MockLabSetup::Set2, UserId::lab(),
       {"PUMP0/peristaltic_pump/1", "PUMP1/peristaltic_pump/1", "PUMP2/peristaltic_pump/1",
        "PH_PROBE/ph_probe/3"}},
      {MockLabSetup::Set3, UserId::lab(), {"ZD4_000001/peristaltic_pump/6", "ZMNP000001/optical_density/3"}},
  };
  start();
  for (const auto& c : cases) {
    const auto name = "set " + std::to_string(static_cast<int>(c.set));
    // A lab device from before: every set clears the lab first.
    ASSERT_TRUE(state->setup(UserId::lab()).add_sim_device("pinch_valve", UserId::lab(), false)) << name;
    // Empties the watcher, so that the drain after the load returns only events sent from here on.
    drain();
    // The list may be read only after settle(), which lets the hal loop handle the announcements.
    ASSERT_TRUE(state->load_mock_lab_devices(c.set)) << name;
    settle();
    std::vector<std::string> announced;
    // The pointers stay valid although drain() returns a temporary, because the fixture also keeps
    // each event in `seen`.
    for (const auto* add : of<ev::AddDevice>(drain())) {
      announced.push_back(add->value.name.value_or("?"));
      EXPECT_EQ(add->value.interface, common::interface::Interface::Serial) << name;
      EXPECT_EQ(add->value.user_id, UserId::lab()) << name;
    }
    std::vector<std::string> names;
    // Cuts at the first slash: "ZAA/mass_flow_meter/4" becomes "ZAA".
    for (const auto& d : c.devices) names.push_back(d.substr(0, d.find('/')));
    // Set 3, for example, has to announce ZMNP000001 and then ZD4_000001.
    EXPECT_EQ(announced, std::vector<std::string>(names.rbegin(), names.rend())) << name << ": last first";

    // The size also proves the clearing: with the stray pinch valve still there, set 3 would list
    // three devices instead of two.
    const auto got = listing(devices(c.owner));
    ASSERT_EQ(got.size(), c.devices.size()) << name;
    // Ids are drawn in a new order at each load, so the list in id order need not match the table.
    // Both sides are sorted before they are compared.
    std::vector<std::string> sorted_got, sorted_want(c.devices);
    int expected_id = 1;
    for (const auto& [id, d] : got) {
      EXPECT_EQ(id, expected_id++) << name << ": the ids are exactly 1..n";
      sorted_got.push_back(d);
    }
    std::sort(sorted_got.begin(), sorted_got.end());
    std::sort(sorted_want.begin(), sorted_want.end());
    EXPECT_EQ(sorted_got, sorted_want) << name;
  }
}

TEST_F(MockLabTest, TheTffSetsAndTheShuffle) {
  start();
  ASSERT_TRUE(state->setup(UserId::lab()).add_sim_device("pinch_valve", UserId::lab(), false));
  ASSERT_TRUE(state->load_mock_lab_devices(MockLabSetup::Set4));
  settle();
  EXPECT_EQ(listing(devices(UserId::lab())).count(1), 0u) << "set 4 is user 1's";
  auto tff = devices(UserId::user(1)).get(1);
  ASSERT_TRUE(tff) << "user 1's virtual device under id 1";
  EXPECT_EQ(tff->base().name, "TFF");
  EXPECT_EQ(tff->kind(), common::device::kinds::Type::VirtualDevice);
  EXPECT_EQ(tff->base().interface, common::interface::Interface::Sim);

  // Loaded on top of set 4. The two devices share the name TFF and the id 1, so the owner and the
  // interface, Serial here and Sim before, tell them apart.
  ASSERT_TRUE(state->load_mock_lab_devices(MockLabSetup::Set5));
  settle();
  auto lab_tff = devices(UserId::lab()).get(1);
  ASSERT_TRUE(lab_tff) << "set 5: the lab's, id 1";
  EXPECT_EQ(lab_tff->base().name, "TFF");
  EXPECT_EQ(lab_tff->base().interface, common::interface::Interface::Serial);

  // Sets 0 to 3 draw a new order each time; over many draws both orders of set 3 occur.
  std::set<std::vector<std::uint8_t>> orders;
  // Stops as soon as two different orders were seen. If both were equally likely, 64 draws would
  // all agree with a chance of 1 in 2^63.
  for (int i = 0; i < 64 && orders.size() < 2; ++i) {
    std::vector<std::uint8_t> ids;
    for (const auto& m : kt_app_lib::state::mock::to_add_device_messages(MockLabSetup::Set3, *state))
      ids.push_back(m.device_id.value_or(0));
    // Sorts a copy, since `ids` has to keep the drawn order for the set below. A message without
    // an id counts as 0 and fails the comparison with {1, 2}.
    std::vector<std::uint8_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted, (std::vector<std::uint8_t>{1, 2}));
    orders.insert(ids);
  }
  EXPECT_EQ(orders.size(), 2u) << "both assignments of the ids occur";
  EXPECT_EQ(kt_app_lib::state::mock::from_number(5), MockLabSetup::Set5);
  EXPECT_FALSE(kt_app_lib::state::mock::from_number(6));
}

}  // namespace
}  // namespace kt_bg::test
