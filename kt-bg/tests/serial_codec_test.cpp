// The serial line's framing, its send queues and the bus state, as plain values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/system/settings.hpp"
#include "kt_bg/comm/serial/codec.hpp"
#include "kt_bg/comm/serial/queue.hpp"
#include "kt_bg/comm/serial/state.hpp"
#include "kt_protocol/command/codes.hpp"
#include "kt_protocol/protocol/v1.hpp"

namespace kt_bg::comm::serial {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using codec::ProtocolV1Codec;
using codec::SerialMessage;

// Drives the codec, the two send queues and the bus state without opening a port or reading a
// clock: the time is an argument, counted from this base, so limits can be hit to the millisecond.
// Incoming bytes are cut into frames and log lines by the codec. Outgoing frames go through
// DeviceState, which writes a message id into the header, queues them and later hands them out for
// boards it knows. The base lies an hour after the clock's zero point.
const Instant kT0 = Instant{} + 1h;

// The expected bytes include the terminator, because decode hands it on with the unit.
SerialMessage data(Bytes b) { return kit::Case<"Data", Bytes>{std::move(b)}; }
SerialMessage log_line(Bytes b) { return kit::Case<"Log", Bytes>{std::move(b)}; }

// Wraps a three-byte payload for the given board and command. `tag` is the byte that lets a test
// tell two frames with the same board and command apart.
kt_protocol::Data frame(std::uint8_t device_id, std::uint16_t command, std::uint8_t tag = 0x33) {
  kt_protocol::Data payload;
  (void)payload.push(0x02);
  (void)payload.push(tag);
  (void)payload.push(0x00);
  return *std::move(payload).to_v1_protocol(device_id, command);
}

TEST(SerialCodec, DecodeCutsUnitsAtTheTerminator) {
  struct Case {
    const char* name;
    Bytes buffer;
    std::vector<SerialMessage> messages;
    Bytes left;
  };
  // A unit ends at 00 0D 0A and starts at its first 0x01 (frame) or '[' (log line), whichever
  // comes first. For 7F 7F 01 05 00 0D 0A the two 7F are dropped and the five bytes from 01 on
  // come out. A unit with neither start byte is dropped whole, and bytes after the last terminator
  // stay for the next read.
  const Case cases[] = {
      {"one frame", {0x01, 0x05, 0x00, 0x0D, 0x0A}, {data({0x01, 0x05, 0x00, 0x0D, 0x0A})}, {}},
      {"leading noise dropped", {0x7F, 0x7F, 0x01, 0x05, 0x00, 0x0D, 0x0A}, {data({0x01, 0x05, 0x00, 0x0D, 0x0A})}, {}},
      {"unit without start byte dropped", {0x41, 0x42, 0x00, 0x0D, 0x0A}, {}, {}},
      {"two units in order",
       {0x01, 0x05, 0x00, 0x0D, 0x0A, 0x5B, 0x41, 0x00, 0x0D, 0x0A},
       {data({0x01, 0x05, 0x00, 0x0D, 0x0A}), log_line({0x5B, 0x41, 0x00, 0x0D, 0x0A})},
       {}},
      {"partial unit waits", {0x01, 0x05, 0x00}, {}, {0x01, 0x05, 0x00}},
      {"terminator begun waits", {0x01, 0x05, 0x00, 0x0D}, {}, {0x01, 0x05, 0x00, 0x0D}},
      {"rest after a unit kept", {0x01, 0x00, 0x0D, 0x0A, 0x01, 0x07}, {data({0x01, 0x00, 0x0D, 0x0A})}, {0x01, 0x07}},
      {"fewer than 3 bytes untouched", {0x00, 0x0D}, {}, {0x00, 0x0D}},
      {"'[' before 0x01 is a log line", {0x20, 0x5B, 0x01, 0x00, 0x0D, 0x0A}, {log_line({0x5B, 0x01, 0x00, 0x0D, 0x0A})}, {}},
      {"0x01 before '[' is a frame", {0x01, 0x5B, 0x00, 0x0D, 0x0A}, {data({0x01, 0x5B, 0x00, 0x0D, 0x0A})}, {}},
      {"00 0A alone ends nothing", {0x01, 0x00, 0x0A, 0x02}, {}, {0x01, 0x00, 0x0A, 0x02}},
  };
  for (const auto& c : cases) {
    // decode takes the bytes it has used out of the buffer it is given, so each case works on a
    // copy.
    auto buffer = c.buffer;
    auto batch = ProtocolV1Codec::decode(buffer, kT0);
    // Without a message decode returns nothing rather than an empty batch, whether it dropped a
    // unit or is still waiting for one. Only the buffer tells the two apart: empty after a dropped
    // unit, unchanged while a unit is incomplete.
    if (c.messages.empty()) {
      EXPECT_FALSE(batch) << c.name;
    } else {
      ASSERT_TRUE(batch) << c.name;
      EXPECT_EQ(batch->messages, c.messages) << c.name;
      EXPECT_EQ(batch->received, kT0) << c.name;
    }
    EXPECT_EQ(buffer, c.left) << c.name;
  }
}

// The time on a batch is that of the call that completed the unit, not of the one that saw its
// first bytes.
TEST(SerialCodec, UnitCompletedByALaterReadIsDecodedThen) {
  Bytes buffer{0x01, 0x05, 0x00, 0x0D};
  EXPECT_FALSE(ProtocolV1Codec::decode(buffer, kT0));
  buffer.push_back(0x0A);
  auto batch = ProtocolV1Codec::decode(buffer, kT0 + 1ms);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->messages, std::vector{data({0x01, 0x05, 0x00, 0x0D, 0x0A})});
  EXPECT_EQ(batch->received, kT0 + 1ms);
}

