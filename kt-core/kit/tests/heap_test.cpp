/*
 * Exercises the GiveBack policy, whose pass() decides whether freed memory goes back to the system
 * and reports resident size before and after. One test runs a script against a fake heap, the
 * other floods the real process heap. Steps depend on the ones before, since the policy and heap
 * carry state from pass to pass.
 */
#include "kit/heap.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "kit/testing/fake_heap.hpp"

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(GiveBack, ReleasesFreedMemoryOnceItIsWorthIt) {
  enum class Op { None, Allocate, Free, Reuse };
  struct Step {
    const char* what;
    Op op;
    std::size_t mib;
    bool released;
  };
  // The bound is 8 MiB. Near the end, 4 MiB freed stays under it, and 6 more make 10, so that pass
  // releases.
  const Step steps[] = {
      {"the first look", Op::None, 0, false},
      {"a flood's buffers, live", Op::Allocate, 64, false},
      {"still live", Op::None, 0, false},
      {"the flood over: its buffers freed", Op::Free, 64, true},
      {"idle, the free blocks handed back already", Op::None, 0, false},
      {"half of them used again", Op::Reuse, 32, false},
      {"and freed again", Op::Free, 32, true},
      {"idle again", Op::None, 0, false},
      {"a little freed: not worth a walk", Op::Allocate, 4, false},
      {"", Op::Free, 4, false},
      {"more freed, the slack over the bound since the release", Op::Allocate, 6, false},
      {"", Op::Free, 6, true},
  };
  kit::testing::FakeHeap heap;
  kit::heap::GiveBack policy(heap, 8 * kMiB);
  std::size_t releases = 0;
  for (const auto& step : steps) {
    switch (step.op) {
      case Op::None: break;
      case Op::Allocate: heap.allocate(step.mib * kMiB); break;
      case Op::Free: heap.free(step.mib * kMiB); break;
      case Op::Reuse: heap.reuse(step.mib * kMiB); break;
    }
    const auto pass = policy.pass();
    EXPECT_EQ(pass.released, step.released) << step.what;
    releases += step.released;
    // The heap's own count must agree, which catches a release that pass() does not report.
    EXPECT_EQ(heap.releases(), releases) << step.what;
    if (pass.released) {
      EXPECT_LT(pass.resident_after, pass.resident_before) << step.what;
    }
  }
  EXPECT_EQ(heap.resident(), 30 * kMiB) << "every freed byte went back in the end";
}

// The process's own allocator: many small blocks between live ones, freed, stay resident
// until the policy hands them back. The sanitizers bring allocators of their own, which
// neither report to mallinfo2 nor trim.
TEST(GiveBack, TheProcessHeapGivesBackWhatAFloodFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator replaces the C library's";
#else
  const auto heap = kit::heap::process_heap();
  kit::heap::GiveBack policy(*heap, 8 * kMiB);
  (void)policy.pass();
  constexpr std::size_t kBlock = 2048;  // below every mmap threshold
  // 64 MiB in 2 KiB blocks is 32768 pointers.
  std::vector<char*> blocks(64 * kMiB / kBlock);
  for (auto& b : blocks) {
    b = static_cast<char*>(std::malloc(kBlock));
    ASSERT_NE(b, nullptr);
    // Writing to the block makes its pages resident.
    std::memset(b, 1, kBlock);
  }
  // One block in 64 stays live, so the freed ones are not the heap's top alone.
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (i % 64 != 0) std::free(std::exchange(blocks[i], nullptr));
  const auto pass = policy.pass();
  // Freed entries were set to null, which free ignores, so this frees the 512 survivors.
  for (auto* b : blocks) std::free(b);
  EXPECT_TRUE(pass.released);
  // Adding on the left avoids unsigned wraparound if resident memory grew.
  EXPECT_LT(pass.resident_after + 32 * kMiB, pass.resident_before)
      << "resident " << pass.resident_before / kMiB << " MiB before, " << pass.resident_after / kMiB << " MiB after";
  // The survivors come to 1 MiB, below the 8 MiB bound.
  EXPECT_FALSE(policy.pass().released) << "nothing more to give back";
#endif
}

}  // namespace
