// Confining a child process: what a user's recipe may reach of this host.
//
// A recipe is the user's own code. It must not reach what the program keeps (its
// database, keys and passwords, its settings file, the program itself) nor another
// user's folders, while it keeps the system (the Python installation, /tmp, /dev, the
// network) and the folders named for it.
//
// The mechanisms, by what the kernel offers:
// - Landlock: the child may reach every path of the host except the hidden ones; the
//   folders kept inside them stay read-write. The rules are made in the parent (a
//   walk from / that lists each folder on the way to a hidden path), the child only
//   restricts itself. A Landlock child cannot trace or read /proc of a process outside
//   its own domain, so two recipes cannot reach each other's views either.
// - Namespaces: the child gets a mount namespace of its own (and a user namespace when
//   this program is not root) where each hidden folder is an empty tmpfs with only the
//   kept folders bound back, and each hidden file an empty, unreadable file.
// - None: nothing is hidden.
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
};

// Whether the kernel offers `mechanism` to this process (a Landlock ABI; a fork whose
// child tries the namespaces). None is always offered.
bool confinement_offered(ConfinementMechanism mechanism);

// The host's choice for recipes, decided once per process: Landlock where offered,
// else namespaces, else none; and when running as root, the account named by
// KT_RECIPE_USER (default "nobody"). An account that does not exist is an error: the
// recipe is not started rather than run as root.
struct ConfinementPolicy {
  ConfinementMechanism mechanism = ConfinementMechanism::None;
  std::optional<RunAs> run_as{};
  std::string account{};  // the name of run_as, for the log
};
std::expected<ConfinementPolicy, io::Error> recipe_confinement_policy();

// Called once at start: logs the policy in words ("Recipes run confined by Landlock as
// nobody", "Recipes are not confined: ..."). When recipes share this program's account
// in namespaces of their own, it also makes this program undumpable: a process of its
// account could otherwise reach this program's view of the files (and its memory)
// through /proc/<pid>.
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
// are given to that account (and the folders above them inside a hidden one made
// passable), since the child reaches them under its own identity.
std::expected<PreparedConfinementPtr, io::Error> prepare(const Confinement& confinement);
// In the forked child: 0, or the errno of the step that failed.
int apply_in_child(const PreparedConfinement& prepared) noexcept;

}  // namespace detail

}  // namespace common::system
