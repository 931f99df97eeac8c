// An io_context run by several threads at once, for the tests of components that combine
// coroutine loops. The program's runtimes run one thread per core, so a test on a single
// thread never sees two loops of a worker run at the same time; these helpers let it.
//
//   kt_events::testing::settle(io);          // kThreads threads poll until nothing moves
//   kt_events::testing::run_until(io, done, 5s);  // settle, wait for the next handler, ...
//   kt_events::testing::run(io);             // kThreads threads run() until it runs out of work
//   kt_events::testing::IoThreads pool(io);  // kThreads threads run() in the background
//
// Test-only (no production code includes it).
#pragma once

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace kt_events::testing {

inline constexpr unsigned kThreads = 4;
inline constexpr int kMaxRounds = 100000;

// Runs every handler that is ready, on `threads` threads at once, in rounds: each thread
// polls, then all wait for each other. Ends after three rounds in a row in which no thread
// ran anything (or after `max_rounds`, or at the first round's end past `until`); whether
// it went quiet. On a busy machine a round can outlast a short timer's period, so that
// the context never goes quiet: the time bound lets the caller look in all the same.
// Between two calls no handler runs, so the calling thread may read and change what the
// handlers share.
inline bool settle(boost::asio::io_context& io, unsigned threads = kThreads, int max_rounds = kMaxRounds,
                   std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max()) {
  io.restart();
  std::atomic<std::size_t> ran{0};
  int idle = 0;
  int rounds = 0;
  bool done = false;
  // Runs alone, once every thread has arrived: no handler is running then.
  auto round_end = [&]() noexcept {
    idle = ran.exchange(0) == 0 ? idle + 1 : 0;
    done = idle >= 3 || ++rounds >= max_rounds || std::chrono::steady_clock::now() >= until;
  };
  std::barrier sync(static_cast<std::ptrdiff_t>(threads), round_end);
  auto poller = [&] {
    while (!done) {
      ran += io.poll();
      sync.arrive_and_wait();
    }
  };
  std::vector<std::jthread> others;
  for (unsigned i = 1; i < threads; ++i) others.emplace_back(poller);
  poller();
  others.clear();  // joins
  return idle >= 3;
}

// Runs `io` until `done()` holds or `timeout` has passed; whether `done()` holds. What is
// ready runs on `threads` threads (settle); between bursts the calling thread waits for
// the next handler (a timer, a socket, work finished off the context). `done` is called
// only while no handler runs, and at least every kLookEvery while handlers keep coming.
inline constexpr std::chrono::milliseconds kLookEvery{20};
template <class Done>
bool run_until(boost::asio::io_context& io, Done done, std::chrono::steady_clock::duration timeout,
               unsigned threads = kThreads) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    settle(io, threads, kMaxRounds, std::min(end, std::chrono::steady_clock::now() + kLookEvery));
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
}

// Runs `io` on `threads` threads (the caller's among them) until it runs out of work or
// is stopped.
inline void run(boost::asio::io_context& io, unsigned threads = kThreads) {
  io.restart();
  std::vector<std::jthread> others;
  for (unsigned i = 1; i < threads; ++i) others.emplace_back([&io] { io.run(); });
  io.run();
}

// `threads` threads that run `io` from construction until destruction (which stops `io`
// and joins them); meanwhile the test waits on its events with a deadline.
class IoThreads {
 public:
  explicit IoThreads(boost::asio::io_context& io, unsigned threads = kThreads) : io_(io), work_(io.get_executor()) {
    io_.restart();
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() { stop(); }
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // Lets the threads end once the io_context runs out of work, and joins them.
  void join() {
    work_.reset();
    threads_.clear();
  }
  // Stops the io_context at once and joins the threads.
  void stop() {
    work_.reset();
    io_.stop();
    threads_.clear();
  }

 private:
  boost::asio::io_context& io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::jthread> threads_;
};

}  // namespace kt_events::testing
