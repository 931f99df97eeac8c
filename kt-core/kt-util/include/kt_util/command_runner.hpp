// The host-command port: every host program the controller runs (sudo, iw, iwgetid,
// wpa_passphrase, wpa_cli, ifconfig, ...) goes through one CommandRunner.
//
// Contract:
// - A program is run from an argument vector, never through a shell, so no argument is
//   ever parsed as shell text. argv[0] is the program: an absolute path, or a bare name
//   looked up on PATH.
// - Secrets (passphrases) travel on standard input, never in argv: argv is visible to
//   every user of the host through /proc/<pid>/cmdline.
// - A run is bounded: it ends after `timeout` (the child's process group is then killed)
//   and at most `output_limit` bytes of each output stream are kept.
// - run() blocks the calling thread until the child has ended; never call it from an
//   I/O thread.
//
// The real implementation is PosixCommandRunner (posix_command_runner.hpp); tests use
// FakeCommandRunner (fake_command_runner.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kt_util {

struct CommandRequest {
  CommandRequest() = default;
  CommandRequest(std::vector<std::string> argv_, std::optional<std::string> stdin_text_ = std::nullopt)
      : argv(std::move(argv_)), stdin_text(std::move(stdin_text_)) {}

  std::vector<std::string> argv;
  // Written to the child's standard input, which is then closed. Unset: the child reads
  // /dev/null.
  std::optional<std::string> stdin_text;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // Bytes kept per output stream; the rest is read and dropped so the child never
  // blocks on a full pipe.
  std::size_t output_limit = 1024 * 1024;
};

struct CommandOutput {
  // The exit status when the child exited; -1 when a signal ended it.
  int exit_code = 0;
  // The signal that ended the child; 0 when it exited.
  int term_signal = 0;
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;
  bool stderr_truncated = false;

  bool success() const { return term_signal == 0 && exit_code == 0; }

  // The first line of what the program wrote to stderr, at most 200 bytes: short enough
  // for a log line and for the reply to a refused request.
  std::string stderr_first_line() const {
    std::string line = stderr_text.substr(0, stderr_text.find('\n'));
    if (line.size() > 200) line.resize(200);
    return line;
  }
};

// Why a program could not be run to its end. A child that ran and failed is not an
// error: its exit status is in CommandOutput.
struct CommandError {
  enum class Kind : std::uint8_t {
    Disabled,  // host programs are not run in this deployment
    Spawn,     // the program could not be started (not found, not executable, ...)
    Io,        // a pipe or wait failed while the program ran
    TimedOut,  // the program did not end in time and was killed
  };
  Kind kind = Kind::Spawn;
  std::string program;
  std::error_code code;

  std::string to_string() const;
  friend bool operator==(const CommandError&, const CommandError&) = default;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual std::expected<CommandOutput, CommandError> run(const CommandRequest& request) = 0;
};

}  // namespace kt_util
