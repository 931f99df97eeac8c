// Confining a child process: what a user's recipe may reach of this host.
//
// A recipe is the user's own code. It must not reach what the program keeps (its
// database, keys and passwords, its settings file, the program itself) nor another
// user's folders or processes, while it keeps the system (the Python installation,
// /tmp, /dev, the network as a client) and the folders named for it: some read-write
// (`kept`), some only readable (`read_only`).
//
// The mechanisms, by what the kernel offers:
// - Landlock: the child may reach every path of the host except the hidden ones; the
//   folders named inside them stay reachable as named. The rules are made in the parent
//   (a walk from / that lists each folder on the way to a hidden path), the child only
//   restricts itself. A Landlock child cannot trace or read /proc of a process outside
//   its own domain; where the kernel handles TCP (ABI 4) it may not bind a TCP port
//   (it could otherwise listen on a port a browser trusts); from ABI 6 it may neither
//   signal nor reach the abstract unix sockets of a process outside its domain.
// - Namespaces: the child gets a mount namespace of its own (and a user namespace when
//   this program is not root) where each hidden folder is an empty tmpfs with only the
//   named folders bound back (the read-only ones read-only), and each hidden file an
//   empty, unreadable file.
// - None: nothing is hidden.
// With `own_pid_namespace` the child runs below an init of this program's own, pid 1 of
// a PID namespace (and a mount namespace with that namespace's /proc) of the run: the
// child sees no other process of the host, and every process it starts, however it
// detached itself, ends when the run ends (see spawn.hpp). Without it, a child that a
// root program drops to another account gets a mount namespace with a /proc of its own
// that shows only the processes that account may trace (the host's /proc shows every
// command line to everyone); a kernel before 5.8, which has no such /proc, leaves it the
// host's.
// When this program runs as root the child also drops to an unprivileged account
// (supplementary groups first, then group, then user), and every confined child runs
// with no_new_privs, so a set-user-id program gains it nothing.
//
// Thread-safety: the functions are safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs/fd.hpp"
#include "common/io.hpp"

namespace common::system {

enum class ConfinementMechanism : std::uint8_t { None, Landlock, Namespaces };

std::string_view to_text(ConfinementMechanism mechanism);

struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
};

struct Confinement {
  ConfinementMechanism mechanism = ConfinementMechanism::None;
  // The account the child switches to; only honoured when this process runs as root.
  std::optional<RunAs> run_as{};
  // Folders and files the child must not reach (absolute; resolved when prepared).
  std::vector<std::filesystem::path> hidden{};
  // Folders inside the hidden ones the child keeps, read-write (they must exist).
  std::vector<std::filesystem::path> kept{};
  // Folders inside the hidden ones the child may read but not change (they must exist).
  std::vector<std::filesystem::path> read_only{};
  // The child runs below an init of ours in a PID namespace of its own (see above).
  bool own_pid_namespace = false;
  // Where the child has a mount namespace of its own (a PID namespace, or the namespaces
  // mechanism): /tmp, /var/tmp and /dev/shm are each a tmpfs of this size there, empty,
  // the run's alone and gone with it. A place that holds a named or hidden path stays
  // the host's. None: the host's places.
  std::optional<std::uint64_t> scratch_size{};
};

// Whether the kernel offers `mechanism` to this process (a Landlock ABI; a fork whose
// child tries the namespaces). None is always offered.
bool confinement_offered(ConfinementMechanism mechanism);
// Whether a child may get a PID namespace with its own /proc (as root, or in a user
// namespace of its own): tried once in a child.
bool pid_namespace_offered();
// The Landlock ABI of this kernel; 0 when Landlock is not offered.
int landlock_abi_version();

