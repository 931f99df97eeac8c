// The TFF set-up through the registry it lives in: its children and the ids they hold,
// the frames of the real device split per child, and each child's action turned into
// the one frame the real device takes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kit/log.hpp"
#include "kit/serde.hpp"
#include "kt_devices/balance.hpp"
#include "kt_devices/create.hpp"
#include "kt_devices/dispatch.hpp"
#include "kt_devices/pressure.hpp"
#include "kt_devices/pump/peristaltic/pump.hpp"
#include "kt_devices/valve/pinch.hpp"
#include "kt_devices/virtual_device.hpp"
#include "kt_protocol/command/codes.hpp"
#include "kt_protocol/command/types/systems/tff.hpp"
#include "kt_protocol/command/valve.hpp"
#include "../model_test_util.hpp"

namespace {

using common::device::kinds::Type;
using common::interface::Interface;
using common::interface::InterfaceMessage;
using kt_devices::virtual_device::VirtualDevice;
using model_test::json;
namespace codes = kt_protocol::command::codes;
namespace dev = kt_types::device;
namespace proto = kt_protocol::command;
namespace tff = kt_protocol::command::types::systems::tff;

// The children therefore sit at 11 to 16. Several JSON actions and expected error texts below
// spell these ids out as literals, so changing this number means changing them as well.
constexpr std::uint8_t kSetUp = 10;

// Leaving out the id lets the registry choose one. The variant stays 0, which for a virtual device
// is the set-up with six children; tests that want none set it to 1 afterwards.
kt_events::events::AddDeviceMessage add_message(Type kind, std::optional<std::uint8_t> id,
                                                Interface interface = Interface::Can, std::uint32_t size = 1) {
  kt_events::events::AddDeviceMessage m;
  m.mapping = {kind, size, 0};
  m.interface = interface;
  m.device_id = id;
  return m;
}

// The id a frame message is addressed to (Can messages only, as the set-up is on CAN).
std::optional<std::uint8_t> addressed_to(const InterfaceMessage& m) {
  // A message of another kind yields a null pointer here, which becomes an empty result so that
  // callers can assert on it.
  const auto* c = m.get_if<kit::Case<"Can", common::interface::CanMessage>>();
  if (c == nullptr) return std::nullopt;
  return c->value.message.device_id;
}

// What an action answered: its frames, or the error's display text.
struct Answer {
  // On success the error stays empty. A response without messages and one with an empty list look
  // the same here, which suits the tests, since both mean that no frame goes out.
  std::vector<InterfaceMessage> messages;
  std::string error;
};
Answer answer_of(const dev::Result<dev::ActionResponse>& r) {
  if (!r) return {{}, r.error().to_string()};
  return {r->messages.value_or(std::vector<InterfaceMessage>{}), ""};
}

// The display text of InvalidAction with `text`.
std::string invalid(std::string text) {
  // Goes through the real error types, so the expected text follows their wording and only the
  // inner part is spelled out in the tests.
  return common::error::Error(common::action::error::Error::invalid_action(std::move(text))).to_string();
}

// Records the warnings the registry and the models log while a test runs.
class LogCapture {
 public:
  // The callback holds a pointer to this object, so the capture must stay where it was built and
  // end before the object does. Records at levels other than Warn are dropped.
  LogCapture() {
    kit::log::set_capture([this](const kit::log::Record& r) {
      if (r.level == kit::log::Level::Warn) lines.emplace_back(r.message);
    });
  }
  // Installs an empty capture, so that no later log call reaches the destroyed object.
  ~LogCapture() { kit::log::set_capture({}); }
  std::vector<std::string> lines;
};

// Gives each test a fresh list with the set-up at 10 and its children at 11 to 16, seven devices
// in all. Frames go in through receive, and the frames that come out can be passed on to the
// children with deliver.
class Tff : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kt_devices::add_device(list, add_message(Type::VirtualDevice, kSetUp)), kSetUp); }

  // Looks the set-up up anew on each call. The result is dereferenced unchecked, so call it only
  // while id 10 is in the list.
  VirtualDevice& setup() { return *dev::device_cast<VirtualDevice>(*list.get_mut(kSetUp)); }

  // Hands each message to the device it is addressed to, as the device service does.
  void deliver(const std::vector<InterfaceMessage>& messages) {
    // A failed assertion here marks the test as failed but leaves only this function; the calling
    // test goes on with its own checks.
    for (const auto& m : messages) {
      auto to = addressed_to(m);
      ASSERT_TRUE(to);
      auto d = list.get_mut(*to);
      ASSERT_TRUE(d) << int(*to);
      auto r = d->update(m);
      ASSERT_TRUE(r) << int(*to) << ": " << r.error().to_string();
    }
  }

  // Wraps the payload as a reply from device 10 and hands it straight to the set-up, so the
  // children do not change until the resulting messages are delivered.
  template <class Payload>
  dev::Result<dev::UpdateOutcome> receive(std::uint16_t code, const Payload& payload) {
    return setup().update(model_test::reply(kSetUp, code, payload));
  }

  dev::DeviceList list;
};

