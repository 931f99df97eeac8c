// The serial worker on an in-memory port with the test clock: the test plays the board.
#include "tests/serial_fixture.hpp"

#include <boost/asio/detached.hpp>

#include <cerrno>

namespace kt_bg::comm::serial::testing {
namespace {

using namespace std::chrono_literals;

const std::string kPort = "/dev/ttyACM0";
const SerialPortInfo kInfo{kPort, kit::Case<"UsbPort", UsbPortInfo>{UsbPortInfo{0x16C0, 0x0483, "S1", "Maker", "Board"}}};

// A board on the line: answers the reset with its identification, takes its id, answers
// status requests and (when asked) device frames with the frame's message id.
struct Board {
  // Starts from the defaults below and changes only the requested id and the interval. With
  // std::nullopt the board asks for no particular id and takes the one the worker picks.
  static Board with(std::optional<std::uint8_t> requested, std::uint16_t interval_ms = 20) {
    Board b;
    b.requested = requested;
    b.interval_ms = interval_ms;
    return b;
  }

  std::string type = "ZC";
  // Ties an id assignment to this board: answer() compares it with the random_id in the
  // assignment's payload.
  std::uint32_t random_id = 0xC0FFEE;
  std::optional<std::uint8_t> requested;
  std::uint16_t interval_ms = 20;
  bool answers_reset = true;
  bool answers_status = true;
  bool answers_frames = false;
  // Empty until an assignment with this board's random_id was written. Until then the board
  // answers nothing but the reset. No code here empties it again, so a test can still compare
  // against *b.id after the board went missing.
  std::optional<std::uint8_t> id;
};

struct WorkerTest : SerialFixture {
  // The test keeps the receiving end, where a failing worker's InterfaceError arrives. Tests that
  // run several workers take one report per pass, so the next pass starts from an empty queue.
  std::pair<EventSender, EventReceiver> mgr = kt_events::queue::channel<EventPtr>(kManagerInbox);
  // Sender to the worker's own inbox, for a Shutdown that does not come over the bus. Tests that
  // reuse one worker for several cases also read it as "already started": empty means start(), set
  // means ResetLabDevices.
  std::optional<EventSender> inbox;
  // Set by the completion handler in start(). step() stops on it and TearDown() sends no Shutdown
  // once it is set, so a test that starts a second worker has to put it back to false first.
  bool ended = false;
  std::vector<std::pair<Instant, Written>> seen;  // every frame written, with its time
  // Index of the first write on the port that look() has not handled yet. It has to go back to 0
  // together with ports->clear_writes(), or look() would skip the first frames of the next worker.
  std::size_t read_upto = 0;
  // Not owned: they point at boards on the test's stack. A loop that makes a new Board per pass
  // resets this list first, because look() would otherwise follow a pointer to the previous pass's
  // board. TearDown() settles without look(), so it does not follow them.
  std::vector<Board*> boards;

  void TearDown() override {
    if (!ended) {
      bus.send(ev::Shutdown{});
      settle();
    }
    EXPECT_TRUE(ended) << "the worker ends";
    SerialFixture::TearDown();
  }

  // Spawns the worker and runs it up to its first wait without moving the clock. When this returns
  // the first reset may already be written, but it is neither in `seen` nor answered before the
  // next look().
  void start(SerialPortInfo info = kInfo) {
    ports->add(info.port_name);
    auto [tx, rx] = kt_events::queue::channel<EventPtr>(kWorkerInbox);
    inbox.emplace(std::move(tx));
    asio::co_spawn(io, run_worker(context(), 0, std::move(info), std::move(rx), mgr.first),
                   [this](std::exception_ptr e) {
                     // Set before the rethrow, so TearDown() does not also wait for a worker that
                     // ended by an exception.
                     ended = true;
                     if (e) std::rethrow_exception(e);
                   });
    settle();
  }

  // Reads what the worker wrote since the last look and lets the boards answer.
  void look() {
    // The list is taken once. Each answer() settles, and what the worker writes in reply is left
    // for the next look(), so one call is one round of question and answer.
    auto all = ports->writes(kPort);
    for (; read_upto < all.size(); ++read_upto) {
      auto w = read_back(all[read_upto]);
      // A failure leaves look() but not the test, and read_upto stays on the bad write, so every
      // later look() fails on it again.
      ASSERT_TRUE(w) << "every write is one frame and 0x0A";
      for (auto* b : boards) answer(*b, *w);
      // Settling does not move the manual clock, so the stamp is still the millisecond of the
      // current step even after the boards have answered.
      seen.emplace_back(time->now(), std::move(*w));
    }
  }

