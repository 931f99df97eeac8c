/*
 * Turns a failed host command into one line of text chosen by the error's kind; only the spawn and
 * i/o texts carry the system error's message.
 */
#include "kt_util/command_runner.hpp"

namespace kt_util {

std::string CommandError::to_string() const {
  switch (kind) {
    case Kind::Disabled:
      return "host commands are disabled in this deployment: " + program;
    case Kind::Spawn:
      return "cannot run " + program + ": " + code.message();
    case Kind::Io:
      return "i/o error while running " + program + ": " + code.message();
    case Kind::TimedOut:
      return program + " did not finish in time and was killed";
  }
  return "cannot run " + program;
}

}  // namespace kt_util
