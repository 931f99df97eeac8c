// An owned file descriptor: closed on every path out of the scope that holds it.
//
// A descriptor that was written to should be closed with close_checked(), because
// close(2) may report a deferred write error (NFS, a full disk) that must not be lost.
#pragma once

#include <expected>
#include <utility>

#include "common/io.hpp"

namespace common::fs {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the held descriptor (errors ignored) and takes `fd` instead.
  void reset(int fd = -1);
  // Gives up the held descriptor without closing it; the object is empty after.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor and reports close(2)'s error; the object is empty after.
  std::expected<void, io::Error> close_checked();

 private:
  int fd_ = -1;
};

}  // namespace common::fs