  // Plays one board for one written frame. An assignment is matched by random id, whatever device
  // it is addressed to; other frames count only once the board has an id and are addressed to it
  // or to everyone. With two boards on the line each therefore picks out its own frames.
  void answer(Board& b, Written w) {
    if (w.command == codes::kReset && w.device_id == v1::kBroadcastId) {
      if (b.answers_reset) ports->inject(kPort, on_line(identification(b.type, b.random_id, b.requested, b.interval_ms)));
    } else if (w.command == codes::kIdAssignment) {
      auto a = payload_of<v1::IdAssignment>(w);
      if (a.random_id == b.random_id) b.id = a.device_id;
    } else if (b.id && (w.device_id == *b.id || w.device_id == v1::kBroadcastId)) {
      // The status answer is built without the request's message id, while the answer to a device
      // frame gives it back. A round trip needs that id to recognise its reply.
      if (w.command == codes::kStatus && b.answers_status) ports->inject(kPort, on_line(board_frame(*b.id, 6, 0x55)));
      else if (w.command >= 256 && b.answers_frames)
        ports->inject(kPort, on_line(board_frame(*b.id, w.command, 0x66, w.message_id)));
    }
    settle();
  }

  // Moves the clock one millisecond at a time instead of in one jump, so that each frame gets the
  // time it was written at and the boards answer before the next timer is due. Ends early when the
  // worker ends.
  void step(std::chrono::milliseconds total) {
    for (auto done = 0ms; done < total && !ended; done += 1ms) {
      const auto asleep = manual().sleepers();
      manual().advance(1ms);
      // After the first settle everything that was ready has run: when a later step wakes
      // no sleep, a settle would only start its threads to find nothing (thousands of
      // times a test, which is what makes these tests slow on a busy machine). The first
      // one runs what the test itself posted.
      if (done == 0ms || manual().sleepers() != asleep) settle();
      look();
    }
  }

  // Without a device, frames to every id match. The result is a copy, so it stays valid after
  // seen.clear().
  std::vector<std::pair<Instant, Written>> seen_with(std::uint16_t command, std::optional<std::uint8_t> device = {}) {
    std::vector<std::pair<Instant, Written>> out;
    for (auto& s : seen)
      if (s.second.command == command && (!device || s.second.device_id == *device)) out.push_back(s);
    return out;
  }

  // Starts the worker with one board and runs the discovery to its end.
  void start_with_board(Board& b) {
    // Settings and a replaced `hal` have to be in place before this call, since start() builds the
    // worker's context.
    boards.push_back(&b);
    start();
    look();
    // Long enough for the whole discovery: the test below finds the assignment between 59 and 69
    // ms after the start.
    step(100ms);
    ASSERT_TRUE(b.id) << "the board got its id";
  }
};

TEST_F(WorkerTest, DiscoveryGivesTheBoardItsIdAndAnnouncesIt) {
  Board b = Board::with(7);
  boards.push_back(&b);
  start();
  look();
  auto resets = seen_with(codes::kReset);
  ASSERT_EQ(resets.size(), 1u) << "the reset goes out at the first tick";
  auto reset = payload_of<v1::Reset>(resets[0].second);
  EXPECT_TRUE(reset.full);
  EXPECT_EQ(reset.duration_ms, 50u) << "the discovery delay";
  EXPECT_EQ(ports->baud_rate(kPort), 115200u);

  // The clock has not moved since the start: the device is announced as soon as its identification
  // is read, well before the assignment is written.
  auto adds = events_of<ev::AddDevice>(bus_events());
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].device_id, 7) << "the requested id";
  EXPECT_EQ(adds[0].interface, common::interface::Interface::Serial);
  EXPECT_EQ(adds[0].mapping, common::device::kinds::DeviceMapping::from_code("ZC"));
  EXPECT_TRUE(adds[0].defaults.record);

