/*
 * Fixes the debug texts, JSON forms and alternative order of the event types, then how a bus
 * handle behaves when it is copied or loses its receiver. The text tests are tables whose rows are
 * rendered and compared with literals, so a renamed or reordered field shows up here.
 * RecordedValues is instead held against a std::map given the same input. The bus tests go through
 * GlobalChannels, each copy of which has its own receiver, and poll on one thread, so nothing
 * waits.
 */
#include "kt_events/events.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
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
  // The fields defaults, virtual_device_id and json are left unset on purpose: the expected text
  // shows their initial state, record: false and None.
  AddDeviceMessage add;
  add.user_id = UserId::user(4);
  add.device_id = 2;
  add.mapping = common::device::kinds::DeviceMapping{common::device::kinds::Type::Balance, 1, 0};
  add.name = "scale";
  add.interface = common::interface::Interface::Serial;
  // Each of the 20 alternatives has at least one row. Together they fix the rules of the text: an
  // empty optional is None and a filled one Some(...), quotes inside strings are escaped, and an
  // alternative without payload prints just its name.
  const Case cases[] = {
      {AddCommWorker{7}, "AddCommWorker(7)"},
      {AddDevice{add},
       "AddDevice(AddDeviceMessage { user_id: User(4), device_id: Some(2), mapping: DeviceMapping(Balance, "
       "1, 0), name: Some(\"scale\"), interface: Serial, defaults: CreationDefault { record: false }, "
       "virtual_device_id: None, json: None })"},
      {ClearDeviceRecordables{{UserId::user(2), {std::vector<std::uint8_t>{1, 4}, std::nullopt}}},
       "ClearDeviceRecordables(ClearDeviceRecordableMessage { user_id: User(2), message: "
       "ClearDeviceRecordablesMessage { ids: Some([1, 4]), all: None } })"},
      {RxTcpSocket{{{"127.0.0.1", 40312}, UserId::user(5), "[1,{}]"}},
       "RxTcpSocket(RxTcpSocketMessage { client_address: 127.0.0.1:40312, user_id: User(5), data: "
       "\"[1,{}]\" })"},
      {TxTcpSocket{{SocketAddr{"::1", 59000}, UserId::lab(), response::Response::GetDeviceLive, "x"}},
       "TxTcpSocket(TxTcpSocketMessage { client_address: Some([::1]:59000), user_id: Lab, response: "
       "Some(GetDeviceLive), payload: \"x\" })"},
      {TxTcpSocket{{std::nullopt, UserId::user(1), std::nullopt, ""}},
       "TxTcpSocket(TxTcpSocketMessage { client_address: None, user_id: User(1), response: None, payload: "
       "\"\" })"},
      {UserRecordableUpdated{{UserId::user(3), {kt_param::Param{"ph", "float", kit::Value(7.5), 12}}}},
       "UserRecordableUpdated(UserRecordableUpdatedMessage { user_id: User(3), data: [Param { name: \"ph\", "
       "dtype: \"float\", value: Number(7.5), timestamp: Some(12) }] })"},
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

TEST(KtEventsGlobalEvent, AlternativesAreInAlphabeticalOrder) {
  const char* names[] = {"AddCommWorker", "AddDevice", "ClearDeviceRecordables", "ClearUserRecordables",
                         "DeleteDevice", "DeviceRecordableUpdated", "Estop", "HandleInterfaceData",
                         "InterfaceError", "MissingDevice", "ResetLabDevices", "Restart", "RxTcpSocket",
                         "SendInterfaceData", "Shutdown", "StopAllWorkers", "StopCommWorker", "TxTcpSocket",
                         "TxWebSocket", "UserRecordableUpdated"};
  // Guards the loop below, which indexes names by alternative. Adding an event stops the build
  // here until the list and the counts of 20 are updated.
  static_assert(std::variant_size_v<GlobalEvent::variant_type> == 20);
  // Expands the index pack into one static name per alternative, in declaration order, without
  // building an event.
  const auto declared = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, 20>{std::variant_alternative_t<I, GlobalEvent::variant_type>::name...};
  }(std::make_index_sequence<20>{});
  for (std::size_t i = 0; i < declared.size(); ++i) EXPECT_EQ(declared[i], names[i]) << "alternative " << i;
}

