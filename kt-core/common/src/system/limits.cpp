/*
 * Reads the process's soft limit on open descriptors or raises it to the hard limit, giving either
 * as a plain count.
 */
#include "common/system/limits.hpp"

#include <sys/resource.h>

#include <cerrno>

namespace common::system {

namespace {

constexpr std::uint64_t kAssumedLimit = 1024;

std::uint64_t as_count(rlim_t value) {
  // RLIM_INFINITY as a count: large enough for any cap computed from it.
  return value == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(value);
}

}  // namespace

std::uint64_t descriptor_limit() {
  rlimit limit{};
  // Failure is not reported here: the caller gets 1024, while raise_descriptor_limit returns the
  // errno.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kAssumedLimit;
  return as_count(limit.rlim_cur);
}

std::expected<std::uint64_t, io::Error> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(io::Error::os(errno));
  if (limit.rlim_cur != limit.rlim_max) {
    // Going up to the hard limit needs no privilege; only raising the hard limit does.
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(io::Error::os(errno));
  }
  return as_count(limit.rlim_cur);
}

}  // namespace common::system