  step(59ms);
  EXPECT_TRUE(seen_with(codes::kIdAssignment).empty()) << "assignments wait for the discovery's end";
  step(10ms);
  auto assigns = seen_with(codes::kIdAssignment);
  ASSERT_EQ(assigns.size(), 1u);
  EXPECT_EQ(assigns[0].second.device_id, 7);
  EXPECT_EQ(assigns[0].second.message_id, 1) << "the first external message id";
  auto a = payload_of<v1::IdAssignment>(assigns[0].second);
  EXPECT_EQ(a.device_id, 7);
  EXPECT_EQ(a.random_id, 0xC0FFEEu);
  EXPECT_TRUE(a.shared_bus);
  EXPECT_EQ(b.id, 7);
}

TEST_F(WorkerTest, SecondIdentificationOfOneBoardIsIgnored) {
  // No Board is listed, so the reset goes unanswered and the two injected identifications are the
  // only ones. Both carry random id 5, which makes them one board.
  start();
  ports->inject(kPort, on_line(identification("ZC", 5, std::nullopt, 100)));
  ports->inject(kPort, on_line(identification("ZC", 5, std::nullopt, 100)));
  settle();
  EXPECT_EQ(events_of<ev::AddDevice>(bus_events()).size(), 1u);
  EXPECT_EQ(lab->adds, 1);
}

// Intervals are held between 100 and 1000 ms: 20 becomes 100, 5000 becomes 1000, and 300 stays.
// One worker serves all three cases; ResetLabDevices makes it discover again, so that the next
// Board can report its own interval.
TEST_F(WorkerTest, SharedBusPollsEachBoardAtItsClampedInterval) {
  struct Case {
    std::uint16_t interval_ms;
    Duration expected;
  };
  for (const auto c : {Case{20, 100ms}, Case{5000, 1000ms}, Case{300, 300ms}}) {
    SCOPED_TRACE(c.interval_ms);
    Board b = Board::with(std::nullopt, c.interval_ms);
    boards = {&b};
    seen.clear();
    if (!inbox) start_with_board(b);
    else {
      bus.send(ev::ResetLabDevices{});
      step(100ms);
      ASSERT_TRUE(b.id);
    }
    seen.clear();
    step(std::chrono::duration_cast<std::chrono::milliseconds>(3 * c.expected) + 500ms);  // three polls at least
    auto polls = seen_with(codes::kStatus, *b.id);
    ASSERT_GE(polls.size(), 3u);
    // Due at the interval, sent at the next status turn (one turn in three ticks).
    for (std::size_t i = 1; i < polls.size(); ++i) {
      EXPECT_GE(polls[i].first - polls[i - 1].first, c.expected) << "poll " << i;
      EXPECT_LE(polls[i].first - polls[i - 1].first, c.expected + 3ms) << "poll " << i;
    }
  }
}

TEST_F(WorkerTest, BoardFramesReachDeviceHalInOrder) {
  Board b;
  start_with_board(b);
  // Empties DeviceHal's inbox of what the discovery left there, so that the count below is the
  // burst alone.
  hal_frames();
  Bytes burst;
  for (std::uint8_t tag = 1; tag <= 20; ++tag) {
    auto unit = on_line(board_frame(*b.id, 256, tag));
    burst.insert(burst.end(), unit.begin(), unit.end());
  }
  // A text line closed by the same bytes 0x00 0x0D 0x0A as a frame. It comes in one read with the
  // 20 frames and has to be split off and logged.
  const Bytes log_line{'[', 'I', ']', ' ', 'h', 'i', 0x00, 0x0D, 0x0A};
  burst.insert(burst.end(), log_line.begin(), log_line.end());
  ports->inject(kPort, burst);
  // Only a settle, no step: with the clock standing still no status poll falls due, and no status
  // answer gets in among the 20 frames.
  settle();
  auto frames = hal_frames();
  ASSERT_EQ(frames.size(), 20u) << "the log line is not forwarded";
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].device_id, *b.id);
    EXPECT_EQ(frames[i].user_id, common::user::UserId::lab());
    // The unit as received, its line end included (the frame parser skips it).
    EXPECT_EQ(frames[i].data, *kt_protocol::Data::from_slice(on_line(board_frame(*b.id, 256, static_cast<std::uint8_t>(i + 1)))))
        << "frame " << i;
  }
  EXPECT_EQ(count_logs("[I] hi"), 0u) << "shown as bytes, debug form";
  EXPECT_GE(count_logs("DeviceCommWorker[0] Log("), 1u);
}

