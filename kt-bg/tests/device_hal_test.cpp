/*
 * Drives the DeviceHal worker through events and queued interface messages under a clock that the
 * tests move by hand, then checks what it leaves in shared state, publishes and logs. A test
 * starts the worker, sends its input, calls settle() before looking at results, and uses drain()
 * to take the events published so far, so that later counts start from zero. Simulation and PID
 * ticks are 100 ms apart, so expected values follow from the number of ticks. Devices, controllers
 * and stored values belong to a user, and several tests give the lab and kUser the same id to show
 * that they stay apart.
 */
#include "kt_bg/device_hal.hpp"

#include "hal_fixture.hpp"
#include "kt_param/params.hpp"
#include "kt_protocol/command/codes.hpp"
#include "kt_protocol/command/types/common.hpp"
#include "kt_protocol/command/valve.hpp"

namespace kt_bg::test {
namespace {

namespace codes = kt_protocol::command::codes;
namespace pinch = kt_protocol::command::valve::pinch;
using common::interface::Interface;
using common::interface::InterfaceMessage;


using DeviceHalTest = HalFixture;

TEST_F(DeviceHalTest, StartsAndStopsWithItsLogLines) {
  start();
  EXPECT_EQ(logs.count("DeviceHal worker starting..."), 1u);
  EXPECT_FALSE(ended);
  // None of these four may end the worker. They go out before the Shutdown below, so a loop that
  // stopped on one of them would already fail the check after settle().
  for (ev::GlobalEvent e : {ev::GlobalEvent(ev::Restart{}), ev::GlobalEvent(ev::ResetLabDevices{}),
                            ev::GlobalEvent(ev::StopAllWorkers{}), ev::GlobalEvent(ev::AddCommWorker{3})})
    send(std::move(e));
  settle();
  EXPECT_FALSE(ended) << "transport events leave DeviceHal running";

  send(ev::Shutdown{});
  settle();
  EXPECT_TRUE(ended);
  EXPECT_EQ(logs.count("DeviceHal worker shutting down..."), 1u);

  // The worker has ended by now. The clock still moves by three tick periods, so a loop that was
  // somehow still alive would have had time to add device 4 or write a second shutdown line.
  send(ev::AddDevice{add_message(kUser, 4, "pinch_valve", Interface::Sim)});
  send(ev::Shutdown{});
  advance(300ms);
  EXPECT_FALSE(devices(kUser).contains(4)) << "nothing is handled after Shutdown";
  EXPECT_EQ(logs.count("DeviceHal worker shutting down..."), 1u);
}

TEST_F(DeviceHalTest, ShutdownEndsTheLoopWhileItWaitsAndWhileTicksAreDue) {
  start();
  time->advance(1s);  // ten ticks of each kind are overdue
  // No settle() stands between the clock jump and this event, so the worker finds the overdue
  // ticks and the Shutdown waiting together and must not get stuck working off the ticks.
  send(ev::Shutdown{});
  settle();
  EXPECT_TRUE(ended);
  EXPECT_EQ(time->sleepers(), 0u) << "no sleep is left parked";
}

TEST_F(DeviceHalTest, AddDeviceAndDeleteDevice) {
  start();
  send(ev::AddDevice{add_message(kUser, 4, "pinch_valve", Interface::Sim)});
  // With no id in the message the worker picks one itself. Id 4 is taken by the valve above, but
  // the search starts at the bottom, so the pump gets 1 and not 5.
  send(ev::AddDevice{add_message(kUser, std::nullopt, "peristaltic_pump", Interface::Sim)});
  settle();
  ASSERT_TRUE(devices(kUser).contains(4));
  // The default name is the kind followed by the id, padded with zeros to six digits.
  EXPECT_EQ(devices(kUser).get(4)->base().name, "pinch_valve_000004");
  EXPECT_TRUE(devices(kUser).contains(1)) << "no id asked: the first free one";
  EXPECT_EQ(devices(UserId::lab()).len(), 0u) << "only the message's user gets it";

  // A refused kind must not leave id 9 occupied, and it must not stop the worker, which still has
  // to handle the deletions below.
  send(ev::AddDevice{add_message(kUser, 9, "no_such_kind", Interface::Sim)});
  settle();
  EXPECT_FALSE(devices(kUser).contains(9));
  EXPECT_EQ(logs.count("DeviceHal: unrecognized device type "), 1u) << logs.all();
  EXPECT_EQ(logs.level_of("DeviceHal: unrecognized device type"), kit::log::Level::Error);

  send(ev::DeleteDevice{{kUser, 4}});
  send(ev::DeleteDevice{{kUser, 200}});  // absent: no error
  settle();
  EXPECT_FALSE(devices(kUser).contains(4));
  EXPECT_TRUE(devices(kUser).contains(1));
  EXPECT_EQ(logs.count("before_delete_device"), 0u);
}

TEST_F(DeviceHalTest, ATffSetUpFoundOnABusGetsItsChildrenAndTheNextBoardAnIdPastThem) {
  start();
  auto lab = devices(UserId::lab());
  const char* const names[] = {"FEED PUMP", "BUFFER PUMP", "PERMEATE PUMP", "PRES XDCRS", "BALANCES", "PINCH VALVE"};
  for (const auto bus : {Interface::Can, Interface::Serial}) {
    SCOPED_TRACE(kit::debug(bus));
    // Each bus starts from an empty lab. Without this the devices of the Can round would still
    // hold their ids in the Serial round and the final count of 8 would be wrong.
    lab.clear();
    // A transport reserves the board's id first, then announces the board under it.
    const auto tff = lab.add_temp_device(UserId::lab(), std::nullopt);
    ASSERT_TRUE(tff);
    // The message carries the id reserved above, so the set-up must take over its own reservation
    // instead of being refused as a duplicate or given another id.
    send(ev::AddDevice{add_message(UserId::lab(), *tff, "virtual_device", bus)});
    settle();
    ASSERT_TRUE(lab.contains(*tff));
    // The children sit directly after their parent: a set-up at id 1 has them at 2 to 7, in the
    // order of the names array. The reservation and the child's virtual_device_id must both point
    // back to the parent.
    for (std::uint8_t k = 1; k <= 6; ++k) {
      const auto id = static_cast<std::uint8_t>(*tff + k);
      EXPECT_EQ(lab.reserved_for(id), *tff) << "child " << int(k);
      auto child = lab.get(id);
      ASSERT_TRUE(child) << "child " << int(k) << ": " << logs.all();
      EXPECT_EQ(child->base().name_string(), names[k - 1]) << "child " << int(k);
      EXPECT_EQ(child->base().virtual_device_id, *tff) << "child " << int(k);
      EXPECT_EQ(child->base().interface, Interface::Virtual) << "child " << int(k);
    }

    const auto ph = lab.add_temp_device(UserId::lab(), std::nullopt);
    ASSERT_TRUE(ph);
    EXPECT_GT(*ph, *tff + 6) << "the next board stays clear of the set-up's children";
    send(ev::AddDevice{add_message(UserId::lab(), *ph, "ph_probe", bus)});
    settle();
    ASSERT_TRUE(lab.get(*ph));
    EXPECT_EQ(lab.get(*ph)->kind(), common::device::kinds::Type::PhProbe);
    // One set-up, its six children and the pH probe make 8, so nothing was added twice and no
    // reservation was lost.
    EXPECT_EQ(lab.len(), 8u);
  }
  EXPECT_EQ(logs.count("DeviceHal: error"), 0u) << logs.all();
}

TEST_F(DeviceHalTest, InterfaceDataUpdatesTheDeviceAndItsRecordablesReachTheBus) {
  start();
  send(ev::AddDevice{add_message(UserId::lab(), 5, "pinch_valve", Interface::Can)});
  settle();
  ASSERT_TRUE(devices(UserId::lab()).contains(5));
  // Throws away what adding the device published, so the counts below cover the reply alone.
  drain();

  queue({can_reply(UserId::lab(), 5, codes::kStatus, pinch::status::Commands{{0.25f}})});
  settle();
  EXPECT_EQ(live(UserId::lab(), 5), R"([{"p":0.25}])");
  auto events = drain();
  auto recorded = of<ev::DeviceRecordableUpdated>(events);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]->value.user_id, UserId::lab());
  EXPECT_EQ(recorded[0]->value.device_id, 5);
  ASSERT_TRUE(recorded[0]->value.data.contains(5));
  EXPECT_EQ(of<ev::TxWebSocket>(events).size(), 0u) << "a status asks for no publication";