// ---- the children and their ids ---------------------------------------------------------

TEST_F(Tff, ChildrenSitRightAfterTheSetUpAndItsNameIsTheKindAndId) {
  EXPECT_EQ(setup().base().name_string(), "virtual_device_10");
  EXPECT_EQ(setup().number_devices, 6u);
  const char* names[] = {"FEED PUMP", "BUFFER PUMP", "PERMEATE PUMP", "PRES XDCRS", "BALANCES", "PINCH VALVE"};
  // Child k has id 10 + k, so the first name belongs to 11 and the last to 16. Each of these ids
  // is reserved with the set-up as its owner.
  for (std::uint8_t k = 1; k <= 6; ++k) {
    auto c = list.get(static_cast<std::uint8_t>(kSetUp + k));
    ASSERT_TRUE(c) << int(k);
    EXPECT_EQ(c->base().name_string(), names[k - 1]) << int(k);
    EXPECT_EQ(c->base().interface, Interface::Virtual) << int(k);
    EXPECT_EQ(list.reserved_for(static_cast<std::uint8_t>(kSetUp + k)), std::optional<std::uint8_t>(kSetUp)) << int(k);
  }
  // 17 is the first id after the block and must stay free for other devices.
  EXPECT_FALSE(list.reserved_for(kSetUp + 7));

  auto named = add_message(Type::VirtualDevice, 30);
  // A name in the add message takes the place of the default, which is made of the kind and the
  // id.
  named.name = "TFF rig";
  ASSERT_TRUE(kt_devices::add_device(list, named));
  EXPECT_EQ(list.get(30)->base().name_string(), "TFF rig");
  auto plain = add_message(Type::VirtualDevice, 50);
  // Variant 1 is a virtual device without children, so 51 is neither filled nor reserved.
  plain.mapping.variant = 1;
  ASSERT_TRUE(kt_devices::add_device(list, plain));
  EXPECT_EQ(list.get(50)->base().name_string(), "virtual_device_50");
  EXPECT_FALSE(list.contains(51)) << "a set-up without children places none";
  EXPECT_FALSE(list.reserved_for(51));
}

TEST_F(Tff, ASetUpIsAddedOnlyWithAllSixChildIdsFreeAndAtMost254) {
  // The six child ids must fit at or below 254: 248 + 6 = 254 passes, 249 + 6 = 255 does not. For
  // 254 the log counts on to 260, so the ids are not wrapped at 8 bits. With 3 and 9 taken, the
  // ids 1, 2 and 4 to 8 each have one of them among the next six, which makes 10 the first fit.
  struct Case {
    const char* name;
    std::optional<std::uint8_t> requested;
    std::vector<std::uint8_t> occupied;  // balances added first
    std::optional<std::uint8_t> id;      // none: refused
    const char* log;
    bool beside_the_fixture = false;     // added to the list that holds the set-up at 10
  } cases[] = {
      {"the last that fits", 248, {}, 248, ""},
      {"one child past 254", 249, {}, std::nullopt,
       "virtual_device at id 249 refused: the ids of its children (250, 251, 252, 253, 254, 255) must all be free "
       "and at most 254; in the way: 255"},
      {"at 254", 254, {}, std::nullopt, "in the way: 255, 256, 257, 258, 259, 260"},
      {"an occupied child id", 100, {103, 106}, std::nullopt,
       "virtual_device at id 100 refused: the ids of its children (101, 102, 103, 104, 105, 106) must all be free "
       "and at most 254; in the way: 103, 106"},
      {"the requested id is another set-up's child id", 12, {}, std::nullopt,
       "virtual_device at id 12 refused: the id is kept for a child of device 10", true},
      {"no id requested: the first with six free after it", std::nullopt, {3, 9}, 10, ""},
  };
  for (const auto& c : cases) {
    // Each case gets a list of its own; the one that needs the set-up at 10 starts from a copy of
    // the fixture's list.
    dev::DeviceList fresh = c.beside_the_fixture ? list : dev::DeviceList();
    for (std::uint8_t id : c.occupied)
      ASSERT_TRUE(kt_devices::add_device(fresh, add_message(Type::Balance, id))) << c.name;
    const std::size_t before = fresh.len();
    // Created after the balances are added, so the captured lines come from the tried addition
    // alone.
    LogCapture log;
    auto r = kt_devices::add_device(fresh, add_message(Type::VirtualDevice, c.requested));
    if (!c.id) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), "Addition Error") << c.name;
      // A refusal must leave no set-up and no partial row of children behind.
      EXPECT_EQ(fresh.len(), before) << c.name << ": nothing added";
      bool logged = false;
      // Looks for the expected text anywhere in a line, which lets a case give just the end of the
      // message, as the one at 254 does.
      for (const auto& line : log.lines) logged = logged || line.find(c.log) != std::string::npos;
      EXPECT_TRUE(logged) << c.name << ": " << (log.lines.empty() ? "nothing logged" : log.lines.back());
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, *c.id) << c.name;
    // Seven more devices: the set-up and its six children.
    EXPECT_EQ(fresh.len(), before + 7) << c.name;
    for (std::uint8_t k = 1; k <= 6; ++k) {
      auto child = fresh.get(static_cast<std::uint8_t>(*c.id + k));
      ASSERT_TRUE(child) << c.name << " " << int(k);
      // Each child stores the id of its set-up, the link back from child to parent.
      EXPECT_EQ(child->base().virtual_device_id, c.id) << c.name;
    }
    EXPECT_TRUE(log.lines.empty()) << c.name;
  }
}

