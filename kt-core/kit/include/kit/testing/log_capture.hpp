// Every log line written while a test holds a LogCapture (from any thread).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/log.hpp"

namespace kit::testing {

struct LoggedLine {
  kit::log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture() {
    kit::log::set_capture([this](const kit::log::Record& r) {
      std::lock_guard lock(mutex_);
      lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
    });
  }
  ~LogCapture() { kit::log::set_capture({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LoggedLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Whether some message so far holds `text`.
  bool said(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_)
      if (line.message.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LoggedLine> lines_;
};

}  // namespace kit::testing
