/*
 * Drives the CAN device manager against a fake bus, a fake lab and a manual clock, so no hardware
 * is needed. A test acts through bus events, injected frames or the node's end of an ISO-TP
 * channel, and reads the outcome from sent frames, bus events, the hal queue, the lab and the
 * captured logs. After a stimulus the fixture runs the io_context until nothing moves, so checks
 * see finished work, and a test has to advance the clock for timers to fall due. Reading bus
 * events removes them, so tests drain the queue before the step they want to observe.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "kit/log.hpp"
#include "fake_lab.hpp"
#include "kt_bg/comm/can/fake_bus.hpp"
#include "kt_bg/comm/can/mod.hpp"
#include "kt_protocol/command/codec.hpp"
#include "kt_protocol/command/codes.hpp"
#include "kt_events/testing/io_threads.hpp"

namespace kt_bg::comm::can {
namespace {

namespace asio = boost::asio;
namespace ev = kt_events::events;
using namespace std::chrono_literals;
using common::interface::CanMessage;
using common::interface::InterfaceMessage;
using common::interface::Message;
using common::user::UserId;
using kt_protocol::protocol::v1::EdsPayload;

using comm::testing::FakeLab;

// io is declared first and so destroyed last, after the manager and the queues that work on it.
// Tests call start() first, since commands and injected frames need a running manager.
struct CanFixture : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>();
  std::shared_ptr<FakeCanBus> can = std::make_shared<FakeCanBus>("can0");
  std::shared_ptr<FakeLab> lab = std::make_shared<FakeLab>();
  ev::GlobalChannels bus{256};
  std::pair<EventSender, EventReceiver> hal = kt_events::queue::channel<EventPtr>(1024);
  std::optional<DeviceCommManager> manager;
  // Stays empty while the manager runs and receives its outcome at the end, so an empty value
  // means still serving, and the inner value tells success from error.
  std::optional<std::expected<void, error::Error>> result;
  std::vector<std::string> logs;

  void SetUp() override {
    kit::log::set_filter("info,kt_bg=debug");
    kit::log::set_capture([this](const kit::log::Record& r) { logs.emplace_back(r.message); });
  }
  void TearDown() override {
    // Every loop ends before the io_context goes: a parked coroutine would hold its
    // frame (and the sockets in it) for good.
    if (manager && !result) {
      // A manager that has already ended is skipped; for a running one, Shutdown and a settle let
      // its loops finish while the fixture's members still exist.
      bus.send(ev::Shutdown{});
      settle();
    }
    kit::log::set_capture({});
    kit::log::set_filter("info");
  }

  // The final true is the default record setting, which the identification test finds again in the
  // added device.
  CanContext context(std::string interface = "can0") {
    return CanContext{can, lab, time, bus.tx, hal.first, std::move(interface), true};
  }

  void start(std::string interface = "can0") {
    // The manager sits in a fixture member because its run() coroutine goes on using it long after
    // this function returns.
    manager.emplace(context(std::move(interface)));
    asio::co_spawn(io, manager->run(), [this](std::exception_ptr e, std::expected<void, error::Error> r) {
      if (e) std::rethrow_exception(e);
      result = std::move(r);
    });
    // Start-up has finished when this returns, so the reset frame is already among the sent
    // frames, or result is set if the start failed.
    settle();
  }

  // Runs every handler that is ready, including socket readiness, on four threads (as
  // the hal runtime does) until nothing moves.
  void settle() { kt_events::testing::settle(io, kt_events::testing::kThreads, 10000); }
  // Moves the test clock in steps, letting the loops run after each.
  void advance(std::chrono::milliseconds total, std::chrono::milliseconds step = 100ms) {
    // Time moves in whole steps, so a total that is no multiple of the step is rounded up: 1000 ms
    // in steps of 300 ms would move 1200 ms. A repeating timer needs a step no longer than its
    // period, so that it can be set again in between.
    for (auto done = 0ms; done < total; done += step) {
      time->advance(step);
      settle();
    }
  }

  // Empties the queue, so a later call returns just the events that came after this one.
  std::vector<EventPtr> bus_events() {
    std::vector<EventPtr> out;
    while (auto e = bus.rx.try_recv()) out.push_back(*e);
    return out;
  }
  template <class C>
  std::vector<typename C::value_type> events_of(const std::vector<EventPtr>& events) {
    std::vector<typename C::value_type> out;
    for (const auto& e : events)
      if (const auto* c = e->template get_if<C>()) out.push_back(c->value);
    return out;
  }
  // The bus keeps its sent frames for the whole test, so a caller interested in new ones compares
  // with an earlier count.
  std::vector<CanFrame> sent_on(std::uint32_t id) {
    std::vector<CanFrame> out;
    for (const auto& f : can->sent())
      if (f.id == id) out.push_back(f);
    return out;
  }
  std::size_t count_logs(std::string_view part) {
    return static_cast<std::size_t>(
        std::count_if(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }

  // The result is dereferenced, so callers pass an 11-bit id and at most eight bytes.
  void inject(std::uint32_t id, std::vector<std::uint8_t> bytes) { can->inject(*CanFrame::standard(id, bytes)); }

  // Starts a worker for `id` through the bus and returns the node's end of its channel.
  isotp_socket::IsoTpSocketA add_node(std::uint8_t id) {
    bus.send(ev::AddCommWorker{id});
    settle();
    // The two ids are seen from the worker: it receives on the first and sends on the second,
    // which for node 5 are 0x205 and 0x185. The channel exists only after the settle above has let
    // the worker open it.
    auto node = can->take_node(0x200 | id, 0x180 | id);
    EXPECT_TRUE(node) << "worker " << int(id) << " opened its channel";
    return std::move(*node);
  }

  // The node's side: write one PDU, read one PDU (with a bounded number of passes).
  void node_write(isotp_socket::IsoTpSocketA& node, const kt_protocol::Data& frame) {
    auto w = node.write(frame.as_slice());
    ASSERT_TRUE(w);
    // Set by the coroutine when the write succeeds, so the ASSERT below separates a finished write
    // from one that failed or is still waiting.
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto r = co_await w->run();
      done = r.has_value();
    },
                   asio::detached);
    settle();
    ASSERT_TRUE(done);
  }
  std::optional<std::vector<std::uint8_t>> node_read(isotp_socket::IsoTpSocketA& node) {
    std::optional<std::vector<std::uint8_t>> got;
    asio::cancellation_signal cancel;
    asio::co_spawn(io,
                   [&]() -> asio::awaitable<void> {
                     if (co_await node.next()) {
                       auto b = node.get_buffer();
                       got.emplace(b.begin(), b.end());
                     }
                   },
                   asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    settle();
    // With nothing to read, the coroutine is still parked and refers to locals of this function.
    // Cancelling it and settling once more ends it before they go out of scope, and leaves the
    // socket free for the next read.
    if (!got) {
      cancel.emit(asio::cancellation_type::all);
      settle();
    }
    return got;
  }

  // Builds the frame with which a node makes itself known. The random id is fixed, so a test can
  // recognise it in the answer.
  static kt_protocol::Data announce(std::uint8_t id, std::string_view type) {
    return *kt_protocol::command::encode_frame(EdsPayload{type, 0xDEADBEEF, std::nullopt, 1000}, id,
                                               kt_protocol::command::codes::kDeviceAnnouncement);
  }
  // The tag is the first payload byte and tells otherwise equal frames apart, which the ordering
  // checks rely on.
  static kt_protocol::Data some_frame(std::uint8_t id, std::uint16_t command, std::uint8_t tag) {
    kt_protocol::Data payload;
    (void)payload.push(tag);
    (void)payload.push(0);
    return *std::move(payload).to_v1_protocol(id, command);
  }
  // Without a period the frame is written once; with one above zero it is repeated until another
  // command for the device takes its place.
  void command(std::uint8_t id, const kt_protocol::Data& frame, std::optional<std::uint32_t> period_ms = std::nullopt) {
    Message m{UserId::lab(), id, frame, std::nullopt, period_ms};
    bus.send(ev::SendInterfaceData{InterfaceMessage(kit::Case<"Can", CanMessage>{CanMessage{std::move(m)}})});
    settle();
  }
};

TEST_F(CanFixture, StartResetsEveryNodeAndClearsTheLab) {
  // A device is present before the start, so the count of 0 below shows that it was removed and
  // not merely absent.
  lab->used[9] = true;
  start();
  auto nmt = sent_on(0x000);
  ASSERT_EQ(nmt.size(), 1u);
  EXPECT_EQ(nmt[0].len, 8);
  EXPECT_EQ(nmt[0].data, (std::array<std::uint8_t, 8>{0x81, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(lab->count(), 0u) << "every lab device is removed";
  EXPECT_FALSE(result) << "still serving";
}

TEST_F(CanFixture, IdRequestsGetTheFirstFreeIdOnThe0x7E5Reply) {
  start();
  bus_events();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> request;
    std::optional<std::uint8_t> assigned;
  };
  // Ids are handed out in order and stay reserved, so the accepted requests get 1, 2 and 3, and
  // the refused ones in between use up none. The last request repeats the first byte for byte and
  // still gets a new id.
  const Case cases[] = {
      {"six bytes", {1, 2, 3, 4, 0, 0}, 1},
      {"eight bytes", {9, 8, 7, 6, 0, 1, 0xAA, 0xBB}, 2},
      {"byte 5 is 0xFF: not a request", {1, 2, 3, 4, 0, 0xFF}, std::nullopt},
      {"short frame: dropped", {1, 2, 3, 4, 0}, std::nullopt},
      {"empty frame: dropped", {}, std::nullopt},
      {"the same node again gets a new id", {1, 2, 3, 4, 0, 0}, 3},
  };
  for (const auto& c : cases) {
    // Replies pile up over the cases, so each case is judged by how many were added since this
    // count.
    const auto before = sent_on(0x7E5).size();
    inject(0x7E4, c.request);
    settle();
    auto replies = sent_on(0x7E5);
    auto added = events_of<ev::AddCommWorker>(bus_events());
    if (!c.assigned) {
      EXPECT_EQ(replies.size(), before) << c.name;
      EXPECT_TRUE(added.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(replies.size(), before + 1) << c.name;
    auto expected = c.request;
    // The reply is the request with byte 4 replaced by the id: 1 2 3 4 0 0 comes back as 1 2 3 4 1
    // 0. The length stays the same, so the eight-byte request keeps its last two bytes.
    expected[4] = *c.assigned;
    EXPECT_EQ(std::vector<std::uint8_t>(replies.back().bytes().begin(), replies.back().bytes().end()), expected)
        << c.name;
    EXPECT_EQ(added, std::vector<std::uint8_t>{*c.assigned}) << c.name;
  }
  EXPECT_FALSE(result) << "the manager keeps serving after short frames";
}

TEST_F(CanFixture, NoFreeNodeIdLogsAndLeavesNoReservation) {
  start();
  // All node ids are taken, yet the lab still has ids above that range. The manager can be offered
  // one of those and has to give it back, or the count below would be one too high.
  for (int id = 1; id <= kMaxNodeId; ++id) lab->used[id] = true;
  inject(0x7E4, {1, 2, 3, 4, 0, 0});
  settle();
  EXPECT_TRUE(sent_on(0x7E5).empty()) << "no reply";
  EXPECT_EQ(count_logs("Could not assign device id!"), 1u);
  EXPECT_EQ(lab->count(), std::size_t{kMaxNodeId}) << "the id beyond the node range was released";
}

TEST_F(CanFixture, AReplyThatCannotBeSentReleasesItsId) {
  start();
  // Set after the start, because the start itself has to send the reset frame.
  can->fail_writes(ENOBUFS);
  inject(0x7E4, {1, 2, 3, 4, 0, 0});
  settle();
  EXPECT_EQ(lab->count(), 0u) << "the reservation is released";
  EXPECT_TRUE(events_of<ev::AddCommWorker>(bus_events()).empty()) << "no worker for a node that got no id";
  EXPECT_EQ(count_logs("LSSManager assignment error"), 1u);
}

TEST_F(CanFixture, ResetAndEstopGoToAllNodes) {
  start();
  lab->used[200] = true;  // not a CAN device: cleared all the same
  bus.send(ev::ResetLabDevices{});
  settle();
  bus.send(ev::Estop{ev::EstopMessage{UserId::user(4), 3}});
  settle();
  auto nmt = sent_on(0x000);
  // One frame comes from the start, one from the reset and one from the stop. Settling between the
  // two events fixes their order.
  ASSERT_EQ(nmt.size(), 3u);
  EXPECT_EQ(nmt[1].data, (std::array<std::uint8_t, 8>{0x81, 0, 0, 0, 0, 0, 0, 0})) << "reset, node 0 (all)";
  EXPECT_EQ(nmt[2].data, (std::array<std::uint8_t, 8>{0x02, 0, 0, 0, 0, 0, 0, 0})) << "stop, node 0 (all)";
  EXPECT_EQ(lab->count(), 0u);
  // The start and the reset each clear the lab; the stop leaves it alone.
  EXPECT_EQ(lab->clears, 2);
}

TEST_F(CanFixture, IdentificationAnswersTheNodeAndAddsTheDevice) {
  start();
  auto node = add_node(5);
  // Drops the events from adding the node, so the next reads show what its frames caused.
  bus_events();
  // A first frame with another command is dropped; the worker keeps waiting for command 0.
  node_write(node, some_frame(5, 3, 0x11));
  EXPECT_TRUE(events_of<ev::AddDevice>(bus_events()).empty());
  EXPECT_EQ(hal.second.size(), 0u) << "nothing reaches DeviceHal before identification";

  node_write(node, announce(5, "ZD4"));
  auto events = bus_events();
  auto added = events_of<ev::AddDevice>(events);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].device_id, 5);
  EXPECT_EQ(added[0].mapping, common::device::kinds::DeviceMapping::from_code("ZD4"));
  EXPECT_EQ(added[0].interface, common::interface::Interface::Can);
  EXPECT_TRUE(added[0].defaults.record) << "devices.default_record";
  EXPECT_TRUE(added[0].user_id.is_lab());

  // The answer travels through the manager back to the worker and out to the node.
  auto answer = node_read(node);
  ASSERT_TRUE(answer);
  auto parsed = kt_protocol::protocol::v1::parse_command(*answer);
  ASSERT_TRUE(parsed);
  // The answer carries command 0 and the node's own payload, so the type code and random id sent
  // above are expected back.
  EXPECT_EQ(parsed->markers.command, 0);
  EXPECT_EQ(parsed->markers.device_id, 5);
  auto eds = kt_protocol::command::decode<EdsPayload>(*parsed);
  ASSERT_TRUE(eds);
  EXPECT_EQ(eds->type_code, "ZD4");
  EXPECT_EQ(eds->random_id, 0xDEADBEEFu);

  // From now on frames go to DeviceHal, in order.
  for (std::uint8_t tag = 1; tag <= 5; ++tag) node_write(node, some_frame(5, 9, tag));
  for (std::uint8_t tag = 1; tag <= 5; ++tag) {
    // No waiting is needed, since each node_write has already settled and the frames stand in the
    // queue.
    auto e = hal.second.try_recv();
    ASSERT_TRUE(e) << int(tag);
    const auto* h = (*e)->get_if<ev::HandleInterfaceData>();
    ASSERT_TRUE(h);
    // Each frame arrives as an event of its own holding one message.
    ASSERT_EQ(h->value.size(), 1u);
    const auto& m = h->value[0].get_if<kit::Case<"Can", CanMessage>>()->value.message;
    EXPECT_EQ(m.data, some_frame(5, 9, tag)) << "frame " << int(tag) << " in arrival order";
    EXPECT_EQ(m.device_id, 5);
  }
}

TEST_F(CanFixture, UnknownTypeAndUndecodablePayloads) {
  start();
  auto node = add_node(7);
  bus_events();
  // A command-0 frame without a valid payload does not identify the node.
  node_write(node, some_frame(7, 0, 0x42));
  EXPECT_TRUE(events_of<ev::AddDevice>(bus_events()).empty());
  EXPECT_EQ(hal.second.size(), 0u) << "still waiting for a good announcement";
  node_write(node, announce(7, "NOT-A-TYPE"));
  auto added = events_of<ev::AddDevice>(bus_events());
  ASSERT_EQ(added.size(), 1u);
  // An unknown type code does not stop the device from being added; it gets an empty mapping
  // instead.
  EXPECT_EQ(added[0].mapping, common::device::kinds::DeviceMapping{}) << "kind unknown, 0 channels";
}

TEST_F(CanFixture, ANodesTrafficUsesItsThreeIds) {
  start();
  bus.send(ev::AddCommWorker{0x85});
  settle();
  // The ids are joined by "or" and not by adding. 0x85 has the 0x80 bit set, which 0x180 has too,
  // so the result is 0x185, where a sum would give 0x205.
  EXPECT_EQ(can->isotp_opened(0x285, 0x185), 1u) << "receives on 0x285, sends on 0x180|0x85";
  // Heartbeats on 0x785 keep the node; one on another node's id does not.
  for (int s = 0; s < 30; ++s) {
    inject(0x785, {0x05});
    inject(0x786, {0x05});
    // Thirty rounds of one second make 30 s, three times the allowed silence, so heartbeats that
    // did not count would have led to a report.
    advance(1000ms, 500ms);
  }
  EXPECT_TRUE(events_of<ev::MissingDevice>(bus_events()).empty()) << "heartbeats less than 10 s apart";
}

TEST_F(CanFixture, SilenceForMoreThanTenSecondsReportsTheNodeMissing) {
  start();
  add_node(4);
  bus_events();
  // No heartbeat is ever injected here, so the silence counts from the worker's start. The limit
  // itself still passes, and the next second brings the total to 11 s.
  advance(10000ms, 1000ms);
  EXPECT_TRUE(events_of<ev::MissingDevice>(bus_events()).empty()) << "exactly 10 s is not missing";
  // Marks the id as taken, so that there is a device to remove when the report comes.
  lab->used[4] = true;
  advance(1000ms, 1000ms);
  auto missing = events_of<ev::MissingDevice>(bus_events());
  EXPECT_EQ(missing, std::vector<std::uint8_t>{4});
  EXPECT_EQ(lab->deleted, std::vector<std::uint8_t>{4}) << "the inbox path deletes the device";
  EXPECT_EQ(count_logs("DeviceCommWorker[4] missing device!"), 1u);
}

TEST_F(CanFixture, OneShotWritesAreTriedTenTimesFiveMillisecondsApart) {
  start();
  auto node = add_node(6);
  { auto gone = std::move(node); }  // the peer is gone: every write fails
  command(6, some_frame(6, 2, 1));
  // Twelve steps of 5 ms cover 60 ms, more than ten tries need, so an eleventh would show up in
  // the log.
  for (int i = 0; i < 12; ++i) advance(5ms, 5ms);
  std::vector<std::string> remaining;
  // Keeps the text after the last comma and space, such as "10 attempts remaining".
  for (const auto& l : logs)
    if (l.find("await one-shot write error") != std::string::npos)
      remaining.push_back(l.substr(l.rfind(", ") + 2, l.size() - l.rfind(", ") - 2));
  ASSERT_EQ(remaining.size(), 10u);
  EXPECT_EQ(remaining.front(), "10 attempts remaining");
  // The number is logged with the failed try still counted, so ten tries run from 10 down to 1 and
  // not to 0.
  EXPECT_EQ(remaining.back(), "1 attempts remaining");
}

TEST_F(CanFixture, RepeatedWritesFollowTheLastPeriod) {
  start();
  auto node = add_node(8);
  auto a = some_frame(8, 2, 0xA), b = some_frame(8, 2, 0xB), c = some_frame(8, 2, 0xC);
  // Reads until the channel is empty. Written frames wait there, so the number read after
  // advancing the clock is the number of writes in that time.
  auto read_all = [&] {
    std::vector<std::vector<std::uint8_t>> got;
    while (auto pdu = node_read(node)) got.push_back(*pdu);
    return got;
  };
  auto bytes = [](const kt_protocol::Data& d) { return std::vector<std::uint8_t>(d.begin(), d.end()); };

  command(8, a, 500);
  EXPECT_EQ(read_all().size(), 1u) << "written at once";
  // 1000 ms at a period of 500 ms gives two writes. The 100 ms step divides both periods used
  // here, so each write falls exactly on a step.
  advance(1000ms, 100ms);
  auto twice = read_all();
  EXPECT_EQ(twice.size(), 2u) << "then every 500 ms";
  command(8, b, 200);
  auto replaced = read_all();
  ASSERT_EQ(replaced.size(), 1u) << "a new period writes the new bytes at once";
  EXPECT_EQ(replaced[0], bytes(b));
  // 400 ms at 200 ms gives two writes. If the old 500 ms timer were still running beside the new
  // one, its frames could be read here as well.
  advance(400ms, 100ms);
  EXPECT_EQ(read_all().size(), 2u) << "at the new period";
  command(8, c);
  auto once = read_all();
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(once[0], bytes(c));
  advance(1000ms, 100ms);
  EXPECT_TRUE(read_all().empty()) << "a one-shot message ends the repetition";
  command(8, a, 0);
  EXPECT_EQ(read_all().size(), 1u) << "period 0 is a one-shot write";
  advance(1000ms, 100ms);
  EXPECT_TRUE(read_all().empty()) << "and nothing repeats";
}

TEST_F(CanFixture, CommandsAreRoutedByDeviceIdOnly) {
  start();
  auto node = add_node(9);
  command(10, some_frame(10, 2, 1));  // no worker for 10
  // A tick carries no device id, so it must not reach a worker either.
  bus.send(ev::SendInterfaceData{InterfaceMessage::tick()});
  settle();
  EXPECT_FALSE(node_read(node)) << "nothing for node 9";
  command(9, some_frame(9, 2, 1));
  // This read shows that the channel works, so the empty read above means that nothing was sent.
  EXPECT_TRUE(node_read(node));
}

TEST_F(CanFixture, ReplacingAWorkerStopsTheOldOne) {
  start();
  add_node(3);
  add_node(3);
  // The count covers the whole test: the second worker opened the same pair of ids again.
  EXPECT_EQ(can->isotp_opened(0x203, 0x183), 2u);
  EXPECT_EQ(count_logs("DeviceCommWorker[3] worker shutting down..."), 1u) << "the first worker was told to stop";
}

TEST_F(CanFixture, ShutdownStopsEveryWorkerAndEndsTheManager) {
  start();
  add_node(1);
  add_node(2);
  bus.send(ev::StopAllWorkers{});
  settle();
  // The bracket in the pattern matches workers, whose lines carry an id in brackets, and leaves
  // out the manager's own shutdown line.
  EXPECT_EQ(count_logs("] worker shutting down..."), 2u);
  EXPECT_FALSE(result) << "StopAllWorkers leaves the manager running";
  // An id whose worker was stopped can be used again. Its shutdown brings the total below from 2
  // to 3.
  add_node(1);
  bus.send(ev::Shutdown{});
  settle();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(count_logs("] worker shutting down..."), 3u);
  EXPECT_EQ(count_logs("DeviceCommManager worker shutting down..."), 1u);
}

TEST_F(CanFixture, AMissingInterfaceEndsTheManagerAtStart) {
  // The fake bus was made for can0, so opening can9 fails before a frame can be sent.
  start("can9");
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  using CanSocket = kit::Case<"CanSocket", common::io::Error>;
  EXPECT_TRUE(result->error().is<CanSocket>()) << kit::debug(result->error());
  EXPECT_TRUE(can->sent().empty()) << "no frame is ever sent";
}

TEST_F(CanFixture, FakeBusAppliesFilters) {
  struct Case {
    CanFilter filter;
    std::uint32_t id;
    bool passes;
  };
  // A frame passes if its id and the filter id agree in the bits set in the mask. With mask 0x780,
  // id 0x07F gives 0 and matches filter 0x000, while 0x080 gives 0x080 and does not. Mask 0xFFF
  // compares the whole id, so 0x785 fails against 0x705.
  const Case cases[] = {{{0x000, 0x780}, 0x07F, true}, {{0x000, 0x780}, 0x080, false}, {{0x7E4, 0xFFF}, 0x7E4, true},
                        {{0x7E4, 0xFFF}, 0x7E5, false}, {{0x705, 0xFFF}, 0x705, true}, {{0x705, 0xFFF}, 0x785, false}};
  for (const auto& c : cases) {
    // Each case opens a socket of its own, so neither a filter nor a queued frame from an earlier
    // case can affect it.
    auto sock = can->open_raw("can0");
    ASSERT_TRUE(sock);
    ASSERT_TRUE((*sock)->set_filter(std::span(&c.filter, 1)));
    inject(c.id, {1});
    auto got = (*sock)->try_read();
    EXPECT_EQ(got.has_value(), c.passes) << std::hex << c.filter.id << "/" << c.filter.mask << " id " << c.id;
  }
}

}  // namespace
}  // namespace kt_bg::comm::can
