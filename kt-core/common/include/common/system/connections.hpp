// How many connections one server holds at once, below the process's descriptor limit.
//
// A server takes a Slot for every connection it accepts and keeps it until the socket is
// closed. While a connection waits for its peer's first bytes of a request (a header not
// yet come), or for anything else the server may drop (the body of a request of nobody
// known), it may declare itself idle with a way to close it; when the cap is reached,
// take() lets the idle connection that has waited longest go (it is told to close and
// its place passes to the newcomer at once), and refuses the newcomer only when none is
// idle. So a flood of connections that send nothing, or half a header, cannot keep out a
// peer that sends its request at once.
//
// Thread-safe: servers accept on one thread and end connections on many. A Slot may
// outlive the ConnectionCap it came from. The close callback runs on the thread that
// calls take(), outside the lock; it must only hand the closing to the connection's own
// thread (post it), and must be safe to call after the connection has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace common::system {

// The connection cap in force: the configured one, but at most a quarter of the
// descriptor limit `fd_limit` (at least 1), so that the three servers together leave a
// quarter of the descriptors for files, devices and child processes.
std::size_t connection_cap(std::size_t configured, std::uint64_t fd_limit);

class ConnectionCap {
  struct Entry;
  struct State;

 public:
  explicit ConnectionCap(std::size_t cap);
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
    ~Slot();

    // The connection now waits for its peer (its first bytes, or what the server may
    // drop) and may be let go through `close`; it takes its turn among the idle ones
    // from now. Replaces an earlier callback.
    void idle(std::function<void()> close);
    // The peer has sent a request: the connection is no longer idle. False when it was
    // let go already (its close callback has run or is about to): end the connection.
    bool busy();

   private:
    friend class ConnectionCap;
    Slot(std::shared_ptr<State> state, std::shared_ptr<Entry> entry)
        : state_(std::move(state)), entry_(std::move(entry)) {}
    std::shared_ptr<State> state_;
    std::shared_ptr<Entry> entry_;
  };

  // A place for a new connection: a free one, else the place of the idle connection that
  // has waited longest (which is closed); none when all places are held by busy ones.
  std::optional<Slot> take();

  std::size_t cap() const;
  // Connections holding a place now.
  std::size_t open() const;

 private:
  struct Entry {
    std::function<void()> close;
    bool counted = true;  // holds a place; false once let go
    bool listed = false;  // in the idle list
    std::list<std::shared_ptr<Entry>>::iterator at;
  };
  struct State {
    explicit State(std::size_t c) : cap(c) {}
    mutable std::mutex mutex;  // guards what follows
    const std::size_t cap;
    std::size_t open = 0;
    std::list<std::shared_ptr<Entry>> idle;  // oldest first
  };
  std::shared_ptr<State> state_;
};

}  // namespace common::system