TEST_F(Tff, ARefusedBoardKeepsItsPlaceholderAndAFailedCreationStillReleasesIt) {
  // 42 lies among the ids 41 to 46 that the children of a set-up at 40 would need, so the addition
  // below has to be refused.
  ASSERT_TRUE(kt_devices::add_device(list, add_message(Type::Balance, 42)));
  // Puts a placeholder under 40, as for a board that has announced itself but has no known kind
  // yet.
  ASSERT_EQ(list.add_temp_device(common::user::UserId::lab(), 40), 40);
  LogCapture log;
  ASSERT_FALSE(kt_devices::add_device(list, add_message(Type::VirtualDevice, 40)));
  ASSERT_TRUE(list.get(40)) << "the board is still on its bus under 40";
  // Kind Unknown shows that this is still the placeholder and not a half-created set-up. That 41
  // is empty as well shows that no child was placed before the refusal.
  EXPECT_EQ(list.get(40)->kind(), Type::Unknown);
  EXPECT_FALSE(list.contains(41));
}

TEST_F(Tff, ChildIdsStayReservedUntilTheSetUpGoes) {
  // Id 12, the buffer pump, is the gap this test follows from the child's deletion to that of the
  // set-up.
  const std::uint8_t child = kSetUp + 2;
  ASSERT_TRUE(kt_devices::delete_device(list, child));
  EXPECT_FALSE(list.contains(child));
  EXPECT_EQ(list.reserved_for(child), std::optional<std::uint8_t>(kSetUp)) << "a child deleted on its own";

  // Ids 1..9 are free; fill them so that the lowest free id would be the child's.
  for (int i = 1; i < kSetUp; ++i) ASSERT_TRUE(kt_devices::add_device(list, add_message(Type::Balance, std::nullopt)));
  // With 1 to 9 filled, 12 is the lowest empty id, but its reservation makes the search skip it,
  // and 17 is the first one outside the block.
  EXPECT_EQ(list.get_next_available_id(), std::optional<std::uint8_t>(kSetUp + 7));
  // The placeholder is added all the same, under the next available id instead of the requested
  // one. A full addition that names 12 is refused outright, as the check below shows.
  EXPECT_EQ(list.add_temp_device(common::user::UserId::lab(), child), kSetUp + 7) << "a request for it is not kept";
  // 17 has just gone to the placeholder, so the next automatic id is 18.
  EXPECT_EQ(*kt_devices::add_device(list, add_message(Type::Balance, std::nullopt)), kSetUp + 8);
  {
    LogCapture log;
    auto r = kt_devices::add_device(list, add_message(Type::Balance, child));
    ASSERT_FALSE(r) << "nothing else may take a child's id";
    // Exactly one line is expected, so the refusal is logged once.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "balance at id 12 refused: the id is kept for a child of device 10");
  }

  // The status of the set-up still addresses the position; it reaches no device.
  auto split = receive(codes::kStatus, tff::status::Commands{});
  ASSERT_TRUE(split);
  // The split still yields six messages, because it goes by position and does not look at which
  // children are present. Index 1 is the frame for id 12.
  ASSERT_EQ(split->messages->size(), 6u);
  EXPECT_EQ(addressed_to((*split->messages)[1]), std::optional<std::uint8_t>(child));
  EXPECT_FALSE(list.contains(child));

  // Deleting the set-up deletes its children and frees all six ids.
  ASSERT_TRUE(kt_devices::delete_device(list, kSetUp));
  // Starts at 0 to cover the set-up's own id along with the six behind it.
  for (std::uint8_t k = 0; k <= 6; ++k) {
    EXPECT_FALSE(list.contains(static_cast<std::uint8_t>(kSetUp + k))) << int(k);
    EXPECT_FALSE(list.reserved_for(static_cast<std::uint8_t>(kSetUp + k))) << int(k);
  }
  // The same request that was moved to 17 before now gets id 12, since the reservation went with
  // the set-up.
  EXPECT_EQ(list.add_temp_device(common::user::UserId::lab(), child), child);
}

