/*
 * Checks what a single device does outside the list: its JSON form and the way back, naming,
 * resizing by a simulation command, the defaults of the base class, the placeholder device, the
 * type catalog, and recording after an update. Most tests build a balance from the test models,
 * change its inner state directly and compare exact JSON or error text. Simulation state is left
 * out of the JSON, so a device read back starts without it. Recording depends on the update:
 * points are sent after a successful one, and a failed one leaves the recording rules as they
 * were.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/serde.hpp"
#include "kt_types/device/catalog.hpp"
#include "kt_types/device/temp_device.hpp"
#include "test_models.hpp"

namespace {

using common::interface::InterfaceMessage;
using common::user::UserId;
using test_models::add_message;
using test_models::Type;
using Balance = test_models::Scale<Type::Balance>;
namespace dev = kt_types::device;

using test_models::balance;
// Gives access to the concrete model behind the generic handle. The device must be a Balance,
// since the result of the cast is dereferenced at once.
Balance& as_balance(dev::DeviceObj& d) { return *dev::device_cast<Balance>(*d); }

// The type stands both outside and inside "base", and the user id is written as text. A missing
// reading is written as null rather than left out, so the position in "live" remains the channel
// number.
TEST(DeviceRecord, JsonHasTheTypeFirstThenTheFlattenedRecord) {
  auto d = balance(2);
  d->assign_id(3, UserId::user(7), std::nullopt, std::nullopt);
  as_balance(d).inner.live[1].grams = 12.5f;
  EXPECT_EQ(d->to_value().dump_ordered(),
            R"({"type":"balance","base":{"name":"balance_000003","type":"balance","device_id":3,"user_id":"7",)"
            R"("interface":0,"virtual_device_id":null},"live":[{"grams":null},{"grams":12.5}],"stat":[{},{}],)"
            R"("recorded":[{"g":{"r":false,"k":"OnChange","t":0,"v":null,"c":0}},)"
            R"({"g":{"r":false,"k":"OnChange","t":0,"v":null,"c":0}}],"config":{"type":"Sim"}})");
  EXPECT_EQ(dev::device_obj_json(*d).substr(0, 27), R"({"device":{"type":"balance")");
  EXPECT_EQ(d->into_live().dump(), R"([{"grams":null},{"grams":12.5}])");
}

// Sets a name, a parent, a reading and a vendor configuration so that the round trip covers more
// than default values. The last comparison writes the copy out again, which would also reveal a
// field that is lost in both directions of a single member check.
TEST(DeviceRecord, ReadsBackWithEmptySimulationStateAndNoSnapshot) {
  auto d = balance(2);
  d->assign_id(9, UserId::lab(), std::string_view("scale"), 4);
  auto& b = as_balance(d);
  b.inner.live[0].grams = -1.5f;
  b.inner.config = test_models::ScaleConfig(kit::Case<"Ohaus", test_models::VendorVariant>{
      test_models::VendorVariant(kit::Case<"Ohaus", common::device::ConfigT<std::vector<test_models::VendorRecord>>>{
          {common::device::KestraneProtocol::V1, {{2}, {3}}}})});
  const std::string text = d->to_value().dump_ordered();

  auto back = Balance::from_value(*kit::parse_json(text));
  ASSERT_TRUE(back) << back.error().message;
  auto& r = as_balance(*back);
  EXPECT_EQ(r.inner.base, b.inner.base);
  EXPECT_EQ(r.inner.live, b.inner.live);
  EXPECT_EQ(r.inner.recorded, b.inner.recorded);
  EXPECT_EQ(r.inner.config, b.inner.config);
  // The JSON has no simulation state, so the list comes back empty even though the device has two
  // channels. Code that indexes it per channel cannot rely on its length after a read.
  EXPECT_TRUE(r.inner.emulated.empty());
  EXPECT_EQ((*back)->to_value().dump_ordered(), text);

  // The catalog finds the reader by "type".
  auto catalog = test_models::catalog();
  auto by_type = catalog.read(*kit::parse_json(text));
  ASSERT_TRUE(by_type);
  EXPECT_EQ((*by_type)->kind(), Type::Balance);
}

TEST(DeviceRecord, ReaderRefusesBadObjects) {
  // This base has no virtual_device_id, and the first case still reads, so that key may be absent.
  // The keys of the record itself are required.
  const std::string base = R"("base":{"name":"a","type":"balance","device_id":1,"user_id":"L","interface":0})";
  // Missing keys are reported in the record's own order: with just "config" present, "base" is
  // named first. A repeated key is reported ahead of missing ones, as the case with two bases also
  // lacks "live". A name of 33 bytes is an error here, not cut to 32.
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // empty: reads
  } cases[] = {
      {"all keys", "{" + base + R"(,"live":[],"stat":[],"recorded":[],"config":{"type":"Sim"}})", ""},
      {"extra keys ignored",
       R"({"type":"balance","foo":1,)" + base + R"(,"live":[],"stat":[],"recorded":[],"config":{"type":"Sim"}})", ""},
      {"no recorded", "{" + base + R"(,"live":[],"stat":[],"config":{"type":"Sim"}})", "missing field `recorded`"},
      {"first missing in order", R"({"config":{"type":"Sim"}})", "missing field `base`"},
      {"repeated key", "{" + base + "," + base + "}", "duplicate field `base`"},
      {"foreign variant", "{" + base + R"(,"live":[],"stat":[],"recorded":[],"config":{"type":"Kestrane"}})",
       "unknown variant `Kestrane`, expected `Sim` or `Ohaus`"},
      {"name over 32 bytes",
       R"({"base":{"name":")" + std::string(33, 'n') +
           R"(","type":"balance","device_id":1,"user_id":"L","interface":0},"live":[],"stat":[],"recorded":[],"config":{"type":"Sim"}})",
       "invalid length 33, expected a string no more than 32 bytes long"},
  };
  for (const auto& c : cases) {
    auto r = Balance::from_value(*kit::parse_json(c.json));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
}

// A given name is used up to 32 bytes; one of 33 leaves the name empty, neither shortened nor
// replaced by the default. Without a name, the type and the id padded to six digits are used, so
// id 3 gives balance_000003.
TEST(DeviceRecord, AssignIdNamesByTypeAndIdOrByTheGivenName) {
  struct Case {
    std::uint8_t id;
    std::optional<std::string> name;
    std::string expected;
  } cases[] = {
      {3, std::nullopt, "balance_000003"},
      {0, std::nullopt, "balance_000000"},
      {255, std::nullopt, "balance_000255"},
      {4, std::string(32, 'x'), std::string(32, 'x')},
      {4, std::string(33, 'x'), ""},
  };
  for (const auto& c : cases) {
    auto d = balance(1);
    // Starts from another name so that each case shows the old one being replaced, even when the
    // result is empty.
    d->base_mut().set_name("pump");
    d->assign_id(c.id, UserId::user(2), c.name ? std::optional<std::string_view>(*c.name) : std::nullopt, 9);
    EXPECT_EQ(d->base().name_string(), c.expected) << int(c.id);
    EXPECT_EQ(d->base().device_id, c.id);
    EXPECT_EQ(d->base().user_id, UserId::user(2));
    EXPECT_EQ(d->base().virtual_device_id, std::optional<std::uint8_t>(9));
  }
  auto d = balance(1);
  d->assign_id(1, UserId::lab(), std::nullopt, std::nullopt);
  EXPECT_FALSE(d->base().virtual_device_id) << "an absent parent clears it";
}

// Four lists run parallel to the channels (live, stat, recorded, emulated) and must keep the same
// length, or an index valid in one would be out of range in another.
TEST(SimSetConfig, GrowsAndShrinksEveryPerChannelList) {
  auto d = balance(1);
  auto& b = as_balance(d);
  b.inner.live[0].grams = 5.f;
  b.inner.recorded[0].grams.record = true;

  // The call returns how many channels were appended, so shrinking and an absent size both give 0.
  // The size is capped at 255: asking for 1000 with 2 channels present appends 253. The steps run
  // on one device, each starting from the size the previous one left.
  struct Step {
    std::optional<std::uint64_t> size;
    std::size_t appended;
    std::size_t channels;
  } steps[] = {{3, 2, 3}, {3, 0, 3}, {std::nullopt, 0, 3}, {1, 0, 1}, {0, 0, 0}, {2, 2, 2}, {1000, 253, 255}};
  for (const auto& s : steps) {
    EXPECT_EQ(b.handle_sim_set_config_action(std::nullopt, s.size), s.appended) << s.channels;
    EXPECT_EQ(b.inner.live.size(), s.channels);
    EXPECT_EQ(b.inner.stat.size(), s.channels);
    EXPECT_EQ(b.inner.recorded.size(), s.channels);
    EXPECT_EQ(b.inner.emulated.size(), s.channels);
    EXPECT_EQ(d->size(), s.channels);
    // Growing from 1 to 3 must leave the reading and the recording flag of channel 0 in place,
    // while the new channels start with default values.
    if (s.channels == 3) {
      EXPECT_EQ(b.inner.live[0].grams, 5.f) << "channel 0 kept";
      EXPECT_TRUE(b.inner.recorded[0].grams.record) << "channel 0 kept";
      EXPECT_FALSE(b.inner.live[2].grams) << "appended with the defaults";
      EXPECT_EQ(b.inner.emulated[2].signal.max, 8000.f);
      EXPECT_TRUE(b.inner.recorded[2].grams.kind.is<kit::Case<"OnChange">>());
    }
  }
}

// The cases run on one device in order, so each expected name and size builds on the case before.
// An absent or null member leaves that property alone and the command still publishes the device.
TEST(SimSetConfig, ActionRenamesAndPublishesAndRefusesLongNames) {
  auto d = balance(1);
  struct Case {
    const char* name;
    std::string command;
    bool ok;
    std::string device_name;
    std::size_t size;
  } cases[] = {
      {"empty base", R"({"base":{}})", true, "", 1},
      {"null members", R"({"base":{"name":null,"size":null}})", true, "", 1},
      {"rename and grow", R"({"base":{"name":"left","size":2}})", true, "left", 2},
      {"32 bytes", R"({"base":{"name":")" + std::string(32, 'a') + R"("}})", true, std::string(32, 'a'), 2},
      {"33 bytes", R"({"base":{"name":")" + std::string(33, 'b') + R"("}})", false, std::string(32, 'a'), 2},
  };
  for (const auto& c : cases) {
    auto action = *kit::parse_json(R"({"device_id":1,"action":0,"command":)" + c.command + "}");
    auto r = d->handle_action(action, 1);
    ASSERT_EQ(bool(r), c.ok) << c.name;
    if (r) {
      EXPECT_TRUE(r->publish_device) << c.name;
      EXPECT_FALSE(r->messages) << c.name;
    } else {
      // After the refusal the device still has the 32-byte name from the previous case and its 2
      // channels, so a failed command changes nothing.
      EXPECT_NE(r.error().to_string().find("a string no more than 32 bytes long"), std::string::npos) << c.name;
    }
    EXPECT_EQ(d->base().name_string(), c.device_name) << c.name;
    EXPECT_EQ(d->size(), c.size) << c.name;
  }
}

TEST(DeviceDefaults, AKindWithoutItsOwnOperationsAnswersEmpty) {
  auto d = balance(1);
  // The qualified name bypasses virtual dispatch and runs the base class version, because the
  // balance has a handler of its own. The calls below go through the object as usual.
  auto r = static_cast<dev::Device&>(*d).dev::Device::handle_action(kit::Value(), 1);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->messages);
  EXPECT_FALSE(r->publish_device);
  EXPECT_FALSE(d->get_sim_params());
  EXPECT_FALSE(d->set_sim_params({dev::SimParam{}}));
  EXPECT_FALSE(d->get_eresume_actions());
  EXPECT_TRUE(d->do_eresume_actions(dev::ResumeSelection{true}).empty());
}

// The placeholder reports no channels and a live value of 0. Its base has an empty type, so the
// default name comes out as "_000255", while the outer type reads "unknown".
TEST(TempDevice, HoldsAnIdAndDoesNothing) {
  auto t = dev::TempDevice::for_owner(UserId::user(4));
  EXPECT_EQ(t.to_value().dump_ordered(),
            R"({"type":"unknown","random_id":[],"base":{"name":"_000255","type":"","device_id":255,)"
            R"("user_id":"4","interface":0,"virtual_device_id":null},"live":0})");
  EXPECT_EQ(t.into_live().dump(), "0");
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(t.kind(), Type::Unknown);
  // An action sent to a placeholder succeeds with no messages and no publishing, so the caller
  // needs no special case for it.
  auto r = t.handle_action(*kit::parse_json(R"({"device_id":1,"action":3,"command":{}})"), 1);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->messages);
  EXPECT_FALSE(r->publish_device);

  auto back = dev::TempDevice::from_value(t.to_value());
  ASSERT_TRUE(back);
  EXPECT_EQ(*dev::device_cast<dev::TempDevice>(**back), t);
  auto missing = dev::TempDevice::from_value(*kit::parse_json(R"({"random_id":[],"live":0})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `base`");
  EXPECT_EQ(t.debug().substr(0, 26), "TempDevice { random_id: []");
}

// A second entry for the same kind is refused by the return value of add(). Looking up a kind
// without an entry gives a null pointer, which callers must check, whereas read() turns an unknown
// type into an error that names it.
TEST(Catalog, OneEntryPerKindAndUnknownTypesAreRefused) {
  auto c = test_models::catalog();
  EXPECT_FALSE(c.add(dev::model_entry<Balance>())) << "a kind registers once";
  EXPECT_EQ(c.find(Type::Mixer), nullptr);
  EXPECT_EQ(c.find("balance")->kind, Type::Balance);
  auto r = c.read(*kit::parse_json(R"({"type":"mixer"})"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("unknown variant `mixer`"), std::string::npos) << r.error().message;
}

}  // namespace

namespace {

// A scale whose update can be made to fail.
class FailingScale final : public test_models::Scale<test_models::Type::Balance> {
 public:
  // Marks a successful update with publish_device so that the test can recognise this very outcome
  // when update_and_record() returns it.
  kt_types::device::Result<kt_types::device::UpdateOutcome> update(const InterfaceMessage&) override {
    if (fail) return std::unexpected(common::interface::error::Error::data_error());
    kt_types::device::UpdateOutcome o;
    o.publish_device = true;
    return o;
  }
  bool fail = false;
};

// The four parts run on one device and rely on the last sent value: 3.5 is sent first, is then
// unchanged, and 4.5 arrives together with a failure.
TEST(UpdateAndRecord, UpdatesThenSendsThePointsOfThisMoment) {
  using kt_events::events::DeviceRecordableUpdated;
  kt_events::events::GlobalChannels bus(16);
  FailingScale d;
  d.inner = FailingScale::Inner::with_channels(common::device::DeviceBase::from_kind(Type::Balance), 2,
                                               FailingScale::new_channel());
  d.assign_id(6, UserId::user(2), std::nullopt, std::nullopt);
  // Recording is off for a new channel, as its "r" flag shows in the JSON above, so it has to be
  // switched on before points can be sent.
  d.update_recordable(true);
  d.inner.live[1].grams = 3.5f;

  auto out = d.update_and_record(InterfaceMessage::tick(), 1000, bus.tx);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->publish_device) << "the update's own outcome";
  // The receive does not wait, so the event must already be in the channel when
  // update_and_record() returns.
  auto event = bus.rx.try_recv();
  ASSERT_TRUE(event.has_value());
  const auto* updated = (*event)->get_if<DeviceRecordableUpdated>();
  ASSERT_NE(updated, nullptr);
  EXPECT_EQ(updated->value.device_id, 6);
  // The points are keyed by device id, then by field and channel: "g1" is the weight of channel 1,
  // with the time passed in, 1000, before the value. Channel 0 has no reading and adds no point.
  EXPECT_EQ(updated->value.data.at(6).dump(), R"({"g1":[1000,3.5]})");

  // Unchanged value under the on-change rule: nothing to send.
  ASSERT_TRUE(d.update_and_record(InterfaceMessage::tick(), 2000, bus.tx));
  EXPECT_FALSE(bus.rx.try_recv().has_value());

  // A failed update records nothing, even with a new value.
  d.fail = true;
  // The new value would be sent under the on-change rule, so an empty channel afterwards is due to
  // the failure. As the last value does not move to 4.5, a later successful update can still see
  // it as a change.
  d.inner.live[1].grams = 4.5f;
  auto failed = d.update_and_record(InterfaceMessage::tick(), 3000, bus.tx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(common::error::Error(failed.error()).to_string(), "DataError");
  EXPECT_FALSE(bus.rx.try_recv().has_value());
  EXPECT_FALSE(d.inner.recorded[1].grams.last_value == std::optional<float>(4.5f)) << "rule state untouched";
}

}  // namespace
