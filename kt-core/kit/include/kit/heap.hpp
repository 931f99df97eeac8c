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

// Hands the free pages anywhere in the heap back to the kernel, not only at its top.
// For the end of a rare large piece of work that freed many small blocks (a parsed
// upload): they sit between live ones, where keep_freed_memory()'s threshold never
// applies, and would stay resident. Costs a walk over the heap; does nothing on other C
// libraries.
void release_freed_memory();

}  // namespace kit::heap