TEST_F(Tff, ABoardAnnouncedAgainUnderItsIdReplacesItsSetUpAndChildren) {
  ASSERT_TRUE(kt_devices::delete_device(list, kSetUp + 3));  // a gap the new set-up fills
  auto again = add_message(Type::VirtualDevice, kSetUp);
  again.name = "again";
  // The old set-up and its children occupy the ids the new one needs, yet this is no refusal: an
  // addition under the id of an existing set-up takes over the whole block.
  ASSERT_EQ(kt_devices::add_device(list, again), kSetUp);
  EXPECT_EQ(list.get(kSetUp)->base().name_string(), "again");
  // Seven devices and not more, so nothing of the old set-up is left beside the new one.
  EXPECT_EQ(list.len(), 7u);
  // The child deleted at the start is back under 13 with its default name.
  EXPECT_EQ(list.get(kSetUp + 3)->base().name_string(), "PERMEATE PUMP");
}

// ---- frames of the real device, split per child -----------------------------------------

TEST_F(Tff, AStatusFrameGivesEachChildItsOwnStatusFrame) {
  // The three pumps report different values, so a frame sent to the wrong pump would not match the
  // expected bytes.
  const proto::pump::status::Command pumps[] = {{1.5, 10.0f, 1}, {2.5, 20.0f, 2}, {0.0, 0.0f, 0}};
  const proto::balance::status::Command gram{100.0f, 0};
  const proto::pressure::transducer::status::Command psi{2.0f, 1};
  // The pinch column is the opening the valve child should receive. When the set-up reports no
  // valve the expected value is 1.0, so absence is passed on as fully open and not as 0.
  struct Case {
    const char* name;
    tff::status::Commands status;
    float pinch;
  } cases[] = {
      {"every part reported", {{pumps[0], pumps[1], pumps[2]}, {gram, gram, gram}, {psi, psi, psi}, 0.25f}, 0.25f},
      {"absent channels and valve", {{pumps[0], pumps[1], pumps[2]}, {std::nullopt, gram, std::nullopt},
                                     {psi, std::nullopt, std::nullopt}, std::nullopt}, 1.0f},
  };
  for (const auto& c : cases) {
    auto r = receive(codes::kStatus, c.status);
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->command, std::optional<std::uint16_t>(codes::kStatus)) << c.name;
    EXPECT_FALSE(r->publish_device) << c.name;
    ASSERT_TRUE(r->messages) << c.name;
    // Refers into r, which lives until the end of the loop body, so the messages can still be
    // delivered after the comparison.
    const auto& m = *r->messages;
    ASSERT_EQ(m.size(), 6u) << c.name << ": one per child";

    // In this order: pumps 1..3, pressure, balance, valve; each with its child's list.
    std::vector<std::vector<std::uint8_t>> want;
    for (std::uint8_t k = 1; k <= 3; ++k)
      want.push_back(model_test::frame_bytes(kSetUp + k, codes::kStatus, proto::pump::status::Commands{pumps[k - 1]}));
    proto::pressure::transducer::status::Commands pressure;
    // An absent channel becomes a default entry instead of being left out. In the second case the
    // balance list is absent, 100, absent; dropping the first would shift 100 to channel 1.
    for (const auto& e : c.status.pressure) pressure.commands.push_back(e.value_or(proto::pressure::transducer::status::Command{}));
    want.push_back(model_test::frame_bytes(kSetUp + 4, codes::kStatus, pressure));
    proto::balance::status::Commands balance;
    for (const auto& e : c.status.balance) balance.commands.push_back(e.value_or(proto::balance::status::Command{}));
    want.push_back(model_test::frame_bytes(kSetUp + 5, codes::kStatus, balance));
    want.push_back(model_test::frame_bytes(kSetUp + 6, codes::kStatus,
                                           proto::valve::pinch::status::Commands{proto::valve::pinch::status::Command{c.pinch}}));
    // Checks address and bytes by index, since the order of the frames is part of what is
    // promised: index 0 goes to 11 and index 5 to 16.
    for (std::size_t i = 0; i < m.size(); ++i) {
      EXPECT_EQ(addressed_to(m[i]), std::optional<std::uint8_t>(kSetUp + 1 + i)) << c.name << " " << i;
      EXPECT_EQ(model_test::bytes(m[i]), want[i]) << c.name << " frame " << i;
    }

    // The children take the frames as their own devices' reports.
    deliver(m);
    // The children are read from the list after delivery, which proves that their own update
    // accepts the split frames and stores the values.
    const auto& feed = *dev::device_cast<kt_devices::pump::peristaltic::Pump>(*list.get(kSetUp + 1));
    EXPECT_EQ(feed.inner.live[0].ml_min, 10.0f) << c.name;
    const auto& scale = *dev::device_cast<kt_devices::balance::Balance>(*list.get(kSetUp + 5));
    // The default entry for an absent channel must leave the balance without a reading; a weight
    // of 0 would be taken for a measurement.
    EXPECT_EQ(scale.inner.live[0].grams, c.status.balance[0] ? std::optional<float>(100.0f) : std::nullopt) << c.name;
    const auto& xdcr = *dev::device_cast<kt_devices::pressure::transducer::PressureTransducer>(*list.get(kSetUp + 4));
    EXPECT_TRUE(xdcr.inner.live[0].torr.has_value()) << c.name;
    // Channel 1 is reported in the first case and absent in the second, so the presence of a
    // pressure value has to follow the set-up's status.
    EXPECT_EQ(xdcr.inner.live[1].torr.has_value(), c.status.pressure[1].has_value()) << c.name;
    const auto& valve = *dev::device_cast<kt_devices::valve::pinch::PinchValve>(*list.get(kSetUp + 6));
    EXPECT_EQ(valve.inner.live[0].pct_open, c.pinch) << c.name;
  }
}

