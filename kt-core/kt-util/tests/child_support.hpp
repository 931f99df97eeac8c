// Waiting on real child processes and files in tests: every wait has a deadline.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <optional>

#include "common/system/spawn.hpp"
#include "kit/testing/eventually.hpp"

namespace kt_util::test_support {

// Polls `done` until it holds or `limit` passes; whether it held.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return kit::testing::eventually(done, limit);
}

// The wait status of the child once it has ended; none (and the child killed) when it
// does not end in time.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::optional<int> status;
  const bool ended = wait_until(
      [&] {
        auto r = common::system::try_wait(pid);
        if (r && *r) status = **r;
        return !r || status.has_value();
      },
      limit);
  if (!ended) {
    ::kill(pid, SIGKILL);
    int ignored = 0;
    ::waitpid(pid, &ignored, 0);
  }
  return status;
}

}  // namespace kt_util::test_support
