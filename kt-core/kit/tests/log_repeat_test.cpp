/*
 * Pins down when kit::log::Repeated writes a line and what the line says, then checks the text
 * helpers clip and hex_bytes. The Repeated tests follow one pattern: Capture installs a filter and
 * a callback, a ManualClock supplies the time, and take() collects what the calls logged. Because
 * time moves just by advance(), intervals of many seconds are tested exactly and without waiting.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/log.hpp"
#include "kit/log_repeat.hpp"

namespace {

using kit::log::Level;

// Records the lines of one target while alive.
struct Capture {
  std::vector<std::string> lines;
  // Filter and callback are global and the callback holds this, so a Capture must stay where it
  // was built and two must not overlap. The destructor removes the callback before lines is
  // destroyed.
  explicit Capture(std::string filter = "info") {
    kit::log::set_filter(filter);
    kit::log::set_capture([this](const kit::log::Record& r) {
      if (r.target == "kit::test") lines.push_back(std::string(kit::log::level_name(r.level)) + " " + std::string(r.message));
    });
  }
  ~Capture() {
    kit::log::set_capture({});
    kit::log::set_filter("");
  }
  // Empties the store as it returns it, so each check sees just the lines logged since the
  // previous take().
  std::vector<std::string> take() { return std::exchange(lines, {}); }
};

TEST(Repeated, LogsOnceThenACountEveryIntervalAndAgainOnChangeOrClear) {
  struct Step {
    const char* what;
    kit::time::Millis advance;  // before the step
    const char* fail;           // nullptr: clear()
    std::vector<std::string> lines;
  };
  // The clock starts at 5000 ms and the first line is written there. Repeats at 5001, 14001 and
  // 15000 make "3 more in 10 s", the last one being exactly 10000 ms after the line. That count
  // starts a new interval: the repeat at 15001 is reported at 15006, when the text changes, and 6
  // ms is printed as 0 s because seconds are cut to whole ones.
  const Step steps[] = {
      {"first failure", 0, "uart2 timeout", {"ERROR uart2 timeout"}},
      {"a repeat within the interval", 1, "uart2 timeout", {}},
      {"another repeat", 9'000, "uart2 timeout", {}},
      {"a repeat 10 s after the line", 999, "uart2 timeout", {"ERROR uart2 timeout (and 3 more in 10 s)"}},
      {"a repeat after the count", 1, "uart2 timeout", {}},
      {"a changed text", 5, "uart2 framing", {"ERROR uart2 timeout (and 1 more in 0 s)", "ERROR uart2 framing"}},
      {"the changed text again", 1, "uart2 framing", {}},
      {"cleared", 1, nullptr, {"ERROR uart2 framing (and 1 more in 0 s)", "INFO cleared: uart2 framing"}},
      {"cleared twice", 1, nullptr, {}},
      {"the old text after the clear", 1, "uart2 timeout", {"ERROR uart2 timeout"}},
      {"cleared without repeats", 1, nullptr, {"INFO cleared: uart2 timeout"}},
  };
  Capture capture;
  kit::time::ManualClock clock{5'000};
  kit::log::Repeated repeated("kit::test", Level::Error, clock);
  for (const auto& s : steps) {
    // Time moves first, so the call below already sees the step's time. The object keeps reading
    // this same clock, which must therefore outlive it.
    clock.advance(s.advance);
    if (s.fail)
      repeated.fail("{}", s.fail);
    else
      repeated.clear();
    EXPECT_EQ(capture.take(), s.lines) << s.what;
  }
}

TEST(Repeated, OneLinePerIntervalHoweverManyPasses) {
  Capture capture;
  kit::time::ManualClock clock;
  kit::log::Repeated repeated("kit::test", Level::Warn, clock);
  // The calls fall at 0 to 59999 ms. Lines come at 0, 10000, 20000, 30000, 40000 and 50000, which
  // makes six; the next would be due at 60000. The first count covers the repeats at 1 to 10000
  // ms, hence 10000.
  for (int ms = 0; ms < 60'000; ++ms) {  // a 1 ms loop failing for a minute
    repeated.fail("mio{} read failed", 1);
    clock.advance(1);
  }
  const auto lines = capture.take();
  ASSERT_EQ(lines.size(), 6u) << "the first line and a count every 10 s";
  EXPECT_EQ(lines[0], "WARN mio1 read failed");
  EXPECT_EQ(lines[1], "WARN mio1 read failed (and 10000 more in 10 s)");
}

TEST(Repeated, KeysKeepTwoFailingDevicesApart) {
  Capture capture;
  kit::time::ManualClock clock;
  kit::log::Repeated repeated("kit::test", Level::Error, clock);
  // Passes 0 to 999 run at 0 to 99900 ms. Each key logs at pass 0 and then a count at passes 100,
  // 200 and so on to 900, each covering 100 repeats. With one shared state the two alternating
  // texts would look like a change on each call.
  for (int pass = 0; pass < 1000; ++pass) {  // 100 ms passes, each failing on two devices
    repeated.fail_for(1, "device {} failed", 1);
    repeated.fail_for(2, "device {} failed", 2);
    clock.advance(100);
  }
  // The clock now stands at 100000 ms, 10 s after the count at pass 900. Passes 901 to 999 are
  // still unreported, so clearing key 1 first writes "99 more" and then the cleared line.
  repeated.clear(1);
  EXPECT_EQ(capture.take(), (std::vector<std::string>{
                                "ERROR device 1 failed", "ERROR device 2 failed",
                                "ERROR device 1 failed (and 100 more in 10 s)", "ERROR device 2 failed (and 100 more in 10 s)",
                                "ERROR device 1 failed (and 100 more in 10 s)", "ERROR device 2 failed (and 100 more in 10 s)",
                                "ERROR device 1 failed (and 100 more in 10 s)", "ERROR device 2 failed (and 100 more in 10 s)",
                                "ERROR device 1 failed (and 100 more in 10 s)", "ERROR device 2 failed (and 100 more in 10 s)",
                                "ERROR device 1 failed (and 100 more in 10 s)", "ERROR device 2 failed (and 100 more in 10 s)",
                                "ERROR device 1 failed (and 100 more in 10 s)", "ERROR device 2 failed (and 100 more in 10 s)",
                                "ERROR device 1 failed (and 100 more in 10 s)", "ERROR device 2 failed (and 100 more in 10 s)",
                                "ERROR device 1 failed (and 100 more in 10 s)", "ERROR device 2 failed (and 100 more in 10 s)",
                                "ERROR device 1 failed (and 100 more in 10 s)", "ERROR device 2 failed (and 100 more in 10 s)",
                                "ERROR device 1 failed (and 99 more in 10 s)", "INFO cleared: device 1 failed"}))
      << "device 2 still fails: no clear line for it";
}

TEST(Repeated, KeysBeyondTheBoundReplaceTheOldest) {
  Capture capture;
  kit::time::ManualClock clock;
  kit::log::Repeated repeated("kit::test", Level::Error, clock);
  // The bound is inclusive, so this adds one key more than can be held and the last one pushes out
  // key 0. The 1 ms step gives each key a different age, which makes the oldest unambiguous.
  for (std::uint64_t key = 0; key <= kit::log::Repeated::kMaxKeys; ++key) {
    repeated.fail_for(key, "connection {} bad", key);
    clock.advance(1);
  }
  capture.take();
  // A forgotten key is logged as a first failure, without a count. Taking it in again needs a
  // place too, and the check below shows that the newest key is not the one given up for it.
  repeated.fail_for(0, "connection {} bad", 0);
  EXPECT_EQ(capture.take(), std::vector<std::string>{"ERROR connection 0 bad"}) << "key 0 was the oldest: replaced";
  repeated.fail_for(kit::log::Repeated::kMaxKeys, "connection {} bad", kit::log::Repeated::kMaxKeys);
  EXPECT_TRUE(capture.take().empty()) << "the newest key is still tracked";
}

TEST(Repeated, AFilteredLevelFormatsAndCountsNothing) {
  // Both the Warn failure and the Info line of a clear lie below error, so neither call may reach
  // the callback.
  Capture capture("error");
  kit::time::ManualClock clock;
  kit::log::Repeated repeated("kit::test", Level::Warn, clock);
  repeated.fail("{}", "hidden");
  repeated.clear();
  EXPECT_TRUE(capture.take().empty());
}

TEST(Clip, PeerTextIsCutToItsLimitOnACharacterBoundary) {
  const std::string e_acute = "\xC3\xA9";  // two bytes
  // max counts bytes, not characters, and the suffix with the full length comes on top of it.
  // After six digits the two-byte character ends at byte 8 and stays; after seven it would end at
  // byte 9, so it is dropped whole and 7 bytes remain.
  struct Case {
    const char* what;
    std::string text;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"short text unchanged", "hello", 8, "hello"},
      {"exactly the limit", "12345678", 8, "12345678"},
      {"cut with the length", "123456789", 8, "12345678... (9 bytes)"},
      {"a character that fits stays", "123456" + e_acute, 8, "123456" + e_acute},
      {"a character across the limit goes whole", "1234567" + e_acute, 8, "1234567... (9 bytes)"},
      {"default limit", std::string(70'000, 'a'), kit::log::kPeerTextMax, std::string(256, 'a') + "... (70000 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(kit::log::clip(c.text, c.max), c.out) << c.what;
  EXPECT_EQ(kit::log::clip(std::string(300, 'b')), std::string(256, 'b') + "... (300 bytes)") << "default limit";
}

TEST(HexBytes, ListsBytesInUpperCaseHexadecimal) {
  const std::vector<std::uint8_t> bytes{0x01, 0x0A, 0xFF, 0x00};
  // width is a minimum number of digits: 0x0A prints as A with 0 and as 0A with 2. FF needs no
  // padding either way.
  struct Case {
    int width;
    const char* out;
  } cases[] = {{0, "[1, A, FF, 0]"}, {2, "[01, 0A, FF, 00]"}};
  for (const auto& c : cases) EXPECT_EQ(kit::log::hex_bytes(bytes, c.width), c.out) << "width " << c.width;
  EXPECT_EQ(kit::log::hex_bytes({}), "[]");
}

}  // namespace