  // ... and DeviceHal stores what the device published.
  settle();
  // The worker also listens to the bus it publishes on. The update it sent a moment ago comes back
  // to it as an event, and handling that event is what fills the stored values.
  auto stored = state->get_stored_device_params(UserId::lab()).snapshot();
  ASSERT_TRUE(stored.contains(5)) << kit::debug(recorded[0]->value);
  EXPECT_FALSE(stored[5].empty());
}

TEST_F(DeviceHalTest, AnUpdateThatAsksForItPublishesTheDeviceToItsUser) {
  start();
  send(ev::AddDevice{add_message(kUser, 6, "pinch_valve", Interface::Can)});
  settle();
  drain();
  // A configuration reply changes the device's name, which its user's clients display. Unlike the
  // plain status in the test above, it has to lead to a web socket message.
  queue({can_reply(kUser, 6, codes::kSetConfig,
                   kt_protocol::command::types::common::set_config::Commands{*kt_protocol::Text<32>::from("renamed")})});
  settle();
  auto tx = of<ev::TxWebSocket>(drain());
  ASSERT_EQ(tx.size(), 1u);
  EXPECT_EQ(tx[0]->value.user_id, kUser);
  // The payload is encoded twice: an array of the message name and a string, where the string is
  // itself JSON. It therefore has to be parsed once here and once more for the device.
  auto text = json(tx[0]->value.payload);
  ASSERT_TRUE(text.is_array() && text.as_array().size() == 2u) << tx[0]->value.payload;
  EXPECT_EQ(text.as_array()[0].as_string(), "get_device");
  auto device = json(text.as_array()[1].as_string());
  ASSERT_NE(device.find("device"), nullptr) << text.as_array()[1].as_string();
  EXPECT_EQ(device.find("device")->find("base")->find("name")->as_string(), "renamed");
}

