/*
 * Answers command runs without starting anything: each run is logged, then gets the failure
 * planned for its number, else the next scripted reply, else the default. One mutex guards the
 * log, script, failures and default reply.
 */
#include "kt_util/fake_command_runner.hpp"

#include <utility>

namespace kt_util {

std::expected<CommandOutput, CommandError> FakeCommandRunner::run(const CommandRequest& request) {
  std::lock_guard lock(mutex_);
  calls_.push_back(Call{request.argv, request.stdin_text});
  // Taken after the push, so the first call is number 1. A failure planned for call 2 leaves the
  // script untouched, and the reply waiting then goes to call 3.
  const std::size_t number = calls_.size();
  if (auto failure = failures_.find(number); failure != failures_.end())
    return std::unexpected(failure->second);
  if (script_.empty()) return default_reply_;
  Reply reply = std::move(script_.front());
  script_.pop_front();
  return reply;
}

void FakeCommandRunner::push_reply(Reply reply) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(reply));
}

void FakeCommandRunner::push_output(std::string out, int exit_code, std::string err) {
  CommandOutput output;
  output.exit_code = exit_code;
  output.stdout_text = std::move(out);
  output.stderr_text = std::move(err);
  push_reply(std::move(output));
}

void FakeCommandRunner::fail_on_call(std::size_t n, CommandError error) {
  std::lock_guard lock(mutex_);
  failures_.insert_or_assign(n, std::move(error));
}

void FakeCommandRunner::set_default_reply(Reply reply) {
  std::lock_guard lock(mutex_);
  default_reply_ = std::move(reply);
}

std::vector<FakeCommandRunner::Call> FakeCommandRunner::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t FakeCommandRunner::call_count() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

}  // namespace kt_util
