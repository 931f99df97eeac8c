// For tests that wait on something running on its own time (a real child process, a
// socket peer, another thread): polls a condition until it holds or the deadline
// passes. Not a fixed sleep: the wait ends as soon as the condition holds; the deadline
// only bounds a failing test.
#pragma once

#include <chrono>
#include <thread>

namespace kit::testing {

template <class Pred>
bool eventually(Pred&& holds, std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (holds()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace kit::testing