TEST_F(Tff, AConfigurationFrameGoesOnToThePumpsItNames) {
  // Starts from an empty configuration and fills pumps 1 and 3. Pump 2 stays unset and must get no
  // frame, so the second message below is for id 13 and not 12.
  tff::set_config::Commands config = tff::set_config::Commands::make();
  config.pumps[0] = tff::set_config::PumpSetConfig{*kt_protocol::Text<32>::from("Feed"),
                                                   proto::pump::peristaltic::stat::Command{1.0f, 2.0f, 3.0f},
                                                   std::nullopt};
  config.pumps[2] = tff::set_config::PumpSetConfig{*kt_protocol::Text<32>::from("Permeate"), std::nullopt,
                                                   std::nullopt};
  // The balance and valve entries are filled in to show that they cause no frames; the two
  // messages expected below are both for pumps.
  config.balance = proto::types::common::set_config::Commands{*kt_protocol::Text<32>::from("Scales")};
  config.pinch_valve = proto::types::common::set_config::Commands{*kt_protocol::Text<32>::from("Valve")};
  auto r = receive(codes::kSetConfig, config);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->command, std::optional<std::uint16_t>(codes::kSetConfig));
  ASSERT_TRUE(r->messages);
  ASSERT_EQ(r->messages->size(), 2u);
  // The child gets its entry converted to the pump's own configuration format, addressed to the
  // child's id and not to that of the set-up.
  EXPECT_EQ(model_test::bytes((*r->messages)[0]),
            model_test::frame_bytes(kSetUp + 1, codes::kSetConfig, config.pumps[0]->to_masterflex()));
  EXPECT_EQ(model_test::bytes((*r->messages)[1]),
            model_test::frame_bytes(kSetUp + 3, codes::kSetConfig, config.pumps[2]->to_masterflex()));
  deliver(*r->messages);
  EXPECT_EQ(list.get(kSetUp + 1)->base().name_string(), "Feed");
  EXPECT_EQ(list.get(kSetUp + 3)->base().name_string(), "Permeate");
  // The pump without an entry keeps its default name, and no empty configuration is sent to it.
  EXPECT_EQ(list.get(kSetUp + 2)->base().name_string(), "BUFFER PUMP");
  EXPECT_EQ(list.get(kSetUp + 5)->base().name_string(), "BALANCES") << "the balance entry is not passed on";
  EXPECT_EQ(list.get(kSetUp + 6)->base().name_string(), "PINCH VALVE");
}