// A burst far larger than the forwarding queue and DeviceHal's inbox together, from a
// board whose message ids count the frames.
Bytes burst_of(std::uint8_t board, int frames) {
  Bytes burst;
  for (int i = 0; i < frames; ++i) {
    auto unit = on_line(board_frame(board, 256, 0x66, static_cast<std::uint16_t>(i)));
    burst.insert(burst.end(), unit.begin(), unit.end());
  }
  return burst;
}

TEST_F(WorkerTest, ABehindDeviceHalHoldsBoardFramesBackInOrderInsteadOfDroppingThem) {
  // Room for two events only, so that the worker soon has to wait for DeviceHal. It is replaced
  // before start_with_board(), because the worker gets its sender from the context made there.
  hal = kt_events::queue::channel<EventPtr>(2);
  Board b;
  start_with_board(b);
  hal_frames();
  constexpr int kFrames = 300;
  ports->inject(kPort, burst_of(*b.id, kFrames));
  settle();
  std::vector<std::uint16_t> got;  // the message ids of the burst's frames, as they came
  // The bound of 3000 rounds turns a lost frame into a failed count instead of an endless loop. At
  // two frames a round, 300 frames need about 150.
  for (int round = 0; round < 10 * kFrames && got.size() < kFrames; ++round) {
    for (const auto& m : hal_frames()) {  // DeviceHal takes what is there, the worker refills
      auto parsed = v1::parse_command(m.data.as_slice());
      ASSERT_TRUE(parsed);
      if (parsed->markers.command == 256) got.push_back(parsed->markers.message_id);  // not a status answer
    }
    settle();
  }
  ASSERT_EQ(got.size(), std::size_t{kFrames}) << "no frame dropped";
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i) << "frame " << i << " in the order sent";
  EXPECT_EQ(count_logs("error emitting GlobalEvent::HandleInterfaceData"), 0u);
}

// With the inbox full and nobody reading, a worker that waited for room alone would hang for good.
// Both ways a Shutdown can arrive must therefore be watched during that wait. Each pass starts a
// fresh worker, hence the reset of `ended`, the writes and read_upto.
TEST_F(WorkerTest, ShutdownEndsAWorkerThatWaitsForAFullDeviceHal) {
  for (bool from_bus : {true, false}) {
    SCOPED_TRACE(from_bus ? "bus" : "inbox");
    ended = false;
    ports->clear_writes(kPort);
    read_upto = 0;
    hal = kt_events::queue::channel<EventPtr>(2);  // nobody takes from it: DeviceHal has stopped
    Board b;
    boards = {};
    start_with_board(b);
    ports->inject(kPort, burst_of(*b.id, 300));
    settle();
    EXPECT_FALSE(ended) << "waiting for room";
    if (from_bus) bus.send(ev::Shutdown{});
    else ASSERT_TRUE(inbox->try_send(std::make_shared<const ev::GlobalEvent>(ev::Shutdown{})));
    settle();
    EXPECT_TRUE(ended);
    EXPECT_FALSE(ports->is_open(kPort));
    EXPECT_EQ(count_logs("error emitting GlobalEvent::HandleInterfaceData"), 0u) << "the frames left are dropped quietly";
    lab->clear();
  }
}

TEST_F(WorkerTest, SilentBoardGoesMissingAndDiscoveryStartsAgain) {
  Board b = Board::with(std::nullopt, 100);
  start_with_board(b);
  // Takes the AddDevice and whatever else the discovery put on the bus, so that later reads show
  // new events only.
  bus_events();
  b.answers_status = false;
  // Keeps the board from being found again by the second discovery.
  b.answers_reset = false;
  step(1900ms);
  EXPECT_TRUE(events_of<ev::MissingDevice>(bus_events()).empty()) << "not before the timeout";
  seen.clear();
  // Together the two steps cover 3100 ms of silence: nothing is reported after 1900, exactly one
  // MissingDevice by the end. `seen` was cleared in between, so a reset found now belongs to the
  // new discovery.
  step(1200ms);
  auto missing = events_of<ev::MissingDevice>(bus_events());
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0], *b.id);
  EXPECT_EQ(count_logs("DeviceCommWorker[0] missing device"), 1u);
  EXPECT_FALSE(seen_with(codes::kReset).empty()) << "a new discovery after the last board went missing";
  EXPECT_FALSE(ended) << "the worker keeps the port";
}

