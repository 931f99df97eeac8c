/*
 * Checks the socket's contract without CAN hardware: interface lookup failures on the real open,
 * and everything else on the local pair. Each coroutine test runs on its own io_context through
 * run, with one end of the pair writing and the other reading.
 */
#include "isotp_socket/lib.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <chrono>
#include <numeric>
#include <optional>
#include <vector>

namespace isotp_socket {
namespace {

namespace asio = boost::asio;

// Runs `body` to its end on a fresh io_context.
template <class F>
void run(F body) {
  asio::io_context io;
  auto done = asio::co_spawn(io, body(io.get_executor()), asio::use_future);
  io.run();
  // Rethrows an exception that escaped the body, which would otherwise be lost in the future.
  done.get();
}

// Counts 1, 2, 3 and wraps from 255 to 0, so misplaced or missing bytes show up.
std::vector<std::uint8_t> bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{1});
  return v;
}

TEST(IsoTpSocket, AnUnknownInterfaceIsALookupError) {
  asio::io_context io;
  // The first two names fail in the system lookup; the last, 27 characters, is refused by the
  // length check before it.
  for (const char* name : {"nosuchcan0", "", "a-name-longer-than-ifnamsiz"}) {
    auto s = IsoTpSocketA::open(io.get_executor(), name, 0x201, 0x181);
    ASSERT_FALSE(s) << name;
    EXPECT_TRUE(s.error().is<Lookup>()) << name << ": " << kit::debug(s.error());
  }
}

TEST(IsoTpSocket, OnePduPerReadOfEverySize) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = IsoTpSocketA::pair(ex);
    EXPECT_TRUE(p);
    auto& [mine, node] = *p;
    EXPECT_TRUE(mine.get_buffer().empty()) << "nothing read yet";
    // All four PDUs are queued before the first read, so merged messages would show as a first
    // read longer than 1 byte.
    for (std::size_t n : {1u, 7u, 100u, 4095u}) {
      auto w = node.write(bytes(n));
      EXPECT_TRUE(w) << n;
      EXPECT_TRUE(co_await w->run()) << n;
    }
    for (std::size_t n : {1u, 7u, 100u, 4095u}) {
      EXPECT_TRUE(co_await mine.next()) << n;
      auto got = mine.get_buffer();
      EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()), bytes(n)) << n;
    }
  });
}

TEST(IsoTpSocket, ADroppedWriteClosesOnlyItsDuplicate) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = IsoTpSocketA::pair(ex);
    auto& [mine, node] = *p;
    { auto dropped = mine.write(bytes(3)); EXPECT_TRUE(dropped); }
    auto w = mine.write(bytes(5));
    // Only the clone is run; w itself never sends. Had the dropped 3-byte write gone out, the node
    // would read 3 bytes first, not 5.
    auto retry = w->try_clone();
    EXPECT_TRUE(retry);
    EXPECT_TRUE(co_await retry->run()) << "a clone writes the same PDU";
    EXPECT_TRUE(co_await node.next());
    EXPECT_EQ(node.get_buffer().size(), 5u) << "the dropped write sent nothing";
    auto clone = mine.try_clone();
    EXPECT_TRUE(clone);
    EXPECT_TRUE(clone->get_buffer().empty()) << "a clone starts with an empty buffer";
  });
}

TEST(IsoTpSocket, DebugForms) {
  EXPECT_EQ(kit::debug(Error(kit::Case<"Lookup", int>{19})), "Lookup { source: 19 }");
  // rfind from position 0 is a prefix test, leaving the rest of the text free; EAGAIN is 11 on
  // Linux.
  EXPECT_EQ(kit::debug(Error::io(EAGAIN)).rfind("Io { source: Os { code: 11", 0), 0u) << kit::debug(Error::io(EAGAIN));
}

}  // namespace
}  // namespace isotp_socket
