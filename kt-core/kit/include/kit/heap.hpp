// Allocator settings for a long-lived process that builds and frees the same large
// texts over and over (the live form every live interval, setup replies).
#pragma once

#include <cstddef>

namespace kit::heap {

// How much free memory at the top of the heap the allocator keeps instead of handing it
// back to the kernel after every free.
inline constexpr std::size_t kKeptFreeBytes = std::size_t{8} << 20;

// Keeps up to kKeptFreeBytes of freed heap for reuse. With glibc's default (128 KiB) a
// loop that builds and drops a few hundred kilobytes of JSON returns the heap top on
// every pass and then faults it in again, which costs several times the work itself.
// Call once at program start, before other threads exist. Does nothing on other C
// libraries.
void keep_freed_memory();

}  // namespace kit::heap
