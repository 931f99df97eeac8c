// In-memory serial ports and a scripted port listing, for tests.
//
// FakePorts opens the names it was given. Each open port is a local stream socket pair:
// the test plays the board by inject()ing bytes (readable by the program at once) and
// reads what the program wrote from writes(). Writes can be scripted to fail or to
// would-block (an errno per call), reads to fail, the driver's pending output to stay
// non-zero. Thread-safe.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "kt_bg/comm/serial/port.hpp"

namespace kt_bg::comm::serial {

class FakePorts final : public PortOpener {
 public:
  struct Line;

  std::expected<std::unique_ptr<SerialPort>, common::io::Error> open(std::string_view name,
                                                                    std::uint32_t baud_rate) override;

  void add(const std::string& name);
  // The next opens of `name` fail with this errno (0: succeed).
  void fail_open(const std::string& name, int err);
  // Each later write takes the next errno from the script (0: accepted whole).
  void script_writes(const std::string& name, std::vector<int> errnos);
  // The next read fails with this errno (the port is made readable so that it is read).
  void fail_read(const std::string& name, int err);
  // What output_pending() reports: one value per call, the last one repeated.
  void script_pending(const std::string& name, std::vector<std::size_t> values);

  // Bytes from the board; false when the port is not open.
  bool inject(const std::string& name, std::span<const std::uint8_t> bytes);
  // Every write the program made on the port, since it was added.
  std::vector<std::vector<std::uint8_t>> writes(const std::string& name) const;
  void clear_writes(const std::string& name);
  int discards(const std::string& name) const;
  int opens(const std::string& name) const;
  bool is_open(const std::string& name) const;
  std::uint32_t baud_rate(const std::string& name) const;

 private:
  std::shared_ptr<Line> line(const std::string& name) const;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Line>> lines_;
};

// Hands out the listing it was given (or its error) on every call.
class ScriptedEnumerator final : public PortEnumerator {
 public:
  std::expected<std::vector<SerialPortInfo>, common::io::Error> available_ports() override {
    std::lock_guard l(mutex_);
    ++calls_;
    return listing_;
  }
  void set(std::vector<SerialPortInfo> ports) {
    std::lock_guard l(mutex_);
    listing_ = std::move(ports);
  }
  void fail(common::io::Error e) {
    std::lock_guard l(mutex_);
    listing_ = std::unexpected(std::move(e));
  }
  int calls() const {
    std::lock_guard l(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::expected<std::vector<SerialPortInfo>, common::io::Error> listing_ = std::vector<SerialPortInfo>{};
  int calls_ = 0;
};

}  // namespace kt_bg::comm::serial