TEST_F(WorkerTest, RoundTripRepeatsUntilAttemptsRunOut) {
  settings.settings.devices.round_trip = true;
  settings.settings.devices.round_trip_attempts = 5;
  Board b;
  start_with_board(b);
  // Lets the round trip of the id assignment use up its attempts, so that its repeats and its
  // failure do not mix with those counted below.
  step(500ms);
  seen.clear();
  // The board does not answer its id assignment either: that round trip failed already.
  const auto failures = count_logs("RoundTrip Failure");
  send_serial(*b.id, board_frame(*b.id, 256, 0x10));
  // Seven sends at least 50 ms apart span 300 ms or more, so 600 ms leaves time for an eighth to
  // show up if there were one.
  step(600ms);
  auto sends = seen_with(256);
  ASSERT_EQ(sends.size(), 7u) << "once, then attempts + 1 repeats";
  for (std::size_t i = 1; i < sends.size(); ++i) {
    EXPECT_GE(sends[i].first - sends[i - 1].first, 50ms) << "repeat " << i;
    EXPECT_EQ(sends[i].second.message_id, sends[0].second.message_id) << "the same frame";
  }
  EXPECT_EQ(count_logs("RoundTrip Failure"), failures + 1);

  // A reply with the frame's message id ends the repeats at once.
  b.answers_frames = true;
  seen.clear();
  // With the reply coming in during the first look(), a repeat would have had 600 ms to appear;
  // the failure count must also stay where it was.
  send_serial(*b.id, board_frame(*b.id, 256, 0x11));
  step(600ms);
  EXPECT_EQ(seen_with(256).size(), 1u);
  EXPECT_EQ(count_logs("RoundTrip Failure"), failures + 1);
}

TEST_F(WorkerTest, EstopEmptiesTheQueueAndRepeatsTheStopThreeTimes) {
  Board b;
  start_with_board(b);
  step(200ms);
  seen.clear();
  bus.send(ev::Estop{ev::EstopMessage{common::user::UserId::lab(), std::nullopt}});
  send_serial(*b.id, board_frame(*b.id, 256, 0x10));  // arrives after the e-stop: still sent
  settle();
  // The lab has already been told of the stop here, while the frames wait for the next transmit
  // slot.
  look();
  auto stops = seen_with(codes::kEmergencyStop, v1::kBroadcastId);
  EXPECT_EQ(lab->estops, 1);
  EXPECT_TRUE(stops.empty()) << "paced by the transmit interval";
  // Three stops 5 ms apart fit in 20 ms with room for a fourth, so the count also shows that the
  // repeats end at three.
  step(20ms);
  stops = seen_with(codes::kEmergencyStop, v1::kBroadcastId);
  ASSERT_EQ(stops.size(), 3u);
  for (std::size_t i = 1; i < stops.size(); ++i) EXPECT_EQ(stops[i].first - stops[i - 1].first, 5ms) << i;

  seen.clear();
  // The board belongs to the lab user, so a stop for user 42 must neither write a frame nor count
  // on the lab.
  bus.send(ev::Estop{ev::EstopMessage{common::user::UserId::user(42), std::nullopt}});
  step(20ms);
  EXPECT_TRUE(seen_with(codes::kEmergencyStop).empty()) << "another user's e-stop";
  EXPECT_EQ(lab->estops, 1);
}

TEST_F(WorkerTest, EstopDropsWaitingFrames) {
  // Slow pacing, so that the five frames are still queued when the e-stop comes.
  settings.settings.serial.common->transmit_interval_ms = 50;
  Board b;
  start_with_board(b);
  step(200ms);
  for (std::uint8_t i = 0; i < 5; ++i) send_serial(*b.id, board_frame(*b.id, 256, static_cast<std::uint8_t>(0x20 + i)));
  bus.send(ev::Estop{ev::EstopMessage{common::user::UserId::lab(), std::nullopt}});
  seen.clear();
  // Five frames at 50 ms apart would take 250 ms, so 400 ms would show them if they were still
  // queued; the three stops need about 150.
  step(400ms);
  EXPECT_LE(seen_with(256).size(), 1u) << "at most the one already on its way";
  EXPECT_EQ(seen_with(codes::kEmergencyStop).size(), 3u);
}

