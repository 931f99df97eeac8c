// Allocator settings for a long-lived process that builds and frees the same large
// texts over and over (the live form every live interval, setup replies), and the
// policy that hands freed memory back to the kernel once a burst of work is over.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

namespace kit::heap {

// How much free memory at the top of the heap the allocator keeps instead of handing it
// back to the kernel after every free.
inline constexpr std::size_t kKeptFreeBytes = std::size_t{8} << 20;

// The most malloc arenas the process uses. glibc makes up to eight per core on 64-bit
// (two on 32-bit) as threads contend, and each keeps its own free memory and top; the
// program's threads (one per core on each runtime, the HTTP I/O and request workers)
// would otherwise spread a flood's garbage over dozens of them.
inline constexpr int kArenas = 4;

// Keeps up to kKeptFreeBytes of freed heap for reuse. With glibc's default (128 KiB) a
// loop that builds and drops a few hundred kilobytes of JSON returns the heap top on
// every pass and then faults it in again, which costs several times the work itself.
// Call once at program start, before other threads exist. Does nothing on other C
// libraries.
void keep_freed_memory();

// Bounds the malloc arenas to kArenas. Call once at program start, before other threads
// exist (an arena made before stays). Does nothing on other C libraries.
void bound_arenas();

// Hands the free pages anywhere in the heap back to the kernel, not only at its top.
// For the end of a rare large piece of work that freed many small blocks (a parsed
// upload): they sit between live ones, where keep_freed_memory()'s threshold never
// applies, and would stay resident. Costs a walk over the heap; does nothing on other C
// libraries.
void release_freed_memory();

// The allocator as the housekeeping worker sees it. Calls may come from any one thread
// at a time.
class Heap {
 public:
  virtual ~Heap() = default;
  // The process's resident memory.
  virtual std::size_t resident_bytes() = 0;
  // The bytes of the blocks in use (live), every arena and the blocks mapped on their
  // own; none when the C library cannot say. Takes each arena's lock for a walk over its
  // bins: not for every allocation's path.
  virtual std::optional<std::size_t> in_use_bytes() = 0;
  // Hands the free pages back (release_freed_memory()).
  virtual void release() = 0;
};

// The process's own allocator (glibc's mallinfo2) and /proc/self/statm. On other C
// libraries the bytes in use are unknown, so GiveBack never releases.
std::shared_ptr<Heap> process_heap();

// When freed memory is worth handing back. The slack is the resident memory that no
// live block holds (freed blocks whose pages are still resident, and the rest of the
// process: code, stacks); freed memory is handed back when the slack has grown by
// `worth` or more over the least it was since the last release (or the first look).
// Memory that became live and stays so is no slack, and a heap whose free blocks were
// handed back already has no more of it, so an idle program is not walked again and
// again; a flood that ends leaves its buffers free and their pages resident, which is
// slack.
//
// Not thread-safe: one owner calls pass(), at intervals (the housekeeping worker's tick).
class GiveBack {
 public:
  explicit GiveBack(Heap& heap, std::size_t worth = kKeptFreeBytes) : heap_(heap), worth_(worth) {}
  GiveBack(const GiveBack&) = delete;
  GiveBack& operator=(const GiveBack&) = delete;

  struct Pass {
    bool released = false;
    std::size_t resident_before = 0;
    std::size_t resident_after = 0;
  };
  // One look at the heap, releasing when it is worth it.
  Pass pass();

 private:
  Heap& heap_;
  const std::size_t worth_;
  std::optional<std::size_t> low_;  // the least slack since the last release
};

}  // namespace kit::heap