// Only 0x0A is added, so a unit meant to end in 00 0D 0A has to bring its 00 0D along.
TEST(SerialCodec, EncodeAppendsOneLineFeedAndNothingElse) {
  const auto f = frame(3, 6);
  Bytes out;
  ProtocolV1Codec::encode(f.as_slice(), out);
  Bytes expected(f.begin(), f.end());
  expected.push_back(0x0A);
  EXPECT_EQ(out, expected);
}

// An entry's own limit replaces the queue's 1 s, and an age equal to the limit already counts as
// stale: 1500 ms passes under a limit of 2 s, while 2 s does not.
TEST(SerialQueue, FifoFreshnessAtTheFront) {
  struct Case {
    const char* name;
    std::optional<Duration> good_for;
    Duration age;
    bool handed_out;
  };
  const Case cases[] = {
      {"999 ms old, 1 s freshness", std::nullopt, 999ms, true},
      {"exactly 1 s old is stale", std::nullopt, 1s, false},
      {"older is stale", std::nullopt, 5s, false},
      {"own limit longer than the queue's", 2s, 1500ms, true},
      {"own limit reached", 2s, 2s, false},
  };
  for (const auto& c : cases) {
    queue::FifoQueue q(1s);
    q.push_back({queue::QueueData{1, 6, 1, frame(1, 6)}, kT0, c.good_for});
    // Pushed at the very moment of the pop, so this second entry is fresh in every case. When the
    // first one is stale, pop_front drops it and returns nothing instead of going on to this one.
    q.push_back({queue::QueueData{2, 6, 2, frame(2, 6)}, kT0 + c.age, std::nullopt});
    auto got = q.pop_front(kT0 + c.age);
    EXPECT_EQ(got.has_value(), c.handed_out) << c.name;
    EXPECT_EQ(q.size(), 1u) << c.name << ": exactly one entry taken";
  }
}