TEST_F(DeviceHalTest, InterfaceDataRouting) {
  start();
  send(ev::AddDevice{add_message(UserId::lab(), 3, "pinch_valve", Interface::Can)});
  // Both users own a device 3, so the id alone cannot tell where a reading belongs. A reading sent
  // to the wrong user would show up as 0.5 and 0.75 swapped or overwritten.
  send(ev::AddDevice{add_message(kUser, 3, "pinch_valve", Interface::Can)});
  settle();

  // This message type is filled with a device id and a frame but no user, so the worker has to
  // supply the owner itself.
  common::interface::ProtocolCommandMessage pal;
  pal.device_id = 3;
  pal.data = *kt_protocol::command::encode_frame(pinch::status::Commands{{0.5f}}, 3, codes::kStatus);
  // The five messages go in as one batch. The bad one for device 99 must cost no more than its own
  // error line and leave the readings of the others in place.
  queue({InterfaceMessage(common::interface::Instant{}), InterfaceMessage(kit::Case<"Virtual">{}),
         InterfaceMessage(kit::Case<"Pal", common::interface::ProtocolCommandMessage>{pal}),
         can_reply(kUser, 3, codes::kStatus, pinch::status::Commands{{0.75f}}),
         can_reply(kUser, 99, codes::kStatus, pinch::status::Commands{{0.1f}})});
  settle();
  EXPECT_EQ(live(UserId::lab(), 3), R"([{"p":0.5}])") << "Pal data is always the lab's";
  EXPECT_EQ(live(kUser, 3), R"([{"p":0.75}])") << "Can data goes to its owner";
  EXPECT_EQ(logs.count("DeviceHal: invalid InterfaceMessage: "), 1u) << "the absent device, and not Sim or Virtual";
  EXPECT_EQ(logs.level_of("DeviceHal: invalid InterfaceMessage: "), kit::log::Level::Error);
  EXPECT_EQ(logs.count("DeviceHal: handling InterfaceMessages "), 1u);

  // The valve has one channel, but the reply carries two values. The first goes to channel 0, and
  // the second has no channel 1 to go to and raises the error. Values are applied one by one with
  // no rollback, which is why 0.1 remains.
  queue({can_reply(kUser, 3, codes::kStatus, pinch::status::Commands{{0.1f}, {0.2f}})});
  settle();
  EXPECT_EQ(logs.count("InvalidIndex"), 1u) << "an update error is logged: " << logs.all();
  EXPECT_EQ(live(kUser, 3), R"([{"p":0.1}])") << "what the device applied before its error stays";
}

