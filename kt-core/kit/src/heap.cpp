#include "kit/heap.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kit::heap {

void keep_freed_memory() {
#if defined(__GLIBC__)
  // Setting the trim threshold also fixes the mmap threshold at its default, so single
  // blocks above 128 KiB still come from (and go back to) the kernel directly.
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeBytes));
#endif
}

void bound_arenas() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, kArenas);
#endif
}

void release_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

namespace {

// The second field of /proc/self/statm (resident pages); 0 when it cannot be read.
std::size_t statm_resident_bytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  unsigned long long size = 0;
  unsigned long long resident = 0;
  if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) return 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(page > 0 ? page : 4096);
}

class ProcessHeap final : public Heap {
 public:
  std::size_t resident_bytes() override { return statm_resident_bytes(); }
  std::optional<std::size_t> in_use_bytes() override {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#else
    return std::nullopt;
#endif
  }
  void release() override { release_freed_memory(); }
};

}  // namespace

std::shared_ptr<Heap> process_heap() { return std::make_shared<ProcessHeap>(); }

GiveBack::Pass GiveBack::pass() {
  Pass out;
  const auto in_use = heap_.in_use_bytes();
  out.resident_before = heap_.resident_bytes();
  out.resident_after = out.resident_before;
  if (!in_use) return out;
  // Read apart, the two may disagree by what another thread did in between: no slack
  // then rather than a wrapped one.
  const std::size_t slack = out.resident_before > *in_use ? out.resident_before - *in_use : 0;
  if (!low_ || slack < *low_) low_ = slack;
  if (slack - *low_ < worth_) return out;
  heap_.release();
  out.released = true;
  out.resident_after = heap_.resident_bytes();
  const auto left = heap_.in_use_bytes().value_or(*in_use);
  low_ = out.resident_after > left ? out.resident_after - left : 0;
  return out;
}

}  // namespace kit::heap