// A frame given to push_front overtakes those already waiting: board 2 comes out before board 1,
// although it was added later.
TEST(SerialQueue, FifoPutBackGoesFirst) {
  queue::FifoQueue q(1s);
  q.push_back({queue::QueueData{1, 6, 1, frame(1, 6)}, kT0, std::nullopt});
  q.push_front({queue::QueueData{2, 6, 2, frame(2, 6)}, kT0, std::nullopt});
  EXPECT_EQ(q.pop_front(kT0)->data.device_id, 2);
  EXPECT_EQ(q.pop_front(kT0)->data.device_id, 1);
  EXPECT_FALSE(q.pop_front(kT0));
}

// Inserting under a key that is already queued swaps the frame and keeps the place. After A and C
// for (5, 6) with B for (7, 1) between them, the queue gives C, then B. A command repeated often
// thus neither lengthens the queue nor loses its turn.
TEST(SerialQueue, UniqueQueueKeepsFirstPlaceAndLastFrame) {
  queue::UniqueQueue q;
  q.insert({5, 6}, queue::QueueData{5, 6, 0, frame(5, 6, 0xA)});
  q.insert({7, 1}, queue::QueueData{7, 1, 0, frame(7, 1, 0xB)});
  q.insert({5, 6}, queue::QueueData{5, 6, 0, frame(5, 6, 0xC)});
  EXPECT_EQ(q.size(), 2u);
  auto first = q.pop_front();
  auto second = q.pop_front();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->data, frame(5, 6, 0xC)) << "the replaced frame, in the key's first place";
  EXPECT_EQ(second->data, frame(7, 1, 0xB));
  EXPECT_FALSE(q.pop_front());
}

// ---- bus state ----------------------------------------------------------------------

common::system::SystemSettings settings() {
  auto s = common::system::SystemSettings::defaults();
  s.settings.devices.timeout_ms = 2000;
  return s;
}

// Reads the id back from the encoded header, so the tests check what would go out on the line and
// not just the field beside it. A frame that does not parse fails the test and gives 0, an id the
// sequence skips.
std::uint16_t message_id_of(const kt_protocol::Data& f) {
  auto parsed = kt_protocol::protocol::v1::parse_command(f.as_slice());
  EXPECT_TRUE(parsed);
  return parsed ? parsed->markers.message_id : 0;
}

// The settings are looked up by port name. The entry's values differ from the defaults, so a state
// that ignored it would be noticed; the second port has no entry and falls back to a shared bus
// and 5 ms.
TEST(SerialState, InitialValuesFollowTheSettings) {
  auto s = settings();
  common::system::SerialInterfaceSettings entry;
  entry.port = "/dev/ttyACM0";
  entry.shared_bus = false;
  entry.transmit_interval_ms = 9;
  s.settings.serial.ports = std::vector{entry};
  s.settings.devices.round_trip = true;
  auto a = worker::DeviceState::create(s, "/dev/ttyACM0");
  EXPECT_FALSE(a.shared_bus);
  EXPECT_EQ(a.transmit_interval, 9ms);
  EXPECT_TRUE(a.round_trip);
  EXPECT_EQ(a.round_trip_attempts, 5);
  EXPECT_EQ(a.device_timeout, 2000ms);
  auto b = worker::DeviceState::create(s, "/dev/ttyACM1");
  EXPECT_TRUE(b.shared_bus) << "unset counts as shared";
  EXPECT_EQ(b.transmit_interval, 5ms);
}

TEST(SerialState, MessageIdsRunFromOneAndSkipZero) {
  auto st = worker::DeviceState::create(settings(), "p");
  for (std::uint16_t want : {1, 2, 3}) {
    ASSERT_TRUE(st.queue_external(4, frame(4, 256), kT0));
    auto got = st.external_queue.pop_front(kT0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data.message_id, want);
    EXPECT_EQ(message_id_of(got->data.data), want) << "written into the header";
    EXPECT_EQ(got->data.command, 256);
  }
  // The field holds the next id to be given out: the first frame takes 0xFFFF itself, and the step
  // after it passes over 0 to 1.
  st.external_queue_message_id = 0xFFFF;
  ASSERT_TRUE(st.queue_external(4, frame(4, 256), kT0));
  ASSERT_TRUE(st.queue_external(4, frame(4, 256), kT0));
  EXPECT_EQ(message_id_of(st.external_queue.pop_front(kT0)->data.data), 0xFFFF);
  EXPECT_EQ(message_id_of(st.external_queue.pop_front(kT0)->data.data), 1) << "after 0xFFFF comes 1";
  // Ids whose bytes are zero go out in the flag encoding and read back.
  for (std::uint16_t id : {0x0100, 0x00FF, 0x0101}) {
    st.external_queue_message_id = id;
    ASSERT_TRUE(st.queue_external(4, frame(4, 256), kT0));
    EXPECT_EQ(message_id_of(st.external_queue.pop_front(kT0)->data.data), id) << id;
  }
}