TEST_F(DeviceHalTest, EventsThatArriveTogetherWhileTheLoopWaitsAreAllHandled) {
  start();
  for (int round = 0; round < 20; ++round) {
    const auto id = static_cast<std::uint8_t>(10 + round);
    send(ev::AddDevice{add_message(kUser, id, "pinch_valve", Interface::Can)});
    settle();
    // Both inputs become ready before the loop runs again: one wait wins the race, the
    // other's event must still be handled.
    send(ev::DeleteDevice{{kUser, id}});
    // Ids 110 to 129 are never added, so each round's reply is bound to log one error. The growing
    // count proves that the reply was handled, just as the vanished device proves it for the
    // deletion.
    queue({can_reply(kUser, static_cast<std::uint8_t>(id + 100), codes::kStatus, pinch::status::Commands{{0.5f}})});
    settle();
    EXPECT_FALSE(devices(kUser).contains(id)) << "round " << round;
    EXPECT_EQ(logs.count("DeviceHal: invalid InterfaceMessage: "), static_cast<std::size_t>(round + 1)) << "round " << round;
  }
}

TEST_F(DeviceHalTest, SimulationTickAdvancesSimulatedDevicesButNeverTheLabs) {
  start();
  send(ev::AddDevice{add_message(kUser, 1, "test_device", Interface::Sim)});
  send(ev::AddDevice{add_message(UserId::lab(), 1, "test_device", Interface::Sim)});
  settle();
  // Sets the device's r to 5, the amount that each simulation tick adds to v. The lab's device
  // gets the same action, so its v can stay at 0 only because it is not ticked.
  act(kUser, R"({"device_id":1,"action":65536,"command":{"commands":[5]}})");
  act(UserId::lab(), R"({"device_id":1,"action":65536,"command":{"commands":[5]}})");
  drain();

  advance(100ms);  // the ticks at 100 ms (the one at 0 ran at the start, before the rate)
  EXPECT_EQ(live(kUser, 1), R"([{"v":5,"r":5}])");
  // Moves the clock in one jump, from 100 ms to 450 ms, before the worker gets to run. The three
  // ticks missed add 3 x 5 to the 5 already there, which gives 20.
  time->advance(350ms);  // late: the ticks of 200, 300 and 400 ms come in one burst
  settle();
  EXPECT_EQ(live(kUser, 1), R"([{"v":20,"r":5}])") << "catching up, never skipping";
  EXPECT_EQ(live(UserId::lab(), 1), R"([{"v":0,"r":5}])") << "the lab is never ticked";
  auto recorded = of<ev::DeviceRecordableUpdated>(drain());
  // One update from the tick at 100 ms and three from the burst. The drain() above removed what
  // the actions and the earlier tick may have published.
  EXPECT_EQ(recorded.size(), 4u) << "one recordable update per tick of the user's device";
  for (const auto* r : recorded) EXPECT_EQ(r->value.user_id, kUser);
}

TEST_F(DeviceHalTest, ASimulatedTffSetUpTicksWithoutAnErrorPerTick) {
  start();
  send(ev::AddDevice{add_message(kUser, std::nullopt, "virtual_device", Interface::Sim)});
  settle();
  EXPECT_EQ(devices(kUser).len(), 7u) << "the set-up and its six simulated children";
  advance(1s);
  // The log lines are read directly here, so the log's mutex is held for the whole loop to keep
  // the worker from appending meanwhile.
  std::lock_guard lock(logs.mutex);
  for (const auto& [level, text] : logs.lines)
    EXPECT_NE(level, kit::log::Level::Error) << "the set-up refuses every tick, quietly: " << text;
}

TEST_F(DeviceHalTest, ALateSimulationTickAdvancesTheDevicesToNow) {
  start();
  send(ev::AddDevice{add_message(kUser, 1, "temperature_probe", Interface::Sim)});
  settle();
  // A rise of 10 degrees a second and no noise make the readings exact enough to compare as text.
  ASSERT_TRUE(devices(kUser).update_sim_params(1, {{std::nullopt, "roc", 0u, kit::Value(10), "float"},
                                                   {std::nullopt, "noise", 0u, kit::Value(0), "float"}}));
  advance(100ms);  // the first tick of the probe: its clock starts at 25.0 degrees
  EXPECT_EQ(live(kUser, 1), R"([{"c":25.0}])");
  time->advance(350ms);  // the ticks planned for 200, 300 and 400 ms come in one burst at 450
  settle();
  // The reading follows the time that passed, not the number of ticks: 350 ms at 10 degrees a
  // second add 3.5 to 25.0. Counting three ticks of 100 ms would give 28.0.
  EXPECT_EQ(live(kUser, 1), R"([{"c":28.5}])") << "10 degrees a second for the 350 ms that passed";
}