TEST_F(WorkerTest, PortNotSharedWritesAtOnceAndPingsEveryTwoSeconds) {
  settings.settings.serial.common->shared_bus = false;
  settings.settings.devices.timeout_ms = 5000;  // the board answers nothing but the pings
  Board b;
  start_with_board(b);
  // Taken as a copy before seen.clear(), as the start for measuring the next ping.
  const auto pings = seen_with(codes::kStatus, v1::kBroadcastId);
  ASSERT_EQ(pings.size(), 1u) << "the first ping at the first status turn";
  seen.clear();
  send_serial(*b.id, board_frame(*b.id, 256, 0x10));
  settle();
  // No step in between: the frame has to be on the port without the clock having moved, where a
  // shared bus would pace it.
  look();
  auto sent = seen_with(256);
  ASSERT_EQ(sent.size(), 1u) << "written at once";
  EXPECT_EQ(sent[0].second.message_id, 0);
  // Pings follow a little over 2 s and 4 s after the first one, which went out during the
  // discovery. 4100 ms holds exactly those two; a third would come after 6 s.
  step(4100ms);
  auto later = seen_with(codes::kStatus, v1::kBroadcastId);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_GT(later[0].first - pings[0].first, 2s);
  EXPECT_LE(later[0].first - pings[0].first, 2s + 5ms);
  EXPECT_TRUE(seen_with(codes::kStatus, *b.id).empty()) << "no per-board polling";
}

TEST_F(WorkerTest, FramesForUnknownBoardsAreDropped) {
  Board b;
  start_with_board(b);
  seen.clear();
  send_serial(99, board_frame(99, 256, 0x10));
  step(50ms);
  EXPECT_TRUE(seen_with(256).empty());
}

