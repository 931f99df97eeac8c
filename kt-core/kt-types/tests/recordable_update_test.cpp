/*
 * Drives update_recordable_from_stream with hand-built streams and checks its two visible results:
 * the event arriving on a broadcast channel and the lines logged under one target. The device
 * passed in supplies the user and device ids that the event has to carry. A LogCapture has to
 * exist before the call, since it sees nothing logged earlier.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/log.hpp"
#include "kit/serde.hpp"
#include "kt_events/events.hpp"
#include "kt_types/recordable_update.hpp"

namespace {

using common::device::DeviceBase;
using common::user::UserId;
using kt_events::events::DeviceRecordableUpdated;
using kt_events::events::GlobalChannels;
using kt_events::events::GlobalEvent;
using namespace kt_types::recordable;

// The type stays "balance" even where a test pairs the device with a pump or temperature stream.
DeviceBase device(std::uint8_t id, UserId owner) {
  DeviceBase base = DeviceBase::from_type("balance");
  base.device_id = id;
  base.user_id = owner;
  return base;
}

// Collects the log lines of the recordable target while alive.
class LogCapture {
 public:
  // The callback holds `this`, so the destructor has to unhook it before `lines` goes away.
  LogCapture() {
    kit::log::set_capture([this](const kit::log::Record& r) {
      if (r.target == "kt_types::recordable") lines.emplace_back(r.message);
    });
  }
  ~LogCapture() { kit::log::set_capture({}); }
  std::vector<std::string> lines;
};

TEST(UpdateRecordableFromStream, AnUpdateWithPointsSendsExactlyOneEvent) {
  GlobalChannels bus(16);
  LogCapture log;
  balance::Stream s(2);
  // Slot 0 stays without a point, so the payload has "g1" and no "g0".
  s[1].grams = Point<float>{1765000000123, 12.5f};
  update_recordable_from_stream(RecordableStream(s), device(4, UserId::user(3)), bus.tx);

  auto event = bus.rx.try_recv();
  ASSERT_TRUE(event.has_value());
  const auto* updated = (*event)->get_if<DeviceRecordableUpdated>();
  ASSERT_NE(updated, nullptr) << kit::debug(**event);
  EXPECT_EQ(updated->value.user_id, UserId::user(3));
  EXPECT_EQ(updated->value.device_id, 4);
  ASSERT_EQ(updated->value.data.size(), 1u);
  ASSERT_EQ(updated->value.data.count(4), 1u);  // keyed by the device's own id
  EXPECT_EQ(updated->value.data.at(4).dump(), R"({"g1":[1765000000123,12.5]})");

  EXPECT_FALSE(bus.rx.try_recv().has_value()) << "exactly one event";
  EXPECT_TRUE(log.lines.empty());
}

TEST(UpdateRecordableFromStream, NoPointsNoEvent) {
  GlobalChannels bus(16);
  LogCapture log;
  // Three ways to have no points: three channels that are all unset, no stream at all, and a
  // stream with zero channels.
  update_recordable_from_stream(RecordableStream(balance::Stream(3)), device(1, UserId::lab()), bus.tx);
  update_recordable_from_stream(RecordableStream(), device(1, UserId::lab()), bus.tx);
  update_recordable_from_stream(RecordableStream(temperature::Stream{}), device(1, UserId::lab()), bus.tx);
  EXPECT_FALSE(bus.rx.try_recv().has_value());
  EXPECT_TRUE(log.lines.empty());
}

TEST(UpdateRecordableFromStream, NoReceiverIsLoggedOncePerUpdate) {
  // The receiver is moved into an inner scope and destroyed at its closing brace, so the send
  // below finds nobody listening.
  auto [tx, rx] = kt_events::broadcast::channel<GlobalEvent>(4);
  { auto gone = std::move(rx); }
  LogCapture log;
  pump::peristaltic::Stream s(1);
  s[0].status = Point<std::uint8_t>{5, 1};
  update_recordable_from_stream(RecordableStream(s), device(2, UserId::lab()), tx);
  ASSERT_EQ(log.lines.size(), 1u);
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test;
  // the error text after the prefix is left open.
  EXPECT_EQ(log.lines[0].rfind("Error sending GlobalEvent::DeviceRecordableUpdated event: ", 0), 0u) << log.lines[0];
}

}  // namespace