TEST_F(DeviceHalTest, EstopStopsEveryDeviceOfTheUserAndDisablesItsControllers) {
  start();
  send(ev::AddDevice{add_message(kUser, 1, "peristaltic_pump", Interface::Sim)});
  send(ev::AddDevice{add_message(kUser, 2, "peristaltic_pump", Interface::Sim)});
  send(ev::AddDevice{add_message(UserId::lab(), 1, "peristaltic_pump", Interface::Sim)});
  settle();
  // Starts both pumps at a rate of 5. The lab's pump gets the same command and still reads 5.0 at
  // the end, which shows that the command works and that a 0.0 comes from the stop.
  for (int id : {1, 2})
    act(kUser, R"({"device_id":)" + std::to_string(id) + R"(,"action":3,"command":{"commands":[[0,1,3,5,null,null]]}})");
  act(UserId::lab(), R"({"device_id":1,"action":3,"command":{"commands":[[0,1,3,5,null,null]]}})");
  kt_types::pid::Controller controller;
  // The controllers must be switched off along with the devices, or a later PID tick could set a
  // stopped output moving again.
  controller.pid.enabled = true;
  state->get_pid_controller_list(kUser).insert(1, controller);
  state->get_pid_controller_list(UserId::lab()).insert(1, controller);

  send(ev::Estop{{kUser, 2}});
  settle();
  EXPECT_FALSE(state->get_pid_controller_list(kUser).get(1).value()->pid.enabled);
  EXPECT_TRUE(state->get_pid_controller_list(UserId::lab()).get(1).value()->pid.enabled);
  // A failed read gives -1, so it cannot be mistaken for a stopped pump at 0.0.
  auto pump = [&](UserId u, std::uint8_t id) {
    return devices(u).get(id)->get_live({kt_types::device::AccessorVariant::PumpRate, 3}, 0).value_or(-1);
  };
  EXPECT_EQ(pump(kUser, 1), 0.0) << "every device of the user stops, not only the one named";
  EXPECT_EQ(pump(kUser, 2), 0.0);
  EXPECT_EQ(pump(UserId::lab(), 1), 5.0) << "another user's devices run on";
}

TEST_F(DeviceHalTest, MissingDeviceRemovesTheLabsDeviceAndTellsTheLab) {
  start();
  send(ev::AddDevice{add_message(UserId::lab(), 8, "pinch_valve", Interface::Can)});
  send(ev::AddDevice{add_message(kUser, 8, "pinch_valve", Interface::Sim)});
  settle();
  drain();
  // The event carries an id and no user. The worker takes it as the lab's device, even though
  // kUser has a device 8 as well.
  send(ev::MissingDevice{8});
  settle();
  EXPECT_FALSE(devices(UserId::lab()).contains(8));
  EXPECT_TRUE(devices(kUser).contains(8)) << "a simulation user's device of the same id stays";
  auto tx = of<ev::TxWebSocket>(drain());
  ASSERT_EQ(tx.size(), 1u);
  EXPECT_EQ(tx[0]->value.user_id, UserId::lab());
  EXPECT_EQ(tx[0]->value.payload, R"(["missing_lab_device","{\"device_id\":8,\"user_id\":\"L\"}"])");
}

TEST_F(DeviceHalTest, DeviceRecordableUpdatedIsStoredForItsUser) {
  start();
  // The two keys show both accepted shapes: "p" holds a list of [time, value] pairs, "q" a single
  // bare pair. The bare pair must become one entry under 2000, not two entries made from its two
  // numbers.
  ev::DeviceRecordableUpdatedMessage m{kUser, 4, {{4, json(R"({"p":[[1000,0.5]],"q":[2000,7]})")}}};
  send(ev::DeviceRecordableUpdated{m});
  settle();
  auto stored = state->get_stored_device_params(kUser).snapshot();
  ASSERT_TRUE(stored.contains(4));
  EXPECT_EQ(stored[4]["q"].size(), 1u);
  EXPECT_EQ(stored[4]["q"][2000], kit::Value(7));
  EXPECT_TRUE(state->get_stored_device_params(UserId::lab()).snapshot().empty());
}

TEST_F(DeviceHalTest, UserRecordableUpdatedIsStoredAtItsTimeOrNow) {
  start();
  // Both values share one name, and the second has no time. It is stored at the current time,
  // which is still 1700000000000 because the test never moves the clock, and so it does not
  // replace the value at 100.
  ev::UserRecordableUpdatedMessage m{kUser, {{"flow", "float", kit::Value(1.5), 100}, {"flow", "float", kit::Value(2.5), std::nullopt}}};
  send(ev::UserRecordableUpdated{m});
  settle();
  auto stored = state->get_stored_user_params(kUser).snapshot();
  EXPECT_EQ(kit::to_value(stored).dump(), R"({"flow":{"100":1.5,"1700000000000":2.5}})");
}