// Before a write the worker looks at how many bytes the driver still holds. The counts 9, 9, 0 let
// it go on after 2 ms without a discard; a count that stays at 9 is waited on for 20 ms and then
// discarded once.
TEST_F(WorkerTest, WriteWaitsForTheDriverBeforeDiscarding) {
  struct Case {
    const char* name;
    std::vector<std::size_t> pending;
    int discards;
    Duration delay;
  };
  const Case cases[] = {
      {"drained in 2 ms", {9, 9, 0}, 0, 2ms},
      {"never drains", {9}, 1, 20ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The port has to exist before it can be scripted, and start() would add it only after that.
    ports->add(kPort);
    ports->script_pending(kPort, c.pending);
    // The port counts discards over the whole test, so each case compares with the count before
    // it.
    const auto before = ports->discards(kPort);
    if (!inbox) start();
    else bus.send(ev::ResetLabDevices{});
    // Settling does not move the clock, so this is still the time at which the worker was started
    // or told to reset.
    const auto t0 = time->now();
    seen.clear();
    step(100ms);
    auto resets = seen_with(codes::kReset);
    ASSERT_FALSE(resets.empty());
    EXPECT_EQ(ports->discards(kPort) - before, c.discards);
    EXPECT_GE(resets[0].first - t0, c.delay);
    EXPECT_LE(resets[0].first - t0, c.delay + 2ms);
    // Gives the driver an empty buffer again, so that the writes of the rest of this pass are not
    // held up.
    ports->script_pending(kPort, {0});
    step(100ms);
  }
}

TEST_F(WorkerTest, WouldBlockIsRetriedAndLosesNothing) {
  Board b;
  start_with_board(b);
  step(150ms);
  seen.clear();
  // Three write attempts are refused before one goes through. Refused attempts must neither lose
  // the frame nor write it twice.
  ports->script_writes(kPort, {EAGAIN, EAGAIN, EAGAIN});
  send_serial(*b.id, board_frame(*b.id, 256, 0x10));
  step(50ms);
  auto sent = seen_with(256);
  ASSERT_EQ(sent.size(), 1u) << "sent once the port takes bytes again";
  // The id is given to the frame, not to the attempt: three refusals later it is still 2.
  EXPECT_EQ(sent[0].second.message_id, 2) << "after the id assignment's 1";
  EXPECT_FALSE(ended);
}

TEST_F(WorkerTest, OversizedUnitsAndEndlessInputAreDropped) {
  Board b;
  start_with_board(b);
  hal_frames();
  Bytes big{0x01};
  // resize() counts the 0x01 already there, so this makes 5000 bytes; the three bytes of the unit
  // end bring it to the 5003 in the log.
  big.resize(5000, 0x41);
  for (std::uint8_t b : {0x00, 0x0D, 0x0A}) big.push_back(b);
  ports->inject(kPort, big);
  settle();
  EXPECT_EQ(count_logs("unit of 5003 bytes dropped"), 1u);
  // No unit end at all, so the worker cannot wait for one: it has to give up the bytes it holds,
  // and says so once.
  Bytes endless(20000, 0x41);
  ports->inject(kPort, endless);
  settle();
  EXPECT_EQ(count_logs("received bytes without a unit end dropped"), 1u);
  ports->inject(kPort, on_line(board_frame(*b.id, 256, 0x42)));
  settle();
  EXPECT_EQ(hal_frames().size(), 1u) << "the line still works";
  EXPECT_FALSE(ended);
}

TEST_F(WorkerTest, ResetLabDevicesForgetsBoardsWithoutReportingThem) {
  Board b;
  start_with_board(b);
  bus_events();
  // Without an answer the board stays forgotten, and the one reset counted below is the one
  // ResetLabDevices caused.
  b.answers_reset = false;
  seen.clear();
  bus.send(ev::ResetLabDevices{});
  step(5ms);
  EXPECT_EQ(seen_with(codes::kReset).size(), 1u);
  EXPECT_TRUE(events_of<ev::MissingDevice>(bus_events()).empty());
}

// An I/O error ends the worker for good: it reports its boards missing, tells the manager and
// closes the port. Compare ShutdownEndsSilently, where the same end sends neither report.
TEST_F(WorkerTest, FailuresEndTheWorkerAndReportIt) {
  struct Case {
    const char* name;
    bool read;  // else a write
  };
  for (const auto c : {Case{"write error", false}, Case{"read error", true}}) {
    SCOPED_TRACE(c.name);
    ended = false;
    inbox.reset();
    read_upto = 0;
    ports->clear_writes(kPort);
    Board b;
    boards = {};
    start_with_board(b);
    bus_events();
    if (c.read) ports->fail_read(kPort, EIO);
    else ports->script_writes(kPort, {EIO});
    step(300ms);
    EXPECT_TRUE(ended);
    EXPECT_EQ(events_of<ev::MissingDevice>(bus_events()), std::vector<std::uint8_t>{*b.id});
    auto report = mgr.second.try_recv();
    ASSERT_TRUE(report);
    EXPECT_EQ(kit::debug(**report), "InterfaceError(Serial(0))");
    EXPECT_FALSE(ports->is_open(kPort)) << "the port is closed";
    lab->clear();
  }
}

TEST_F(WorkerTest, OpenFailureIsReported) {
  struct Case {
    int err;
    const char* level_hint;
  };
  for (const auto c : {Case{EBUSY, "busy"}, Case{EACCES, "denied"}}) {
    SCOPED_TRACE(c.level_hint);
    ended = false;
    ports->add(kPort);
    ports->fail_open(kPort, c.err);
    logs.clear();
    // The worker ends within this settle, without the clock moving, so a failed open is reported
    // at once and not retried after a pause.
    start();
    EXPECT_TRUE(ended);
    auto report = mgr.second.try_recv();
    ASSERT_TRUE(report);
    EXPECT_EQ(kit::debug(**report), "InterfaceError(Serial(0))");
    EXPECT_EQ(count_logs("DeviceCommWorker[0] error opening port"), 1u);
  }
}

// The board is present when the Shutdown comes, so a MissingDevice would be possible; an ordered
// end must not report one.
TEST_F(WorkerTest, ShutdownEndsSilently) {
  for (bool from_bus : {true, false}) {
    SCOPED_TRACE(from_bus ? "bus" : "inbox");
    ended = false;
    ports->clear_writes(kPort);
    read_upto = 0;
    Board b;
    boards = {};
    start_with_board(b);
    bus_events();
    if (from_bus) bus.send(ev::Shutdown{});
    else ASSERT_TRUE(inbox->try_send(std::make_shared<const ev::GlobalEvent>(ev::Shutdown{})));
    settle();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(events_of<ev::MissingDevice>(bus_events()).empty());
    EXPECT_FALSE(mgr.second.try_recv()) << "no InterfaceError";
    EXPECT_FALSE(ports->is_open(kPort));
    lab->clear();
  }
}

}  // namespace
}  // namespace kt_bg::comm::serial::testing
