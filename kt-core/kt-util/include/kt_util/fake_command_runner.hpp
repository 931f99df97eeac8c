// An in-memory CommandRunner for tests: records every call (argv and standard input),
// answers with scripted replies in call order, and can fail on the Nth call.
//
// When the script is used up, a call answers with `default_reply` (exit 0, no output).
// Thread-safe, so that code running host commands from worker threads can use it too.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kt_util/command_runner.hpp"

namespace kt_util {

class FakeCommandRunner final : public CommandRunner {
 public:
  struct Call {
    std::vector<std::string> argv;
    std::optional<std::string> stdin_text;
  };
  using Reply = std::expected<CommandOutput, CommandError>;

  std::expected<CommandOutput, CommandError> run(const CommandRequest& request) override;

  // Queues the reply of the next unanswered call.
  void push_reply(Reply reply);
  // Shorthand: a child that exited with `exit_code` after printing `out` and `err`.
  void push_output(std::string out, int exit_code = 0, std::string err = {});
  // The call numbered `n` (1 = the first call) fails with `error` instead of using the
  // script; the scripted reply it would have taken stays for the next call.
  void fail_on_call(std::size_t n, CommandError error);
  void set_default_reply(Reply reply);

  std::vector<Call> calls() const;
  std::size_t call_count() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Reply> script_;
  std::map<std::size_t, CommandError> failures_;
  Reply default_reply_ = CommandOutput{};
  std::vector<Call> calls_;
};

}  // namespace kt_util
