/*
 * Checks how an add message becomes a device, and what a set-up with children does to the device
 * list. The first tests call create_device alone and look at the object it returns, so no list is
 * involved. The Children fixture holds a catalog and a list; its tests fill the list through
 * add_device, which places a set-up together with its children, and empty it through
 * delete_device. Ids, parent ids and interfaces tie the children to their set-up, and these are
 * what the assertions mostly compare.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/serde.hpp"
#include "kt_devices/create.hpp"
#include "kt_devices/virtual_device.hpp"
#include "test_models.hpp"

namespace {

using common::interface::Interface;
using common::user::UserId;
using test_models::add_message;
using test_models::Type;
using kt_devices::virtual_device::VirtualDevice;
namespace dev = kt_types::device;

// A kind without a model gives an empty result. The Balance line at the end shows that the passed
// catalog does create devices, so the Mixer refusal just before it comes from the kind and not
// from an empty catalog.
TEST(CreateDevice, KindsWithoutAModelCreateNothing) {
  for (Type kind : {Type::Mixer, Type::Unknown, Type::MassFlowController}) {
    EXPECT_FALSE(kt_devices::create_device(add_message(kind, 2))) << common::device::kinds::as_str(kind);
  }
  const auto catalog = test_models::catalog();
  EXPECT_FALSE(kt_devices::create_device(add_message(Type::Mixer, 2), catalog));
  EXPECT_TRUE(kt_devices::create_device(add_message(Type::Balance, 2), catalog));
}

TEST(CreateDevice, TheModelGetsSizeAndInterfaceAndTheRecordingDefault) {
  const auto catalog = test_models::catalog();
  // Running with both values shows that the flag comes from the message's defaults; with a single
  // value, a model that hard-codes it would pass.
  for (bool record : {false, true}) {
    auto m = add_message(Type::Balance, 3, 0, Interface::Can);
    m.defaults.record = record;
    auto d = kt_devices::create_device(m, catalog);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)->size(), 3u);
    EXPECT_EQ((*d)->base().interface, Interface::Can);
    EXPECT_EQ((*d)->base().type, "balance");
    const auto& b = *dev::device_cast<test_models::Scale<Type::Balance>>(**d);
    for (const auto& set : b.inner.recorded) EXPECT_EQ(set.grams.record, record);
  }
  // The count is clamped, not truncated: 100000 cut to 8 bits would be 160, so the expected 255
  // tells the two apart.
  auto huge = add_message(Type::Balance, 100000);
  EXPECT_EQ((*kt_devices::create_device(huge, catalog))->size(), 255u) << "channel count capped";
}

// Variant 0 gives the Tff configuration and variant 1 gives None. Both are followed from creation
// to the written form and back.
TEST(CreateDevice, VirtualDeviceConfigurationByVariant) {
  auto tff = kt_devices::create_device(add_message(Type::VirtualDevice, 1, 0, Interface::Can));
  ASSERT_TRUE(tff);
  const auto* v = dev::device_cast<VirtualDevice>(**tff);
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->config.is_tff());
  EXPECT_EQ(v->base().interface, Interface::Can);
  // A set-up has no channels of its own, so the requested count of 1 has no effect on size() and
  // the live form is null.
  EXPECT_EQ((*tff)->size(), 0u);
  EXPECT_EQ((*tff)->into_live().dump(), "null");
  // Comparing text fixes the key order as well as the values. number_devices is 0 because
  // create_device places no children; that happens in add_device.
  EXPECT_EQ((*tff)->to_value().dump_ordered(),
            R"({"type":"virtual_device","base":{"name":"","type":"virtual_device","device_id":0,"user_id":"L",)"
            R"("interface":1,"virtual_device_id":null},"config":{"Tff":{}},"number_devices":0})");

  auto plain = kt_devices::create_device(add_message(Type::VirtualDevice, 1, 1));
  ASSERT_TRUE(plain);
  // Index 2 is the config entry, the third key after type and base in the text above.
  EXPECT_EQ((*plain)->to_value().as_object()[2].second.dump(), R"("None")");
  // Without the Tff configuration, update returns its error before it parses the message, so a
  // tick without a frame is enough to provoke it.
  auto r = (*plain)->update(common::interface::InterfaceMessage::tick());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "VirtualDeviceError");

  // Both configurations read back; another variant name is refused.
  for (auto* d : {&*tff, &*plain}) {
    // The round trip is compared on the written values, so a field lost in reading shows up unless
    // it holds its default.
    auto back = kt_devices::models().read((*d)->to_value());
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ((*back)->to_value(), (*d)->to_value());
  }
  auto bad = VirtualDevice::from_value(*kit::parse_json(
      R"({"base":{"name":"","type":"virtual_device","device_id":0,"user_id":"L","interface":1},"config":"Ttf","number_devices":0})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unknown variant `Ttf`, expected `None` or `Tff`");
}

// Pins the accepted shapes and the exact error texts. None may be a bare string or a one-key map
// holding null, while Tff carries a body and so needs the map form; an unknown key inside that
// body is ignored.
TEST(CreateDevice, VirtualDeviceConfigurationReader) {
  using kt_devices::virtual_device::config::Config;
  struct Case {
    const char* json;
    const char* error;  // empty: reads
    // Compared only for texts that read; in the refused rows it is a filler.
    bool tff;
  };
  const Case cases[] = {
      {R"("None")", "", false},
      {R"({"None":null})", "", false},
      {R"({"Tff":{}})", "", true},
      {R"({"Tff":{"other":1}})", "", true},
      {R"("Tff")", R"(invalid type: string "Tff", expected newtype variant)", false},
      {R"({"None":{}})", "invalid type: map, expected unit variant", false},
      {R"({"None":null,"Tff":{}})", "invalid value: map, expected map with a single key", false},
      {R"(7)", "invalid type: integer `7`, expected string or map", false},
  };
  for (const auto& c : cases) {
    auto config = kit::from_json<Config>(c.json);
    if (*c.error == 0) {
      ASSERT_TRUE(config) << c.json << ": " << config.error().message;
      EXPECT_EQ(config->is_tff(), c.tff) << c.json;
    } else {
      ASSERT_FALSE(config) << c.json;
      EXPECT_EQ(config.error().text(), c.error) << c.json;
    }
  }
}

// Combines the test models with the real VirtualDevice, so that add_device can create a set-up and
// its children from one catalog. gtest builds a new fixture for each test, so each starts with an
// empty list.
class Children : public ::testing::Test {
 protected:
  // The set-up's child kinds that have a model in the test catalog: the pumps, the
  // pressure transducer, the balance and the pinch valve.
  std::uint8_t add_setup(Interface interface, std::optional<std::uint8_t> requested = std::nullopt) {
    // Variant 0 is the configuration that brings children. User 5 is set so that a test can see
    // the children inherit it, and a null requested id leaves the choice of id to the list.
    auto m = add_message(Type::VirtualDevice, 1, 0, interface);
    m.user_id = UserId::user(5);
    m.device_id = requested;
    m.defaults.record = true;
    auto id = kt_devices::add_device(list, m, catalog);
    // EXPECT is needed here because ASSERT returns without a value, which does not compile in a
    // function that returns an id.
    EXPECT_TRUE(id);
    return *id;
  }
  // Runs from the initialiser of catalog, before list is constructed, so it must not depend on the
  // fixture's other members.
  static dev::Catalog with_setups() {
    auto c = test_models::catalog();
    c.add(dev::model_entry<VirtualDevice>());
    return c;
  }
  dev::Catalog catalog = with_setups();
  dev::DeviceList list;
};

TEST_F(Children, ATffSetUpBringsSixChildren) {
  const auto p = add_setup(Interface::Can);
  EXPECT_EQ(p, 1);
  // Child k of these arrays sits at p + 1 + k, so the balance, k = 4, is device 6.
  // VirtualDevice::update relies on this order: it sends pump frames to offsets 1 to 3, pressure
  // to 4, balances to 5 and the pinch valve to 6.
  const char* names[] = {"FEED PUMP", "BUFFER PUMP", "PERMEATE PUMP", "PRES XDCRS", "BALANCES", "PINCH VALVE"};
  const Type kinds[] = {Type::PeristalticPump, Type::PeristalticPump, Type::PeristalticPump,
                        Type::PressureTransducer, Type::Balance, Type::PinchValve};
  const std::size_t sizes[] = {1, 1, 1, 3, 3, 1};
  for (int k = 0; k < 6; ++k) {
    auto c = list.get(static_cast<std::uint8_t>(p + 1 + k));
    ASSERT_TRUE(c) << k;
    EXPECT_EQ(c->base().name_string(), names[k]);
    EXPECT_EQ(c->kind(), kinds[k]);
    EXPECT_EQ(c->size(), sizes[k]);
    EXPECT_EQ(c->base().interface, Interface::Virtual);
    EXPECT_EQ(c->base().virtual_device_id, std::optional<std::uint8_t>(p));
    EXPECT_EQ(c->base().user_id, UserId::user(5));
  }
  // Deletion depends on this count: before_delete_device names that many ids after the set-up.
  EXPECT_EQ(dev::device_cast<VirtualDevice>(*list.get(p))->number_devices, 6u);

  const auto sim = add_setup(Interface::Sim);
  // The first set-up and its children hold 1 to 7, so 8 is the next free start.
  EXPECT_EQ(sim, 8);
  EXPECT_EQ(list.get(9)->base().interface, Interface::Sim) << "children of a simulated set-up are simulated";
}

TEST_F(Children, DeletingASetUpRemovesExactlyItsOwnChildren) {
  // A device sits where a set-up at 1 would put its second child, so the set-up goes
  // to the first id with six free ids after it; an unrelated device names another
  // parent, and one that names the set-up sits elsewhere.
  auto m = add_message(Type::Balance, 1);
  // A set-up at p needs p to p + 6 free. Id 3 therefore rules out the starts 1, 2 and 3, and 4 is
  // the first that fits.
  m.device_id = 3;
  ASSERT_TRUE(kt_devices::add_device(list, m, catalog));
  m.device_id = 20;
  m.virtual_device_id = 99;
  ASSERT_TRUE(kt_devices::add_device(list, m, catalog));

  const auto p = add_setup(Interface::Can);  // 4; children at 5 to 10
  ASSERT_EQ(p, 4);
  EXPECT_EQ(list.get(5)->base().virtual_device_id, std::optional<std::uint8_t>(4));
  EXPECT_EQ(list.get(10)->base().name_string(), "PINCH VALVE");
  // Device 30 names set-up 4 as its parent but lies outside 5 to 10. It must go as well, so
  // deletion has to follow the parent id and not just the id range.
  m.device_id = 30;
  m.virtual_device_id = 4;
  ASSERT_TRUE(kt_devices::add_device(list, m, catalog));

  ASSERT_TRUE(kt_devices::delete_device(list, p));
  for (std::uint8_t id : {4, 5, 6, 7, 8, 9, 10, 30}) EXPECT_FALSE(list.contains(id)) << int(id);
  EXPECT_TRUE(list.contains(3)) << "not a child";
  EXPECT_TRUE(list.contains(20)) << "another parent's device";
}

TEST_F(Children, ASetUpNearTheTopOfTheIdsNeverWrapsOntoLowIds) {
  // A device whose parent id is low must survive the deletion of a set-up at 250.
  auto m = add_message(Type::Balance, 1);
  m.device_id = 2;
  m.virtual_device_id = 1;
  ASSERT_TRUE(kt_devices::add_device(list, m, catalog));
  // 248 is the highest start at which six children fit below the last device id: 248 + 6 = 254.
  const auto p = add_setup(Interface::Can, 248);
  ASSERT_EQ(p, 248);
  // This call gets the device and not the list, so it only names ids; the removal is left to
  // delete_device below.
  auto ids = kt_devices::before_delete_device(*list.get(248));
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::uint8_t>{249, 250, 251, 252, 253, 254}));
  ASSERT_TRUE(kt_devices::delete_device(list, 248));
  EXPECT_TRUE(list.contains(2));
  EXPECT_EQ(list.len(), 1u);
}

TEST_F(Children, BeforeDeleteOfOtherDevicesNamesNothing) {
  auto d = kt_devices::create_device(add_message(Type::Balance, 1), catalog);
  EXPECT_FALSE(kt_devices::before_delete_device(**d));
  auto v = kt_devices::create_device(add_message(Type::VirtualDevice, 1, 0));
  (*v)->assign_id(10, UserId::lab(), std::nullopt, std::nullopt);
  // The set-up is in no list, so the ids can come only from its own id and this count: 10 and 6
  // give 11 to 16.
  dev::device_cast<VirtualDevice>(**v)->number_devices = 6;
  EXPECT_EQ(*kt_devices::before_delete_device(**v), (std::vector<std::uint8_t>{11, 12, 13, 14, 15, 16}));
}

// A reservation keeps an id taken until the real device arrives. If the creation fails, the id
// must be freed, or it would stay blocked by a placeholder.
TEST_F(Children, AFailedCreationReleasesItsReservedId) {
  auto reserved = list.add_temp_device(UserId::lab(), 6);
  ASSERT_EQ(*reserved, 6);
  auto m = add_message(Type::Mixer, 1);
  m.device_id = 6;
  auto r = kt_devices::add_device(list, m, catalog);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid Type");
  EXPECT_FALSE(list.contains(6)) << "the reservation is released";

  // A real device under the reserved id replaces the placeholder.
  reserved = list.add_temp_device(UserId::lab(), 6);
  // The message still asks for id 6; only the kind changes, from one without a model to one that
  // has it.
  m.mapping.kind = Type::Balance;
  ASSERT_EQ(*kt_devices::add_device(list, m, catalog), 6);
  EXPECT_EQ(list.get(6)->kind(), Type::Balance);
}

}  // namespace
