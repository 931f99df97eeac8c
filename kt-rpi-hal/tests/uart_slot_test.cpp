/*
 * Drives one UART slot pass by pass against a fake line, with the time given by hand. Messages
 * enter through the group queue or the low priority queue, leave as bytes recorded in the line's
 * tx, and return through the inbox once the reply is complete, has timed out in part, or arrived
 * unasked. A pass either sends a message or deals with a reply, so the number and order of passes
 * matter in these tests. The last test covers the clock that supplies such times, for a system
 * time before the epoch.
 */
#include "rpi_hal/periphs/uart.hpp"

#include <gtest/gtest.h>

#include "rpi_hal/pal/fake_ports.hpp"

namespace rpi_hal::periphs::uart {
namespace {

using interface::device::uart::Bytes;

// Members are initialized in the order declared, and that order is needed: the opener must exist
// before the port is opened, and the port must be open before its fake line is looked up by the
// same path.
struct Slot {
  pal::FakePortOpener ports;
  std::unique_ptr<pal::UartPort> port = *ports.open_uart("/dev/ttyAMA1", pal::UartLine{});
  pal::FakeUart& line = *ports.uart("/dev/ttyAMA1");
  Periph periph{UartIndex::Two};
  std::deque<UartTransmitMessage> inbox;