// Runs the worker with a simulation period of 0 and no PID period set. The fixture takes its
// settings at construction, so this case needs a type of its own.
struct ZeroPeriodTest : HalFixture {
  ZeroPeriodTest() : HalFixture(settings_with_ticks(0, std::nullopt)) {}
};

TEST_F(ZeroPeriodTest, AZeroPeriodRunsAt100MsWithAWarning) {
  start();
  send(ev::AddDevice{add_message(kUser, 1, "test_device", Interface::Sim)});
  settle();
  act(kUser, R"({"device_id":1,"action":65536,"command":{"commands":[1]}})");
  // With a rate of 1, v counts the ticks: 1000 ms at the fallback period of 100 ms gives 10. A
  // period really taken as 0 would never let the clock move past the first tick.
  advance(1000ms);
  EXPECT_EQ(live(kUser, 1), R"([{"v":10,"r":1}])");
  EXPECT_EQ(logs.count("sim_tick_ms is 0"), 1u) << logs.all();
  EXPECT_EQ(logs.level_of("sim_tick_ms is 0"), kit::log::Level::Warn);
  EXPECT_EQ(logs.count("pid_tick_ms is 0"), 0u) << "an unset period is simply 100 ms";
}

}  // namespace
}  // namespace kt_bg::test

// ---- PID tick ----------------------------------------------------------------------------

