// What one recipe run may take of this host's processes, memory and CPU, and the
// controller's own standing with the kernel's OOM killer.
//
// The limits are set in the child before exec (spawn.hpp, SpawnRequest::limits), so they
// hold for the recipe and everything it starts, and never for this program:
// - processes: RLIMIT_NPROC, which the kernel counts per real user id. As root every
//   account's recipes run as an id of their own (confine.hpp), so the limit is that
//   account's. In a user namespace of the run (an unprivileged program with PID
//   namespaces) the kernel counts that namespace's processes: the limit is the run's.
//   An unprivileged program without one shares its own account's count with every
//   recipe (and its own threads count in it), so one run's processes leave the others
//   fewer; this program itself is never held to the limit;
// - memory: RLIMIT_DATA for each process (its heap and private memory), and the bound of
//   the run as a whole, which the recipe monitor keeps (run_memory in spawn.hpp);
// - CPU: a nice value below this program's;
// - the OOM killer: the highest score (oom_score_adj 1000), so it takes a recipe first.
//
// Thread-safety: plain data; the functions are safe to call from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "common/io.hpp"

namespace common::system {

inline constexpr std::uint32_t kDefaultRecipeProcessLimit = 256;
// How much nicer than this program a recipe runs (and at least this nice).
inline constexpr int kRecipeNice = 10;
inline constexpr int kRecipeOomScoreAdj = 1000;
// What a root controller sets for itself at start.
inline constexpr int kControllerOomScoreAdj = -500;

struct RunLimits {
  std::uint64_t processes = kDefaultRecipeProcessLimit;  // RLIMIT_NPROC, soft and hard
  std::uint64_t memory_bytes = 0;                        // RLIMIT_DATA of each process; 0: none
  // The largest file the run may write (RLIMIT_FSIZE), with SIGXFSZ ignored, so that a
  // write past it fails with EFBIG (Python raises OSError "File too large") instead of
  // ending the process unexplained; 0: none.
  std::uint64_t file_bytes = 0;
};

// Half of this host's physical memory; 0 when it cannot be told.
std::uint64_t half_of_physical_memory();

// A root program lowers its own OOM score to kControllerOomScoreAdj, unless it is lower
// already (an init system may have set one); an unprivileged one (or root without
// CAP_SYS_RESOURCE) may only raise its score and leaves it. Gives the score set, none
// when it was left. Call once at start.
std::expected<std::optional<int>, io::Error> lower_own_oom_score();

namespace detail {

// In the forked child before exec, with async-signal-safe calls only; 0, or the errno of
// the step that failed. The process, memory and file size limits and the nice value:
// before the child drops to another account (the kernel then checks the account's count).
int set_run_limits(const RunLimits& limits) noexcept;
// The OOM score. Writing its own oom_score_adj needs a process that is root or dumpable:
// before dropping to another account, and in a user namespace once its maps are written.
int set_run_oom_score() noexcept;

}  // namespace detail

}  // namespace common::system
