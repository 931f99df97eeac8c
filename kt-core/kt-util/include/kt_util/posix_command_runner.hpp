// The real host-command runner: posix_spawn with pipes.
//
// The child gets default handling for every signal and an empty signal mask (the
// controller's own handlers and blocked signals must not leak into host programs), a
// process group of its own (so a timeout can kill sudo and what it started), and no
// descriptor of the controller besides its three standard streams.
//
// Host programs run only when the runner is enabled: the controller administers its host
// only in the Raspberry Pi deployment (`deployment.rpi`). A disabled runner starts
// nothing and answers every run with CommandError::Kind::Disabled.
//
// Thread-safe: run() keeps no state between calls.
#pragma once

#include "kt_util/command_runner.hpp"

namespace kt_util {

class PosixCommandRunner final : public CommandRunner {
 public:
  explicit PosixCommandRunner(bool enabled) : enabled_(enabled) {}

  std::expected<CommandOutput, CommandError> run(const CommandRequest& request) override;

 private:
  bool enabled_;
};

}  // namespace kt_util
