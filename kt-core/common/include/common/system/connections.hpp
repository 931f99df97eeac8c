// How many connections one server holds at once, below the process's descriptor limit,
// and how they are shared out: connection slots are a share::Pool (common/share.hpp) by
// holder.
//
// A server takes a Slot for every connection it accepts and keeps it until the socket is
// closed. At accept the holder is the peer's address; once the server knows the account
// of the connection's session it moves the slot to that account (Slot::move_to), so that
// an account cannot widen its part from several addresses. One holder holds at most a
// share of the cap (a quarter unless the server says otherwise), whatever its
// connections are doing: waiting for a request, reading a body, waiting to write.
//
// While a connection waits on its peer (for bytes to read, or for room to write) it is
// idle, with a way to close it; it declares so again at each progress, so its place in
// its holder's line is the time it last made progress ("stalled since"). When a take does
// not fit, a connection is let go (told to close, its place passing to the newcomer at
// once): over its holder's share, that holder's own connection stalled longest; when the
// cap is full, that of the holder holding the most. The newcomer is refused only when
// none of those is idle. So a flood of connections from one address that send nothing, or
// half a header, cannot keep out a peer that sends its request at once (the flood's own
// connections make room for it, or the holder with the most does), and no account, by
// however many connections it holds in whatever state, keeps out another.
//
// Thread-safe: servers accept on one thread and end connections on many. A Slot may
// outlive the ConnectionCap it came from. The close callback runs on the thread that
// takes (or moves), outside the lock; it must only hand the closing to the connection's
// own thread (post it), and must be safe to call after the connection has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "common/share.hpp"

namespace common::system {

// The connection cap in force: the configured one, but at most a quarter of the
// descriptor limit `fd_limit` (at least 1), so that the three servers together leave a
// quarter of the descriptors for files, devices and child processes.
std::size_t connection_cap(std::size_t configured, std::uint64_t fd_limit);

class ConnectionCap {
 public:
  // A share that is the whole cap: one holder may hold every place.
  static constexpr std::size_t kWhole = SIZE_MAX;

  // One holder's share is a quarter of `cap` (share::quarter).
  explicit ConnectionCap(std::size_t cap);
  ConnectionCap(std::size_t cap, std::size_t share);
  ConnectionCap(const ConnectionCap&) = delete;
  ConnectionCap& operator=(const ConnectionCap&) = delete;

  // One connection's place, given back when it is destroyed (or when the connection was
  // let go for a newcomer).
  class Slot {
   public:
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // The connection waits on its peer from now and may be let go through `close`; it
    // takes its turn among its holder's idle ones from now. Replaces an earlier callback.
    void idle(std::function<void()> close) { lease_.evictable(std::move(close)); }
    // The connection no longer waits on its peer. False when it was let go already (its
    // close callback has run or is about to): end the connection.
    bool busy() { return lease_.steady(); }
    // False once the connection was let go.
    bool held() const { return lease_.held(); }
    // Passes the place to `holder` (the account once the session is known), letting go
    // that holder's own connection stalled longest when it is at its share. False when
    // none of them is idle: the place stays with its holder.
    bool move_to(const share::Holder& holder) { return lease_.move_to(holder, {.evict = true}); }
    share::Holder holder() const { return lease_.holder(); }

   private:
    friend class ConnectionCap;
    explicit Slot(share::Pool::Lease lease) : lease_(std::move(lease)) {}
    share::Pool::Lease lease_;
  };

  // A place for a new connection of `holder`: a free one, else the place of a connection
  // let go (see above); none when no connection that could go is idle.
  std::optional<Slot> take(const share::Holder& holder);

  std::size_t cap() const { return pool_.limits().capacity; }
  std::size_t share() const { return pool_.limits().share; }
  // Connections holding a place now, in all and of one holder.
  std::size_t open() const { return pool_.used(); }
  std::size_t held_by(const share::Holder& holder) const { return pool_.held_by(holder); }

 private:
  share::Pool pool_;
};

}  // namespace common::system