// The host's choice for recipes, decided once per process: Landlock where offered,
// else namespaces, else none; a PID namespace per run where offered; and when running
// as root, an account of each recipe user's own: the user id and group id
// KT_RECIPE_UID_BASE (default 2000000000) for the lab, that plus 1 plus the account
// number for an account, so that no two accounts' recipes share an identity (nor one
// with any account of the host, when the base is chosen above them).
struct ConfinementPolicy {
  ConfinementMechanism mechanism = ConfinementMechanism::None;
  bool pid_namespace = false;
  // Root only: the first id of the recipe accounts.
  std::optional<std::uint32_t> uid_base{};
};
std::expected<ConfinementPolicy, io::Error> recipe_confinement_policy();

// The account a recipe of `account_number` (none: the lab) runs as under `policy`;
// none when the program is not root. A number past the id range is an error.
std::expected<std::optional<RunAs>, io::Error> recipe_account(const ConfinementPolicy& policy,
                                                              std::optional<std::uint32_t> account_number);

// Called once at start: logs the policy in words ("Recipes run confined by Landlock as
// accounts of their own from 2000000000", "Recipes are not confined: ..."), and what a
// kernel without PID namespaces loses. When recipes share this program's account in
// namespaces of their own, it also makes this program undumpable: a process of its account could otherwise reach
// this program's view of the files (and its memory) through /proc/<pid>.
void announce_recipe_confinement();

// The account `name` of the host's user database.
std::expected<RunAs, io::Error> lookup_account(const std::string& name);

namespace detail {

// The parent's half of a confinement: every allocation and path walk done, so that the
// child half runs between fork and exec with async-signal-safe calls only.
struct PreparedConfinement;
struct PreparedConfinementDeleter {
  void operator()(PreparedConfinement* prepared) const;
};
using PreparedConfinementPtr = std::unique_ptr<PreparedConfinement, PreparedConfinementDeleter>;

// When this process is root and the child drops to another account, the kept folders
// are given to that account, since the child reaches them under its own identity. The
// way to them inside a hidden folder is the run's mount namespace, where there is one
// (a PID namespace, or the namespaces mechanism): the hidden folders are tmpfs there
// with the named folders bound back, so that no folder above them is opened to others.
// Without one (Landlock without a PID namespace) the folders above them inside a hidden
// one are made passable (o+x). Every kept folder is opened here and its mode put back
// when the run ends (take_kept_modes).
std::expected<PreparedConfinementPtr, io::Error> prepare(const Confinement& confinement);
// In the forked child: 0, or the errno of the step that failed.
int apply_in_child(const PreparedConfinement& prepared) noexcept;

// The two halves of apply_in_child for a run below an init of ours: the init is made by
// clone with `namespace_clone_flags` and, as pid 1 there, sets up the namespaces
// (`enter_in_init`: the user namespace's maps, its own /proc, the hidden folders); the
// recipe child it starts then drops its account and restricts itself
// (`restrict_in_child`). `kept_descriptor` is the one descriptor the recipe child still
// needs of the prepared state (-1 for none): the init closes every other one.
bool own_pid_namespace(const PreparedConfinement& prepared);
int namespace_clone_flags(const PreparedConfinement& prepared);
int enter_in_init(const PreparedConfinement& prepared) noexcept;
int restrict_in_child(const PreparedConfinement& prepared) noexcept;
int kept_descriptor(const PreparedConfinement& prepared);
// A kept folder, open, and the mode it gets back when its run ends (its mode before the
// run, without group or other write).
struct KeptMode {
  fs::UniqueFd fd;
  mode_t mode = 0;
};
// Moves the kept folders out of `prepared`, for the run's record; put_back_modes sets
// each one's mode again, on its descriptor.
std::vector<KeptMode> take_kept_modes(PreparedConfinement& prepared);
void put_back_modes(const std::vector<KeptMode>& kept);
// fork(2) by the clone system call with `flags` added (namespaces to make).
pid_t clone_process(int flags) noexcept;
// Ends a process made by clone_process with `status`: by the exit system call itself, for
// the C library's _exit (or a sanitizer's, which takes locks) may wait on a lock that
// another thread of the program held at the clone.
[[noreturn]] void exit_cloned(int status) noexcept;

}  // namespace detail

}  // namespace common::system