// Ids 1 and 2 are used up by frames that reset() throws away. The next frame gets 3, so ids given
// out shortly before a reset are not reused right after it.
TEST(SerialState, ResetKeepsTheMessageIdSequence) {
  auto st = worker::DeviceState::create(settings(), "p");
  st.status[4] = worker::DeviceStatusData::uninitialized_with_time(100ms, kT0, 1, 2s);
  st.initialized = true;
  ASSERT_TRUE(st.queue_external(4, frame(4, 256), kT0));
  ASSERT_TRUE(st.queue_external(4, frame(4, 256), kT0));
  st.reset();
  EXPECT_FALSE(st.initialized);
  EXPECT_TRUE(st.status.empty());
  EXPECT_TRUE(st.external_queue.empty());
  ASSERT_TRUE(st.queue_external(4, frame(4, 256), kT0));
  EXPECT_EQ(st.external_queue.pop_front(kT0)->data.message_id, 3);
}

TEST(SerialState, FrameWithoutAFullHeaderIsNeverQueued) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The header is measured from the start byte, not from the front of the buffer: the last case
  // has eleven bytes, but only ten from 0x01 on, and that is too short. The case without a start
  // byte is longer still and is refused all the same.
  const Case cases[] = {
      {"empty", {}},
      {"no start byte", {0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D}},
      {"header cut short", {0x01, 0x04, 0x07, 0x01, 0x06}},
      {"ten bytes from the start byte", {0x09, 0x01, 0x04, 0x07, 0x01, 0x06, 0x07, 0x01, 0x01, 0x07, 0x01}},
  };
  for (const auto& c : cases) {
    auto st = worker::DeviceState::create(settings(), "p");
    EXPECT_FALSE(st.queue_external(4, *kt_protocol::Data::from_slice(c.bytes), kT0)) << c.name;
    EXPECT_TRUE(st.external_queue.empty()) << c.name;
    // A refused frame leaves the counter at its first value, so the next good one still gets id 1.
    EXPECT_EQ(st.external_queue_message_id, 1) << c.name << ": no id used";
  }
}

TEST(SerialState, DequeueFullDropsFramesOfUnknownBoards) {
  auto st = worker::DeviceState::create(settings(), "p");
  st.status[4] = worker::DeviceStatusData::uninitialized_with_time(100ms, kT0, 1, 2s);
  ASSERT_TRUE(st.queue_external(9, frame(9, 256), kT0));
  ASSERT_TRUE(st.queue_external(4, frame(4, 256), kT0));
  // A frame for a board missing from `status` is dropped, and the call returns nothing even though
  // a frame for board 4 waits behind it. It takes another call to get that one, which then also
  // becomes the pending frame.
  EXPECT_FALSE(st.dequeue_external_full(kT0)) << "device 9 is unknown";
  EXPECT_FALSE(st.external_pending);
  auto got = st.dequeue_external_full(kT0 + 10ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->device_id, 4);
  ASSERT_TRUE(st.external_pending);
  EXPECT_EQ(st.external_pending->attempts, 0);
  EXPECT_EQ(st.external_pending->last_dequeued, kT0 + 10ms);
  ASSERT_TRUE(st.queue_external(4, frame(4, 256), kT0));
  // With the pending frame cleared and board 4 known, the empty result below is down to age: the
  // frame was queued at kT0 and is exactly 1 s old.
  st.external_pending.reset();
  EXPECT_FALSE(st.dequeue_external_full(kT0 + 1s)) << "stale";
}