namespace kt_bg::test {
namespace {

using kt_types::device::AccessorData;
using kt_types::pid::Bounds;
using kt_types::pid::controller::ScheduleEntry;
constexpr auto kPinch = common::device::kinds::Type::PinchValve;

// A controller from a pinch valve's position to another one's.
kt_types::pid::Controller valve_to_valve(std::uint8_t in, std::uint8_t out) {
  kt_types::pid::Controller c;
  c.name = "level";
  // Kind 9 and units 0 form a valid accessor here. The tests below break a copy by changing one of
  // these fields and mend it by putting these numbers back.
  c.input = AccessorData{9, 0, in, kPinch, 1, 0};
  c.output = AccessorData{9, 0, out, kPinch, 1, 0};
  c.pid.enabled = true;
  c.pid.update_interval = 100ms;
  c.pid.setpoint = 0.5;
  ScheduleEntry high;  // above the setpoint: gentle
  high.controller.kp = 1;
  high.schedule.process = Bounds{0.5, 1};
  // This entry has no process range and takes the readings that the first one leaves over. A
  // reading of 0.2 puts index 1 in force, a reading of 0.8 index 0.
  ScheduleEntry rest;
  rest.controller.kp = 2;
  c.pid.schedule = {high, rest};
  // The limits hold the value sent to the output, not the terms the controller remembers: 0.6 is
  // sent as 0.5 while last_output still shows 0.6.
  c.pid.output_limits = {0.1, 0.5};
  return c;
}

// Starts the worker in SetUp, so the tests deriving from it must not call start() themselves. They
// add devices first and insert the controller last, so that its first tick already finds both its
// input and its output.
struct PidTickTest : HalFixture {
  void SetUp() override {
    HalFixture::SetUp();
    start();
  }
  // A failed ASSERT leaves this helper but not the test that called it, so the test runs on
  // without the device.
  void add(UserId user, std::uint8_t id, Interface interface) {
    send(ev::AddDevice{add_message(user, id, "pinch_valve", interface)});
    settle();
    ASSERT_TRUE(devices(user).contains(id));
  }
  void set_position(UserId user, std::uint8_t id, double position) {
    act(user, R"({"device_id":)" + std::to_string(id) + R"(,"action":6,"command":{"commands":[)" +
                  std::to_string(position) + "]}}");
  }
  // Copies the controller into the fixture, so the reference stays valid after the lookup's result
  // is gone. The next call overwrites it, so two results cannot be held side by side. The id must
  // be in the list, as the lookup is dereferenced unchecked.
  const kt_types::pid::Controller& controller(UserId user, kt_types::pid::ControllerId id) {
    snapshot = **state->get_pid_controller_list(user).get(id);
    return snapshot;
  }
  kt_types::pid::Controller snapshot;
};

TEST_F(PidTickTest, AControllerDrivesAnOutputFromAnotherDevicesReadingWithScheduleAndLimits) {
  add(kUser, 1, Interface::Sim);
  add(kUser, 2, Interface::Sim);
  set_position(kUser, 1, 0.2);
  state->get_pid_controller_list(kUser).insert(1, valve_to_valve(1, 2));

  // A controller needs a previous tick to measure elapsed time from. The first one therefore
  // stores last_tick and produces no output, and the output valve stays at its initial 1.0.
  advance(100ms);  // the first evaluation only starts the controller's clock
  EXPECT_EQ(live(kUser, 2), R"([{"p":1.0}])");
  EXPECT_TRUE(controller(kUser, 1).pid.last_tick);
  EXPECT_FALSE(controller(kUser, 1).pid.last_output);

  advance(100ms);
  EXPECT_EQ(live(kUser, 2), R"([{"p":0.5}])") << "kp 2 x 0.3 = 0.6, held at the upper limit";
  EXPECT_EQ(controller(kUser, 1).pid.active_schedule, 1u);
  EXPECT_NEAR(controller(kUser, 1).pid.last_output->p, 0.6, 1e-6);

  // Moves the reading above the setpoint, which changes the sign of the error and the schedule
  // entry at once: 0.5 - 0.8 = -0.3.
  set_position(kUser, 1, 0.8);
  advance(100ms);
  EXPECT_EQ(live(kUser, 2), R"([{"p":0.1}])") << "kp 1 x -0.3, held at the lower limit";
  EXPECT_EQ(controller(kUser, 1).pid.active_schedule, 0u);
  EXPECT_TRUE(of<ev::SendInterfaceData>(drain()).empty()) << "a simulated output changes without a message";
}

TEST_F(PidTickTest, ARealOutputDeviceGetsItsMessageOnTheBus) {
  add(UserId::lab(), 1, Interface::Sim);
  add(UserId::lab(), 2, Interface::Can);
  set_position(UserId::lab(), 1, 0.4);
  state->get_pid_controller_list(UserId::lab()).insert(1, valve_to_valve(1, 2));
  drain();
  // Two ticks, one message: the first starts the clock, the second computes 2 x (0.5 - 0.4) = 0.2,
  // which lies within the limits.
  advance(200ms);
  auto sent = of<ev::SendInterfaceData>(drain());
  ASSERT_EQ(sent.size(), 1u) << logs.all();
  const auto* can = sent[0]->value->get_if<kit::Case<"Can", common::interface::CanMessage>>();
  ASSERT_NE(can, nullptr) << kit::debug(sent[0]->value);
  EXPECT_EQ(can->value.message.device_id, 2);
  EXPECT_EQ(can->value.message.user_id, UserId::lab());
}

TEST_F(PidTickTest, AnAccessorThatCannotBeBuiltDropsTheUsersWholeBatch) {
  add(UserId::lab(), 1, Interface::Sim);
  add(UserId::lab(), 2, Interface::Can);
  set_position(UserId::lab(), 1, 0.4);
  auto controllers = state->get_pid_controller_list(UserId::lab());
  controllers.insert(1, valve_to_valve(1, 2));
  auto broken = valve_to_valve(1, 2);
  // Controller 1 stays valid and comes first. If messages went out as they were computed, its own
  // would already be on the bus when controller 2 fails.
  broken.input.kind = 11;
  controllers.insert(2, broken);
  drain();
  // Three ticks. Without the broken controller the second and third would each have sent a
  // message, so an empty bus means that the batch was dropped both times.
  advance(300ms);
  EXPECT_TRUE(of<ev::SendInterfaceData>(drain()).empty()) << "the later controller's error drops the earlier's message";
  EXPECT_EQ(logs.count("Invalid accessor kind"), 1u) << "logged once, not every tick\n" << logs.all();
  EXPECT_EQ(logs.level_of("Invalid accessor kind"), kit::log::Level::Error);

  ASSERT_TRUE(state->get_pid_controller_list(UserId::lab()).remove_from_delete_message(
      kt_types::pid::messages::DeleteControllersMessage{std::vector<std::uint16_t>{2}, std::nullopt}));
  // A single tick is enough for a message this time, since controller 1 kept its clock running
  // through the ticks whose output was dropped.
  advance(100ms);
  EXPECT_EQ(of<ev::SendInterfaceData>(drain()).size(), 1u);
}

// A controller that fails on every tick until it is mended: its error is logged when it
// starts, when it changes and when it clears, not ten times a second.
TEST_F(PidTickTest, AControllersRecurringErrorIsLoggedOnceThenWhenItChangesOrClears) {
  add(kUser, 1, Interface::Sim);
  add(kUser, 2, Interface::Sim);
  set_position(kUser, 1, 0.2);
  auto broken = valve_to_valve(1, 2);
  broken.output.kind = 11;
  state->get_pid_controller_list(kUser).insert(1, broken);
  // One row changes the controller's output, lets ten ticks pass and names the log line expected.
  // An empty field leaves the controller as it is, so the first row runs with the bad kind set
  // above.
  struct Step {
    const char* name;
    std::optional<std::uint8_t> output_kind, output_units;  // the change made before the step
    const char* line;          // the line the step must have written, once
    kit::log::Level level;
  };
  const Step steps[] = {
      {"a bad output kind", std::nullopt, std::nullopt, "Invalid accessor kind", kit::log::Level::Error},
      {"bad units instead", 5, 200, "Invalid accessor units", kit::log::Level::Error},
      {"mended", 9, 0, "cleared: ", kit::log::Level::Info},
  };
  for (const auto& step : steps) {
    {
      // The inner block ends the life of this access before the clock moves, so the worker's ticks
      // never run while the test still holds the controller for writing.
      auto c = *state->get_pid_controller_list(kUser).get_mut(1);
      if (step.output_kind) c->output.kind = *step.output_kind;
      if (step.output_units) c->output.units = *step.output_units;
    }
    advance(1s);  // ten ticks
    EXPECT_EQ(logs.count(step.line), 1u) << step.name << "\n" << logs.all();
    EXPECT_EQ(logs.level_of(step.line), step.level) << step.name;
  }
  // Ten ticks failed with the first error: one was logged at once and the other nine were counted.
  // The count is written when the units error takes its place, so no repeat is lost from the log.
  EXPECT_EQ(logs.count("Invalid accessor kind\" }) (and 9 more in "), 1u)
      << "the repeats are counted when the error changes\n" << logs.all();
  EXPECT_EQ(live(kUser, 2), R"([{"p":0.5}])") << "the mended controller drives its output";
}

TEST_F(PidTickTest, ANonFiniteOutputSendsNoAction) {
  add(kUser, 1, Interface::Sim);
  add(kUser, 2, Interface::Sim);
  set_position(kUser, 1, 0.2);
  set_position(kUser, 2, 0.3);
  auto c = valve_to_valve(1, 2);
  // Drops the limits set by the helper, because an upper limit of 0.5 would turn the infinite
  // output into a finite 0.5 and hide the case.
  c.pid.output_limits = {};
  // The reading of 0.2 selects entry 1, so this gain is the one used: infinity x 0.3 is still
  // infinite. The output valve was set to 0.3 beforehand so that a change from any source would be
  // visible.
  c.pid.schedule[1].controller.kp = std::numeric_limits<double>::infinity();
  state->get_pid_controller_list(kUser).insert(1, c);
  advance(1s);
  EXPECT_EQ(live(kUser, 2), R"([{"p":0.3}])") << "the output device is left alone";
  EXPECT_EQ(logs.count("is not finite"), 1u) << "logged once, not every tick\n" << logs.all();
  EXPECT_EQ(logs.level_of("is not finite"), kit::log::Level::Warn);
}

TEST_F(PidTickTest, ARefusedActionIsLoggedAtDebugLevel) {
  add(kUser, 1, Interface::Sim);
  add(kUser, 2, Interface::Sim);
  set_position(kUser, 1, 0.2);
  auto c = valve_to_valve(1, 2);
  // The accessor still builds, so this is not the error of the tests above. The action for channel
  // 2 gets as far as the device, and the device turns it down.
  c.output.device_size = 3;  // stale: the valve has one channel now
  c.output.index = 2;
  state->get_pid_controller_list(kUser).insert(1, c);
  // The second tick is the first to compute an output, so there is one refusal to log. The valve
  // keeps its initial 1.0 instead of going to 0.5.
  advance(200ms);
  EXPECT_EQ(live(kUser, 2), R"([{"p":1.0}])");
  EXPECT_EQ(logs.count("action refused"), 1u) << logs.all();
  EXPECT_EQ(logs.level_of("action refused"), kit::log::Level::Debug);
}

}  // namespace
}  // namespace kt_bg::test
