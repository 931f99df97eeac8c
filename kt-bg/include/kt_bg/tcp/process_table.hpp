// Who is at the other end of a recipe connection: the process table, as far as the
// registration rule of the recipe port needs it.
//
// A recipe process (the recipe child this program started for a user, or a descendant
// of it) may register only as the user it was started for: the recipe is that user's
// own code. Any other process may register only when it runs under this program's OS
// account. A descendant whose line to this program is broken (an orphan this program
// adopted as child subreaper, whose recipe cannot be told any more) is refused, and so
// is anybody else on this host: the port listens on loopback, where every local account
// can reach it.
//
// A recipe's connection is bound to its run: the recipe child this program started (its
// process id and start time). The run is the recipe's only claim, so once that child has
// ended (or was killed) nothing on the line below it speaks for the user any more, even
// a process that escaped it and still holds the connection.
//
// ProcfsProcessTable reads /proc; FakeProcessTable (fake_process_table.hpp) is the
// in-memory table for tests. Reads of /proc do not wait on a disk; the registration
// check walks the table once per connection, the run is looked up per message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/system/proc_stat.hpp"
#include "common/system/spawn.hpp"
#include "kt_events/events.hpp"
#include "kt_util/network/socket_owner.hpp"

namespace kt_bg::tcp {

struct ProcessEntry {
  std::int32_t pid = 0;
  std::int32_t parent = 0;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // This program: its process id and the OS account it runs as (effective user id).
  virtual std::int32_t self() const = 0;
  virtual std::uint32_t self_uid() const = 0;
  // The socket at the client end of the connection from `client` to `server` (both as
  // the server sees them): who opened it, and its inode; none when no such connection
  // exists (gone, or not on this host).
  virtual std::optional<kt_util::network::ClientSocket> client_socket(const kt_events::events::SocketAddr& client,
                                                                      const kt_events::events::SocketAddr& server) const = 0;
  // Every process with its parent.
  virtual std::vector<ProcessEntry> processes() const = 0;
  // Whether process `pid` holds socket `inode`.
  virtual bool holds_socket(std::int32_t pid, std::uint64_t inode) const = 0;
  // Whether this program started process `pid` (and for which recipe user, if a recipe).
  virtual std::optional<common::system::SpawnedChild> spawned(std::int32_t pid) const = 0;
  // Process `pid`'s state, parent and start time; none when there is no such process.
  virtual std::optional<common::system::ProcStat> stat(std::int32_t pid) const = 0;
};

// Why a registering connection is trusted, or that it is not.
enum class PeerTrust : std::uint8_t { SameAccount, Recipe, Stranger };

// A recipe's run: the recipe child this program started, by its id and start time.
struct RecipeRun {
  std::int32_t pid = 0;
  std::uint64_t start_time = 0;
  friend bool operator==(const RecipeRun&, const RecipeRun&) = default;
};

struct PeerIdentity {
  PeerTrust trust = PeerTrust::Stranger;
  std::string recipe_user{};  // for Recipe: the only user it may register as
  RecipeRun run{};            // for Recipe: the run it belongs to

  friend bool operator==(const PeerIdentity&, const PeerIdentity&) = default;
};

// The registration rule for the connection whose client end is `socket` (none: no such
// socket). The process holding it is looked for below this program (each process visited
// once, however /proc changed meanwhile); its line up to this program decides, else the
// account that opened it.
PeerIdentity trust_peer(const ProcessTable& table, const std::optional<kt_util::network::ClientSocket>& socket);

// Whether `run` goes on: its process is still the one that was started (same start time)
// and has not ended (a zombie has: it was killed or ended and waits to be reaped).
bool run_goes_on(const ProcessTable& table, const RecipeRun& run);

// The table of this host, read from `proc`; self and self_uid are this process's unless
// given (tests name another process to play this program).
class ProcfsProcessTable final : public ProcessTable {
 public:
  explicit ProcfsProcessTable(std::filesystem::path proc = "/proc", std::optional<std::int32_t> self = std::nullopt,
                              std::optional<std::uint32_t> self_uid = std::nullopt);
  std::int32_t self() const override { return self_; }
  std::uint32_t self_uid() const override { return self_uid_; }
  std::optional<kt_util::network::ClientSocket> client_socket(const kt_events::events::SocketAddr& client,
                                                              const kt_events::events::SocketAddr& server) const override;
  std::vector<ProcessEntry> processes() const override;
  bool holds_socket(std::int32_t pid, std::uint64_t inode) const override;
  std::optional<common::system::SpawnedChild> spawned(std::int32_t pid) const override;
  std::optional<common::system::ProcStat> stat(std::int32_t pid) const override;

 private:
  std::filesystem::path proc_;
  std::int32_t self_;
  std::uint32_t self_uid_;
};

}  // namespace kt_bg::tcp