TEST(SerialState, StatusCandidates) {
  struct Case {
    const char* name;
    Duration since_status;
    std::optional<Duration> request_age;
    std::optional<Duration> lateness;
  };
  // The result is how far the board is past its 100 ms interval: 180 ms since the last status
  // gives 80 ms, and exactly 100 ms gives 0, which is due and not the same as no value. A request
  // less than 50 ms old holds the next one back; from 50 ms on it no longer does.
  const Case cases[] = {
      {"interval not passed", 90ms, std::nullopt, std::nullopt},
      {"interval just passed", 100ms, std::nullopt, 0ms},
      {"late", 180ms, std::nullopt, 80ms},
      {"request 30 ms old blocks", 180ms, 30ms, std::nullopt},
      {"request 60 ms old does not", 180ms, 60ms, 80ms},
      {"request exactly 50 ms old does not", 180ms, 50ms, 80ms},
  };
  for (const auto& c : cases) {
    const auto now = kT0 + 10s;
    auto board = worker::DeviceStatusData::uninitialized_with_time(100ms, now - c.since_status, 1, 2s);
    if (c.request_age) board.pending[6] = now - *c.request_age;
    EXPECT_EQ(worker::DeviceState::get_status_to_send(board, now), c.lateness) << c.name;
  }
}

// Here the limit itself still passes, unlike in the send queue, where an entry exactly as old as
// its limit is stale.
TEST(SerialState, MissingAfterTheTimeout) {
  auto board = worker::DeviceStatusData::uninitialized_with_time(100ms, kT0, 1, 2s);
  EXPECT_FALSE(board.is_missing(kT0 + 2s)) << "exactly the timeout";
  EXPECT_TRUE(board.is_missing(kT0 + 2s + 1ms));
}

// Marking an unknown board must not create an entry for it, which is why the number of boards is
// checked after board 9.
TEST(SerialState, MarkingBoards) {
  auto st = worker::DeviceState::create(settings(), "p");
  st.status[4] = worker::DeviceStatusData::uninitialized_with_time(100ms, kT0, 1, 2s);
  st.status[4].pending[6] = kT0;
  st.mark_initialized(4, kT0 + 1s);
  st.mark_initialized(9, kT0 + 1s);  // unknown: nothing
  EXPECT_EQ(st.status[4].state, worker::DeviceNodeState::Operating);
  EXPECT_EQ(st.status[4].last_data, kT0 + 1s);
  EXPECT_EQ(st.status.size(), 1u);
  // Moves both times forward and forgets the open requests, so a board is neither missing nor due
  // for a status right afterwards, and an old request no longer holds back a new one.
  st.mark_all_fresh(kT0 + 2s);
  EXPECT_EQ(st.status[4].last_status, kT0 + 2s);
  EXPECT_EQ(st.status[4].last_data, kT0 + 2s);
  EXPECT_TRUE(st.status[4].pending.empty());
}

TEST(SerialState, RoundTripRingKeepsTheLastHundred) {
  worker::Stats stats;
  // Of the values 0 to 149 the oldest fifty fall out, which leaves 50 to 149 with 50 ms at the
  // front.
  for (int i = 0; i < 150; ++i) stats.add_round_trip(std::chrono::milliseconds(i));
  EXPECT_EQ(stats.round_trip_durations.size(), 100u);
  EXPECT_EQ(stats.round_trip_durations.front(), 50ms);
  // Set to the largest value directly; a plain unsigned increment would wrap to 0 here.
  stats.errors = UINT64_MAX;
  stats.add_error();
  EXPECT_EQ(stats.errors, UINT64_MAX) << "saturates";
}

}  // namespace
}  // namespace kt_bg::comm::serial
