#include "kt_events/events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kt_events/error.hpp"

namespace kt_events::events {
namespace {

using common::user::UserId;

TEST(KtEventsGlobalEvent, DebugTextIsTheVariantNameAndItsPayload) {
  struct Case {
    GlobalEvent event;
    const char* debug;
  };
  kit::Object stream;
  stream.emplace_back("n", kit::Value(1));
  AddDeviceMessage add;
  add.user_id = UserId::user(4);
  add.device_id = 2;
  add.mapping = common::device::kinds::DeviceMapping{common::device::kinds::Type::Balance, 1, 0};
  add.name = "scale";
  add.interface = common::interface::Interface::Serial;
  const Case cases[] = {
      {AddCommWorker{7}, "AddCommWorker(7)"},
      {AddDevice{add},
       "AddDevice(AddDeviceMessage { user_id: User(4), device_id: Some(2), mapping: DeviceMapping(Balance, "
       "1, 0), name: Some(\"scale\"), interface: Serial, defaults: CreationDefault { record: false }, "
       "virtual_device_id: None, json: None })"},
      {ClearUserRecordables{{UserId::user(2), true, std::vector<std::string>{"ph"}}},
       "ClearUserRecordables(ClearUserRecordableMessage { user_id: User(2), all: Some(true), params: "
       "Some([\"ph\"]) })"},
      {DeleteDevice{{UserId::lab(), 9}}, "DeleteDevice(DeleteDeviceMessage { user_id: Lab, device_id: 9 })"},
      {DeviceRecordableUpdated{{UserId::lab(), 3, {{3, kit::Value(stream)}}}},
       "DeviceRecordableUpdated(DeviceRecordableUpdatedMessage { user_id: Lab, device_id: 3, data: {3: "
       "Object {\"n\": Number(1)}} })"},
      {Estop{{UserId::lab(), std::nullopt}}, "Estop(EstopMessage { user_id: Lab, device_id: None })"},
      {HandleInterfaceData{{InterfaceMessage(kit::Case<"Virtual">{})}}, "HandleInterfaceData([Virtual])"},
      {SendInterfaceData{InterfaceMessage(kit::Case<"Virtual">{})}, "SendInterfaceData(Virtual)"},
      {TxWebSocket{{UserId::user(1), "[\"a\",\"b\"]"}},
       "TxWebSocket(TxWebSocketMessage { user_id: User(1), payload: \"[\\\"a\\\",\\\"b\\\"]\" })"},
      {InterfaceError{InterfaceId(kit::Case<"Serial", std::size_t>{0})}, "InterfaceError(Serial(0))"},
      {InterfaceError{InterfaceId(kit::Case<"Can", std::size_t>{12})}, "InterfaceError(Can(12))"},
      {MissingDevice{255}, "MissingDevice(255)"},
      {ResetLabDevices{}, "ResetLabDevices"},
      {Restart{}, "Restart"},
      {Shutdown{}, "Shutdown"},
      {StopAllWorkers{}, "StopAllWorkers"},
      {StopCommWorker{3}, "StopCommWorker(3)"},
  };
  for (const auto& c : cases) EXPECT_EQ(kit::debug(c.event), c.debug);
}

TEST(KtEventsGlobalEvent, RecordedValuesAreWrittenWithDecimalKeys) {
  RecordedValues data{{3, kit::Value(1)}, {12, kit::Value("x")}};
  EXPECT_EQ(kit::to_value(data).dump(), R"({"12":"x","3":1})");
}

TEST(KtEventsGlobalChannels, CloneSubscribesAtTheCurrentEndOfTheStream) {
  GlobalChannels bus(kBusCapacity);
  GlobalChannels before = bus;
  ASSERT_TRUE(bus.send(Restart{}));
  GlobalChannels after = bus;
  ASSERT_TRUE(bus.send(Shutdown{}));

  auto first = before.rx.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE((*first)->is<Restart>());

  auto only = after.rx.try_recv();
  ASSERT_TRUE(only.has_value());
  EXPECT_TRUE((*only)->is<Shutdown>()) << "a clone must not see earlier events";
  EXPECT_TRUE(after.rx.try_recv().error().is<broadcast::Empty>());
}

TEST(KtEventsGlobalChannels, ShutdownReachesEveryLiveReceiverAsOneSharedEvent) {
  GlobalChannels bus(kBusCapacity);
  std::vector<GlobalChannels> holders(3, bus);
  auto sent = bus.send(Shutdown{});
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, 4u);

  auto own = bus.rx.try_recv();
  ASSERT_TRUE(own.has_value());
  for (auto& h : holders) {
    auto got = h.rx.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE((*got)->is<Shutdown>());
    EXPECT_EQ(got->get(), own->get()) << "every receiver shares the one immutable event";
  }
}

TEST(KtEventsGlobalChannels, SendWithoutReceiverIsABusSendError) {
  GlobalChannels bus(kBusCapacity);
  { auto gone = std::move(bus.rx); }

  auto sent = bus.send(MissingDevice{9});
  ASSERT_FALSE(sent.has_value());
  ASSERT_NE(sent.error().value, nullptr);
  EXPECT_EQ(kit::debug(*sent.error().value), "MissingDevice(9)") << "the event comes back";

  error::Error e = std::move(sent.error());
  EXPECT_EQ(e.to_string(), "channel closed");
  EXPECT_EQ(kit::debug(e), "BusSend(SendError { .. })");
}

TEST(KtEventsError, DisplayAndDebugTexts) {
  struct Case {
    error::Error error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {kit::Case<"InvalidAction", std::string>{"get_setu"}, "Invalid Action",
       "InvalidAction(\"get_setu\")"},
      {kit::Case<"InvalidMessage", std::string>{"x"}, "Invalid Message", "InvalidMessage(\"x\")"},
      {kit::Case<"InvalidResponse", std::string>{""}, "Invalid Response", "InvalidResponse(\"\")"},
      {kit::Case<"InvalidWebSocketPayload">{}, "Invalid WebSocket Payload",
       "InvalidWebSocketPayload"},
      {kit::Error("missing field `request`"), "missing field `request`",
       "Json(Error(\"missing field `request`\"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(kit::debug(c.error), c.debug);
  }
}

}  // namespace
}  // namespace kt_events::events
