#include "kit/heap.hpp"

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

void release_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace kit::heap