TEST(KtEventsSocketAddr, TextFormJoinsAddressAndPortWithIpv6InBrackets) {
  struct Case {
    SocketAddr addr;
    const char* text;
  };
  // Brackets keep the colons of an IPv6 address apart from the one before the port; a zone such as
  // %eth0 stays inside them. Port 0 is written out like any other.
  const Case cases[] = {
      {{"127.0.0.1", 59000}, "127.0.0.1:59000"},
      {{"::1", 40312}, "[::1]:40312"},
      {{"fe80::1%eth0", 1}, "[fe80::1%eth0]:1"},
      {{"10.0.0.2", 0}, "10.0.0.2:0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.addr.to_string(), c.text);
    // The JSON form is the same text as one quoted string, not an object with two fields.
    EXPECT_EQ(kit::to_value(c.addr).dump(), std::string("\"") + c.text + "\"") << c.text;
  }
  // The addresses differ in port alone, so this fails if the port is left out of the hash.
  EXPECT_NE(std::hash<SocketAddr>{}({"127.0.0.1", 1}), std::hash<SocketAddr>{}({"127.0.0.1", 2}));
}

TEST(KtEventsGlobalEvent, RecordedValuesAreWrittenWithDecimalKeys) {
  RecordedValues data{{3, kit::Value(1)}, {12, kit::Value("x")}};
  // Here 12 stands before 3 because the keys are in text order; kit::debug in the next test prints
  // them in numeric order.
  EXPECT_EQ(kit::to_value(data).dump(), R"({"12":"x","3":1})");
}

// RecordedValues reads, writes and prints as the std::map of the same entries does.
TEST(KtEventsGlobalEvent, RecordedValuesReadWriteAndPrintAsAMap) {
  using Map = std::map<std::uint8_t, RecordedEntry>;
  // No row says whether it parses; the map decides. They cover an empty object, a repeated key, a
  // key that is not a number, 256, which is one more than a uint8_t holds, and an array in place
  // of an object.
  const char* texts[] = {
      R"({})",
      R"({"3":{"md0":[10,1.5]}})",
      R"({"12":"x","3":1,"200":[1,2]})",
      R"({"3":1,"3":2})",
      R"({"x":1})",
      R"({"256":1})",
      R"([1])",
  };
  for (const char* text : texts) {
    auto flat = kit::from_json<RecordedValues>(text);
    auto map = kit::from_json<Map>(text);
    // Fatal, because the code below reads the value or the error of both results on the strength
    // of this one match.
    ASSERT_EQ(flat.has_value(), map.has_value()) << text;
    if (!map) {
      // A rejected text must give the same error as the map does, so callers cannot tell the two
      // types apart by their messages.
      EXPECT_EQ(kit::debug(flat.error()), kit::debug(map.error())) << text;
      continue;
    }
    EXPECT_EQ(kit::to_value(*flat).dump(), kit::to_value(*map).dump()) << text;
    EXPECT_EQ(kit::debug(*flat), kit::debug(*map)) << text;
    // With equal sizes, finding each of the map's entries below also shows that flat has none of
    // its own.
    ASSERT_EQ(flat->size(), map->size()) << text;
    // int{id} is for the message: a uint8_t would be streamed as a character.
    for (const auto& [id, entry] : *map) EXPECT_EQ(flat->at(id), entry) << text << " at " << int{id};
  }

  // Built in any order, with a repeated id: kept in id order, the first entry of an id.
  const RecordedValues flat{{12, kit::Value("x")}, {3, kit::Value(1)}, {200, kit::Value(true)}, {3, kit::Value(2)}};
  // std::map keeps the first entry when an initializer list repeats a key, so 3 maps to 1 and the
  // later 2 is dropped.
  const Map map{{12, kit::Value("x")}, {3, kit::Value(1)}, {200, kit::Value(true)}, {3, kit::Value(2)}};
  EXPECT_EQ(kit::to_value(flat).dump_ordered(), kit::to_value(map).dump_ordered());
  EXPECT_EQ(kit::debug(flat), kit::debug(map));
  // A literal as well, since the two types could agree with each other and both be wrong.
  EXPECT_EQ(kit::debug(flat), R"({3: Number(1), 12: String("x"), 200: Bool(true)})");
  EXPECT_FALSE(flat.contains(4));
  EXPECT_EQ(flat.count(200), 1u);
  // Looking up an absent id throws as std::map::at does, rather than adding an entry or returning
  // a default.
  EXPECT_THROW((void)flat.at(4), std::out_of_range);

  // A second id moves the entries to a list; a repeated one replaces its entry.
  RecordedValues grown;
  // Unlike the initializer list above, insert_or_assign lets the later value win: 9 goes from 1 to
  // 2 and there is still one entry.
  grown.insert_or_assign(9, kit::Value(1));
  grown.insert_or_assign(9, kit::Value(2));
  EXPECT_EQ(kit::debug(grown), "{9: Number(2)}");
  // The new id is smaller than the one present, so it must be placed in front for the order to
  // hold.
  grown.insert_or_assign(4, kit::Value(3));
  // Replaces an entry once there are two, the other case next to the single-entry replacement
  // above.
  grown.insert_or_assign(9, kit::Value(5));
  EXPECT_EQ(kit::debug(grown), "{4: Number(3), 9: Number(5)}");
  EXPECT_NE(grown, flat);
  // Equality looks at the entries alone: a container grown by single inserts equals one built from
  // a list.
  EXPECT_EQ(grown, (RecordedValues{{4, kit::Value(3)}, {9, kit::Value(5)}}));
}

// A recorded update is a small event; the frame of SendInterfaceData lives in a block
// of its own, is copied with the event and still counts toward the bus's byte budget.
TEST(KtEventsGlobalEvent, AFrameToSendIsHeldApartFromTheEvent) {
  EXPECT_LT(sizeof(GlobalEvent), 1024u) << "small enough for the allocator's per-thread cache";
  const GlobalEvent send = SendInterfaceData{InterfaceMessage(kit::Case<"Virtual">{})};
  const GlobalEvent copy = send;  // NOLINT: the copy is what is tested
  // Equality compares the frame's contents; the next check shows that the two frames are at
  // different addresses.
  EXPECT_EQ(copy, send);
  // Dereferencing and taking the address gives the location of the frame itself, not of the member
  // that holds it.
  EXPECT_NE(&*copy.get_if<SendInterfaceData>()->value, &*send.get_if<SendInterfaceData>()->value)
      << "a copy owns its own frame";
  EXPECT_NE(copy, GlobalEvent(SendInterfaceData{InterfaceMessage::tick()}));
  // A lower bound, as the weight must cover the event and at least the separately held frame.
  // Counting sizeof(GlobalEvent) alone would let queued frames escape the byte budget.
  EXPECT_GE(broadcast::Weight<GlobalEvent>::of(send), sizeof(GlobalEvent) + sizeof(InterfaceMessage));
  // Restart holds nothing outside the event, so its weight is exactly the size of the event.
  EXPECT_EQ(broadcast::Weight<GlobalEvent>::of(GlobalEvent(Restart{})), sizeof(GlobalEvent));
}

TEST(KtEventsGlobalChannels, CloneSubscribesAtTheCurrentEndOfTheStream) {
  GlobalChannels bus(kBusCapacity);
  // Copied before the first send, so it is owed both events; the copy taken between the sends is
  // owed just the second.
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
  // Shows that Shutdown was the single event waiting, so Restart does not turn up late either.
  EXPECT_TRUE(after.rx.try_recv().error().is<broadcast::Empty>());
}

TEST(KtEventsGlobalChannels, ShutdownReachesEveryLiveReceiverAsOneSharedEvent) {
  GlobalChannels bus(kBusCapacity);
  // Makes three copies of the bus, each with a receiver. With the receiver of bus itself that
  // makes the 4 which send returns.
  std::vector<GlobalChannels> holders(3, bus);
  auto sent = bus.send(Shutdown{});
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, 4u);

  // The sender's own handle receives its event too. The result is kept for the loop, which
  // compares addresses with it.
  auto own = bus.rx.try_recv();
  ASSERT_TRUE(own.has_value());
  for (auto& h : holders) {
    auto got = h.rx.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE((*got)->is<Shutdown>());
    // Compares pointers, not contents: a broadcast must not copy the event for each receiver.
    EXPECT_EQ(got->get(), own->get()) << "every receiver shares the one immutable event";
  }
}

TEST(KtEventsGlobalChannels, SendWithoutReceiverIsABusSendError) {
  // The block below destroys the bus's one receiver while its sender stays usable, so the send
  // finds nobody to deliver to.
  GlobalChannels bus(kBusCapacity);
  { auto gone = std::move(bus.rx); }

  auto sent = bus.send(MissingDevice{9});
  ASSERT_FALSE(sent.has_value());
  ASSERT_NE(sent.error().value, nullptr);
  // Must be read before the error is moved from below, since the event travels with it.
  EXPECT_EQ(kit::debug(*sent.error().value), "MissingDevice(9)") << "the event comes back";

  // A failed send converts straight into the common error type. The display text passes through
  // unchanged, while the debug text gains the BusSend wrapper.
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
       "Json(Error(\"missing field `request`\", line: 0, column: 0))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(kit::debug(c.error), c.debug);
  }
}

}  // namespace
}  // namespace kt_events::events