  // A failed ASSERT leaves this helper but not the test that called it. A test that expects the
  // pass to fail calls periph.pass itself.
  void pass(std::uint64_t now) { ASSERT_TRUE(periph.pass(*port, now, inbox).has_value()); }
};

Messages one(UartTransmitMessage m) {
  Messages out;
  out.push_back(std::move(m));
  return out;
}

// The tag is the single byte sent, so the order of sending can be read from tx. The reply is
// complete at `size` bytes, and the wait for it lasts 50 ticks.
UartTransmitMessage request(std::uint8_t tag, std::size_t size = 9) {
  return UartTransmitMessage::request(Bytes{tag}, size, 50);
}

TEST(UartSlot, ReplyInPiecesIsGatheredToItsSize) {
  Slot s;
  s.periph.enqueue_group(one(request(1, 8)));
  s.pass(0);
  EXPECT_EQ(s.line.tx, Bytes{1});
  EXPECT_EQ(s.periph.state(), UartTxState::WaitingForResponse);
  s.line.feed(std::array<std::uint8_t, 5>{1, 2, 3, 4, 5});
  s.pass(1);
  EXPECT_TRUE(s.inbox.empty()) << "five of eight bytes are kept, not handed over";
  s.line.feed(std::array<std::uint8_t, 3>{6, 7, 8});
  s.pass(2);
  ASSERT_EQ(s.inbox.size(), 1u);
  EXPECT_EQ(s.inbox[0].transmitted_bytes()[0], 1);
  EXPECT_EQ(Bytes(s.inbox[0].received_bytes().begin(), s.inbox[0].received_bytes().end()),
            (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  // The time is that of the pass that completed the reply, not of the pass at 1 that took the
  // first five bytes.
  EXPECT_EQ(s.inbox[0].received_ticks, 2u);
  EXPECT_EQ(s.periph.state(), UartTxState::Idle);
}

TEST(UartSlot, TimeoutHandsOverAPartialReplyAndDropsASilentOne) {
  Slot s;
  s.periph.enqueue_group(one(request(1)));
  s.pass(100);
  s.line.feed(std::array<std::uint8_t, 2>{9, 9});
  // Sent at 100 with a timeout of 50, so 150 is still within the wait and 151 is the first tick
  // past it.
  s.pass(150);
  EXPECT_TRUE(s.inbox.empty()) << "at sent + timeout it still waits";
  s.pass(151);
  ASSERT_EQ(s.inbox.size(), 1u);
  EXPECT_EQ(s.inbox[0].received_bytes().size(), 2u);

  s.inbox.clear();
  s.periph.enqueue_group(one(request(2)));
  s.pass(200);
  s.pass(251);
  EXPECT_TRUE(s.inbox.empty()) << "nothing came: the request is dropped";
  EXPECT_EQ(s.periph.state(), UartTxState::Idle);
}

TEST(UartSlot, GroupsBeforePollsAndUnsolicitedBytes) {
  Slot s;
  s.periph.enqueue_low_priority(one(request(10)), 10);
  s.pass(0);  // the poll goes out
  // The two messages form one group, so the poll queued next has to wait for both of them, 21
  // included.
  s.periph.enqueue_group([] {
    Messages g;
    g.push_back(request(20));
    g.push_back(UartTransmitMessage::fire_and_forget(Bytes{21}));
    return g;
  }());
  s.periph.enqueue_low_priority(one(request(11)), 10);
  // Nine bytes is the default reply size of request(), so this completes the poll in a single
  // pass.
  s.line.feed(std::array<std::uint8_t, 9>{});
  s.pass(1);  // the poll's reply completes
  s.pass(2);  // the group starts before the next poll
  s.line.feed(std::array<std::uint8_t, 9>{});
  s.pass(3);
  s.pass(4);  // the fire-and-forget command, no reply awaited
  s.pass(5);  // now the poll
  EXPECT_EQ(s.line.tx, (Bytes{10, 20, 21, 11}));
  // Bytes arriving while idle reach the driver as they are.
  Slot t;
  t.line.feed("1.0 g\r\n");
  t.pass(7);
  ASSERT_EQ(t.inbox.size(), 1u);
  EXPECT_TRUE(t.inbox[0].transmitted_bytes().empty());
  EXPECT_EQ(t.inbox[0].received_ticks, 7u);
}

TEST(UartSlot, QueueBoundsAndEstop) {
  Slot s;
  Messages eleven;
  // Tags 0 to 10 go into a queue bounded at 10: tag 0 is pushed out and tag 1 is the first to be
  // sent.
  for (std::uint8_t i = 0; i < 11; ++i) eleven.push_back(UartTransmitMessage::fire_and_forget(Bytes{i}));
  s.periph.enqueue_low_priority(std::move(eleven), 10);
  EXPECT_EQ(s.periph.low_priority_size(), 10u);
  s.pass(0);
  EXPECT_EQ(s.line.tx, Bytes{1}) << "the oldest was dropped";

  Slot e;
  Messages running;
  running.push_back(UartTransmitMessage::fire_and_forget(Bytes{1}));
  running.push_back(UartTransmitMessage::fire_and_forget(Bytes{2}));
  e.periph.enqueue_group(std::move(running));
  e.periph.enqueue_group(one(UartTransmitMessage::fire_and_forget(Bytes{3})));
  e.pass(0);
  // At this point 1 has been sent and 2 belongs to the same group, so 2 still goes out. The group
  // with 3 has not started and gives way to 9.
  e.periph.replace_groups(one(UartTransmitMessage::fire_and_forget(Bytes{9})));
  for (std::uint64_t t = 1; t < 5; ++t) e.pass(t);
  EXPECT_EQ(e.line.tx, (Bytes{1, 2, 9})) << "the group in progress ends, the waiting one is discarded";

  Slot f;
  f.periph.enqueue_group(one(UartTransmitMessage::fire_and_forget(Bytes{1})));
  f.ports.fail_at(2);  // the open was call 1
  EXPECT_FALSE(f.periph.pass(*f.port, 0, f.inbox).has_value());
  // The state stays at Transmit after the failed write, which keeps the message for the next pass.
  EXPECT_EQ(f.periph.state(), UartTxState::Transmit);
  f.pass(1);
  EXPECT_EQ(f.periph.state(), UartTxState::Idle) << "the write is tried again on the next pass";
}

}  // namespace
}  // namespace rpi_hal::periphs::uart

#include "kit/log.hpp"
#include "rpi_hal/pal/clock.hpp"

namespace rpi_hal::pal {
namespace {

TEST(PalClock, BeforeTheEpochReadsZeroAndLogsOnce) {
  std::vector<std::string> lines;
  kit::log::set_capture([&](const kit::log::Record& r) {
    if (r.target == "rpi_hal::pal") lines.emplace_back(r.message);
  });
  kit::time::ManualClock clock(-5);
  EXPECT_EQ(now_ms(clock), 0u);
  EXPECT_EQ(now_ms(clock), 0u);
  EXPECT_EQ(lines.size(), 1u) << "one line, not one per tick";
  clock.set(1234);
  EXPECT_EQ(now_ms(clock), 1234u);
  // The valid time in between arms the warning again, so going back before the epoch logs a second
  // line.
  clock.set(-1);
  EXPECT_EQ(now_ms(clock), 0u);
  EXPECT_EQ(lines.size(), 2u);
  // The capture refers to the local `lines`, so it must be removed before the test returns, and
  // also before the ASSERT below, which can return early.
  kit::log::set_capture({});
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "the system clock is before 1970 (-5 ms); PAL times count from 0");
}

}  // namespace
}  // namespace rpi_hal::pal
