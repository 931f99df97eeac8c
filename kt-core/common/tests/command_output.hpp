// For tests that check the program's output with another reader (python3's zipfile
// reading a package, say): what a shell command line prints.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace test_support {

// What `command` prints on its standard output; "<python failed>" is appended when it
// fails, and why it could not start when it did not.
inline std::string output_of(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return std::string("<could not start: ") + std::strerror(errno) + ">";
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0) out += "<python failed>";
  return out;
}

}  // namespace test_support