TEST_F(Tff, OtherFramesGiveNothingAndBadOnesAnError) {
  // An action frame coming back is accepted: the outcome names its code but holds no messages for
  // the children.
  auto other = receive(codes::kAction, tff::action::Commands{});
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->messages);
  EXPECT_EQ(other->command, std::optional<std::uint16_t>(codes::kAction));

  const auto garbage = [] {
    auto m = model_test::reply(kSetUp, codes::kStatus,
                               proto::valve::pinch::status::Commands{proto::valve::pinch::status::Command{0.5f}});
    return m;  // a valve status is far too short for the set-up's status
  }();
  // Compares the error's category name and not its whole text, as the three messages fail at
  // different points of reading.
  struct Case {
    const char* name;
    InterfaceMessage message;
    const char* error;
  } cases[] = {
      {"simulation tick", InterfaceMessage::tick(), "Protocol"},
      {"virtual message", kit::Case<"Virtual">{}, "Protocol"},
      {"payload of another kind", garbage, "Protocol"},
  };
  for (const auto& c : cases) {
    auto r = setup().update(c.message);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().name(), c.error) << c.name << ": " << r.error().to_string();
  }

  // A default-constructed virtual device has no set-up to split for, so even a well-formed status,
  // accepted elsewhere in these tests, is an error.
  VirtualDevice none;
  auto r = none.update(model_test::reply(kSetUp, codes::kStatus, tff::status::Commands{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "VirtualDeviceError");
}

// ---- children's actions, turned into the set-up's frames ----------------------------------

TEST_F(Tff, EachChildActionBecomesOneFrameToTheSetUp) {
  const proto::pump::start::Command start{0, 1, 3, 10.0f, std::nullopt, std::nullopt};
  // Takes the pump's number from 1 to 3 and fills slot k - 1, leaving the others empty. An index
  // outside the array throws through at instead of writing past it.
  const auto pump = [](std::size_t k, std::uint8_t kind, std::optional<proto::pump::start::Command> s) {
    tff::action::Commands a;
    a.pumps.at(k - 1) = tff::action::PumpAction{kind, s};
    return a;
  };
  // Per channel, false stands for a tare and true for a zero, while an empty entry leaves the
  // channel alone. The tare and zero cases below rely on this difference.
  const auto balance = [](std::optional<bool> a, std::optional<bool> b, std::optional<bool> c) {
    tff::action::Commands out;
    out.balance = {a, b, c};
    return out;
  };
  // The flag is set even when no position is given, so a valve action without a channel still
  // makes a frame, just one with an empty position.
  const auto pinch = [](std::optional<float> position) {
    tff::action::Commands out;
    out.pinch_valve = tff::action::PinchValveAction{true, position};
    return out;
  };
  tff::set_config::Commands feed_config = tff::set_config::Commands::make();
  feed_config.pumps[0] = tff::set_config::PumpSetConfig{
      *kt_protocol::Text<32>::from("Feed"), proto::pump::peristaltic::stat::Command{1.0f, 2.0f, 3.0f},
      [] {
        // Sets just the two fields that the JSON of the matching case names. The rest keep their
        // defaults, which must agree with what the reader fills in for omitted members.
        proto::types::pump::peristaltic::masterflex::scaling::Command s;
        s.masterflex_sn = *kt_protocol::Text<16>::from("SN1");
        s.tx_adc_write_value_low = 1000.0f;
        return s;
      }()};
  tff::set_config::Commands balance_config = tff::set_config::Commands::make();
  balance_config.balance = proto::types::common::set_config::Commands{*kt_protocol::Text<32>::from("Scales")};
  tff::set_config::Commands valve_config = tff::set_config::Commands::make();
  valve_config.pinch_valve = proto::types::common::set_config::Commands{*kt_protocol::Text<32>::from("Valve")};

  struct Case {
    // Position of the child, so the action is addressed to 10 + k.
    const char* name;
    int k;
    const char* action;  // its "device_id" is filled in
    std::optional<std::uint16_t> code;  // none: no frame
    // The whole expected frame as bytes, address included; left empty where no frame is due.
    std::vector<std::uint8_t> payload_frame;
  };
  // All expected frames carry the set-up's id, because the children have no board of their own to
  // receive them.
  const auto frame = [](std::uint16_t code, const auto& payload) { return model_test::frame_bytes(kSetUp, code, payload); };
  // A speed change is sent as a run command: the entry [3,12.5] becomes a start of 0, 0, 3, 12.5
  // with the last two fields empty. A stop with 0 or with no channel gives no frame, whereas a
  // start with no channel still sends run without parameters. The tare list [1,0,1] fills balance
  // slots 1 and 3, and the shorter zero list [1] leaves slots 2 and 3 empty. Actions for the
  // pressure transducer are accepted but send nothing.
  const Case cases[] = {
      {"start the buffer pump", 2, R"("action":3,"command":{"commands":[[0,1,3,10.0,null,null]]})", codes::kAction,
       frame(codes::kAction, pump(2, tff::action::kRun, start))},
      {"start with no channel", 2, R"("action":3,"command":{"commands":[]})", codes::kAction,
       frame(codes::kAction, pump(2, tff::action::kRun, std::nullopt))},
      {"stop the feed pump", 1, R"("action":4,"command":{"commands":[1]})", codes::kAction,
       frame(codes::kAction, pump(1, tff::action::kStop, std::nullopt))},
      {"stop with 0", 1, R"("action":4,"command":{"commands":[0]})", std::nullopt, {}},
      {"stop with no channel", 1, R"("action":4,"command":{"commands":[]})", std::nullopt, {}},
      {"change speed of the permeate pump", 3, R"("action":5,"command":{"commands":[[3,12.5]]})", codes::kAction,
       frame(codes::kAction,
             pump(3, tff::action::kRun, proto::pump::start::Command{0, 0, 3, 12.5f, std::nullopt, std::nullopt}))},
      {"change speed with no channel", 3, R"("action":5,"command":{"commands":[null]})", std::nullopt, {}},
      {"configure the feed pump", 1,
       R"("action":0,"command":{"base":{"name":"Feed"},"stat":[{"tubing_length_mm":1.0,"tubing_id_mm":2.0,)"
       R"("max_ml_min":3.0}],"config":[{"masterflex_sn":"SN1","tx_adc_write_value_low":1000.0}]})",
       codes::kSetConfig, frame(codes::kSetConfig, feed_config)},
      {"tare balance channels 1 and 3", 5, R"("action":7,"command":{"commands":[1,0,1]})", codes::kAction,
       frame(codes::kAction, balance(false, std::nullopt, false))},
      {"zero balance channel 1", 5, R"("action":11,"command":{"commands":[1]})", codes::kAction,
       frame(codes::kAction, balance(true, std::nullopt, std::nullopt))},
      {"configure the balance", 5, R"("action":0,"command":{"base":{"name":"Scales"},"stat":null,"config":null})",
       codes::kSetConfig, frame(codes::kSetConfig, balance_config)},
      {"open the valve half", 6, R"("action":6,"command":{"commands":[0.5]})", codes::kAction,
       frame(codes::kAction, pinch(0.5f))},
      {"valve position with no channel", 6, R"("action":6,"command":{"commands":[]})", codes::kAction,
       frame(codes::kAction, pinch(std::nullopt))},
      {"configure the valve", 6, R"("action":0,"command":{"base":{"name":"Valve"}})", codes::kSetConfig,
       frame(codes::kSetConfig, valve_config)},
      {"configure the pressure transducer", 4, R"("action":0,"command":{"base":{"name":"P"}})", std::nullopt, {}},
      {"record the pressure transducer", 4, R"("action":2,"record":true)", std::nullopt, {}},
      {"tare the pressure transducer", 4, R"("action":7,"command":{"commands":[1]})", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const auto child = static_cast<std::uint8_t>(kSetUp + c.k);
    // For k = 5 this yields an object that opens with device_id 15, the same id that is passed as
    // the target.
    const auto action = json(R"({"device_id":)" + std::to_string(child) + "," + c.action + "}");
    const auto a = answer_of(setup().handle_action(action, child));
    ASSERT_EQ(a.error, "") << c.name;
    // No frame is a valid answer here, and the check above has already established that it came
    // without an error.
    if (!c.code) {
      EXPECT_TRUE(a.messages.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(a.messages.size(), 1u) << c.name;
    EXPECT_EQ(addressed_to(a.messages[0]), std::optional<std::uint8_t>(kSetUp)) << c.name;
    EXPECT_EQ(model_test::bytes(a.messages[0]), c.payload_frame) << c.name;
  }
}

TEST_F(Tff, RefusedChildActions) {
  // These actions reach a child's position and are understood, but the set-up has no frame for
  // them, so they are refused with the action quoted in its debug form.
  struct Case {
    const char* name;
    int k;
    const char* action;  // "device_id" is filled in
    std::string error;   // display text, or a part of it (`whole` false)
    // False where the error quotes a long or variable action, so that only the stated fragment has
    // to appear.
    bool whole = true;
  };
  const auto id = [](int k) { return std::to_string(kSetUp + k); };
  const auto as_json = [&](int k, const char* rest) { return json(R"({"device_id":)" + id(k) + "," + rest + "}"); };
  // The calibration errors count the pumps from 1 in child order, so 11 is pump 1 and 13 is pump
  // 3. Recording is refused for pump, balance and valve, while the pressure transducer takes the
  // same action silently in the test above.
  const Case cases[] = {
      {"calibrate the feed pump", 1, R"("action":8,"command":{"commands":[{"point":0,"step":0,"ml_min":1.5}]})",
       "Invalid MasterFlex pump 1 set_calibration command MasterFlex(Action { device_id: 11, action: 8, "
       "record: None, command: ActionCommand { commands: CommandsV([Some(Command { point: 0, step: 0, ml_min: "
       "Some(1.5) })]) } })"},
      {"calibrate the buffer pump", 2, R"("action":8,"command":{"commands":[]})",
       "Invalid MasterFlex pump 2 set_calibration command MasterFlex(", false},
      {"calibrate the permeate pump", 3, R"("action":8,"command":{"commands":[]})",
       "Invalid MasterFlex pump 3 set_calibration command MasterFlex(", false},
      {"record a pump", 1, R"("action":2,"record":true)",
       "UpdateRecord(Action { device_id: 11, action: 2, record: Some(true), command: None })"},
      {"record the balance", 5, R"("action":2,"record":false)",
       "UpdateRecord(Action { device_id: 15, action: 2, record: Some(false), command: None })"},
      {"simulate the balance", 5, R"("action":1,"command":[[1.0,null,null]])",
       "SetSimParams(Action { device_id: 15, action: 1, record: None, command: [Some(", false},
      {"record the valve", 6, R"("action":2)",
       "UpdateRecord(Action { device_id: 16, action: 2, record: None, command: None })"},
  };
  for (const auto& c : cases) {
    const auto child = static_cast<std::uint8_t>(kSetUp + c.k);
    const auto a = answer_of(setup().handle_action(as_json(c.k, c.action), child));
    EXPECT_TRUE(a.messages.empty()) << c.name;
    if (c.whole) {
      EXPECT_EQ(a.error, invalid(c.error)) << c.name;
    } else {
      // Searches the raw error text, because a fragment cannot go through the helper that builds
      // the complete message.
      EXPECT_NE(a.error.find(c.error), std::string::npos) << c.name << ": " << a.error;
    }
  }
}

TEST_F(Tff, ActionsTheRoutingCannotPlace) {
  // The two expected texts tell where an action was turned down: written as JSON when no child or
  // numeric code could be determined, in debug form when the child's kind has no such action.
  const auto whole = [](const kit::Value& action) { return invalid(action.dump()); };
  const auto debug = [](const kit::Value& action) {
    return common::error::Error(common::action::invalid_action(action)).to_string();
  };
  // The target is given apart from the JSON, since handle_action takes it as its own argument; the
  // cases keep both ids equal.
  struct Case {
    const char* name;
    std::uint8_t target;
    const char* action;
    bool as_json;  // refused with the action written out as JSON, else with its debug form
  } cases[] = {
      {"the set-up itself", kSetUp, R"({"device_id":10,"action":3,"command":{"commands":[]}})", true},
      {"past the sixth child", kSetUp + 7, R"({"device_id":17,"action":3,"command":{"commands":[]}})", true},
      {"below the set-up", 3, R"({"device_id":3,"action":3,"command":{"commands":[]}})", true},
      {"no action code", kSetUp + 1, R"({"device_id":11,"command":{"commands":[]}})", true},
      {"a text code", kSetUp + 1, R"({"device_id":11,"action":"3","command":{"commands":[]}})", true},
      {"a negative code", kSetUp + 1, R"({"device_id":11,"action":-3,"command":{"commands":[]}})", true},
      {"a code the pump does not know", kSetUp + 1, R"({"device_id":11,"action":6,"command":{"commands":[]}})", false},
      {"a code the valve does not know", kSetUp + 6, R"({"device_id":16,"action":3,"command":{"commands":[]}})",
       false},
      {"a code the balance does not know", kSetUp + 5, R"({"device_id":15,"action":6,"command":{"commands":[]}})",
       false},
  };
  for (const auto& c : cases) {
    const auto action = json(c.action);
    const auto a = answer_of(setup().handle_action(action, c.target));
    EXPECT_TRUE(a.messages.empty()) << c.name;
    EXPECT_EQ(a.error, c.as_json ? whole(action) : debug(action)) << c.name;
  }

  // A command that does not read: the action and the reader's error.
  const auto bad = json(R"({"device_id":12,"action":3,"command":{"commands":"fast"}})");
  const auto a = answer_of(setup().handle_action(bad, kSetUp + 2));
  // The debug text loses its last character so that the reader's error can follow inside the same
  // closing bracket. Searching backwards from position 0 and expecting 0 is a test for a prefix,
  // which leaves the reader's own wording open.
  EXPECT_EQ(a.error.rfind(debug(bad).substr(0, debug(bad).size() - 1) + ", Error(", 0), 0u) << a.error;

  auto plain = add_message(Type::VirtualDevice, 60);
  plain.mapping.variant = 1;
  ASSERT_TRUE(kt_devices::add_device(list, plain));
  // 61 would be the first child of a set-up at 60. Variant 1 has none, so a start that child 1
  // would otherwise accept is answered as an action without a place.
  const auto start = json(R"({"device_id":61,"action":3,"command":{"commands":[]}})");
  auto none = list.get_mut(60)->handle_action(start, 61);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), whole(start)) << "a set-up without children";
}

TEST_F(Tff, ThroughTheDispatcherTheChildActsFirst) {
  // The pump child acts on the start itself; what goes out is the set-up's frame.
  auto started = kt_devices::json_to_interface_message(
      json(R"({"device_id":12,"action":3,"command":{"commands":[[1,1,3,10.0,5.0,4]]}})"), list);
  ASSERT_TRUE(started) << started.error().to_string();
  ASSERT_TRUE(*started);
  // The answer names the set-up and not the pump at 12 that the action was addressed to, so
  // whoever sends the frame finds the device that is really on the bus.
  EXPECT_EQ((*started)->device_id, kSetUp);
  ASSERT_EQ((*started)->response.messages->size(), 1u);
  EXPECT_EQ(addressed_to((*started)->response.messages->front()), std::optional<std::uint8_t>(kSetUp));
  // The fifth value of the start entry, 5.0, has become the pump's target, which shows that the
  // child's own state changed as well.
  EXPECT_EQ(dev::device_cast<kt_devices::pump::peristaltic::Pump>(*list.get(kSetUp + 2))->inner.live[0].ml_target,
            5.0);

  // The SciLog transducer refuses a tare itself; the set-up is not asked.
  const auto tare = json(R"({"device_id":14,"action":7,"command":{"commands":[1]}})");
  // Asked directly, the set-up accepts this tare and sends no frame. The error here therefore
  // comes from the child, and it ends the dispatch.
  auto refused = kt_devices::json_to_interface_message(tare, list);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), common::error::Error(common::action::invalid_action(tare)).to_string());
}

}  // namespace
