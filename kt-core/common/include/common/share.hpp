// Fair shares of a pool that clients hold: connection slots, body and reply bytes, send
// queues, worker places, password checks, recipe-port slots. One type for all of them.
//
// A pool has a capacity in units (connections, bytes, places) and a share: what one
// holder may hold at most. The holder is whoever the server can tell apart: an account
// once its session is known, else the peer's address. Every unit taken is a Lease, given
// back when the lease ends.
//
// When a take does not fit (in the holder's share, or in the whole), the holder with the
// most gives way, not the newcomer:
//  - over its own share, the holder itself is the one with the most: with
//    `Ask::evict`, its own lease stalled longest is let go, else the take is refused;
//  - over the whole, the holder that holds the most gives way; with `Ask::evict`, its
//    lease stalled longest is let go (the newcomer's own holder, when that is the one),
//    else the take is refused. A holder that would hold more than every other after the
//    take is refused rather than let another holder's lease go.
// Only leases that declared themselves evictable (with a way to close them) are let go;
// a lease's place in its holder's line is the time it last declared so ("stalled since").
//
// Thread-safe: pools are taken from on many threads. Every call holds the pool's mutex
// only for its arithmetic; an evicted lease's callback runs on the thread that took,
// after the lock is released, and must only hand the closing to its owner (post it) and
// be safe to call after the owner has ended. A Lease may outlive its Pool. One Lease is
// used by one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace common::share {

// Who holds units of a pool. Accounts and addresses never compare equal.
class Holder {
 public:
  Holder() = default;
  static Holder account(std::int64_t id);
  static Holder address(std::string_view address);
  // Any other name (a test's, a pool's own kind of holder).
  static Holder named(std::string_view name);

  const std::string& key() const { return key_; }
  bool operator==(const Holder&) const = default;

 private:
  explicit Holder(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

struct Limits {
  std::size_t capacity = 0;   // the whole pool, in units
  std::size_t share = 0;      // the most one holder may hold (at least 1 unit is always allowed)
};

// A quarter of the capacity (at least 1): the share most pools use.
constexpr std::size_t quarter(std::size_t capacity) { return capacity / 4 > 0 ? capacity / 4 : 1; }

// Why a lease is let go: its holder was over its share, or the pool was full.
enum class Why : std::uint8_t { OverShare, Full };

struct Ask {
  std::size_t units = 1;
  // Units of the whole this take may not use: they stay for other, smaller takes.
  std::size_t leave = 0;
  // Let a stalled lease go when the take does not fit (see above); else refuse.
  bool evict = false;
  // Take whatever is held: counted, never refused (a queue's one item that goes alone).
  bool anyway = false;
};

class Pool {
  struct Entry;
  struct State;

 public:
  explicit Pool(Limits limits);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    explicit operator bool() const { return entry_ != nullptr; }
    std::size_t units() const;
    Holder holder() const;

    // The lease may be let go for another take through `evict`; it joins the end of its
    // holder's line now (it has stalled from now). Replaces an earlier callback.
    void evictable(std::function<void()> evict);
    // The same, told why it is let go.
    void evictable(std::function<void(Why)> evict);
    // No longer evictable. False when it was let go already (its callback has run or is
    // about to): the owner should end what it holds.
    bool steady();
    // False once the lease was let go for another take.
    bool held() const;

    // Takes `units` more for the same holder; false (nothing changed) when they do not
    // fit. `ask.units` is ignored.
    bool grow(std::size_t units, Ask ask = {});
    // Gives back `units` (at most what it holds).
    void shrink(std::size_t units);
    // Passes what it holds to `holder` (the account once the session is known). False
    // when it does not fit there (`ask.evict`: after letting go one of that holder's
    // own stalled leases): the lease then stays with its holder.
    bool move_to(const Holder& holder, Ask ask = {});

    // Gives everything back now; the lease is empty afterwards.
    void release();

   private:
    friend class Pool;
    Lease(std::shared_ptr<State> state, std::shared_ptr<Entry> entry)
        : state_(std::move(state)), entry_(std::move(entry)) {}
    std::shared_ptr<State> state_;
    std::shared_ptr<Entry> entry_;
  };

  // `ask.units` for `holder`; none when they do not fit (see above).
  std::optional<Lease> take(const Holder& holder, Ask ask = {});

  // For a take that did not fit and waits: `wake` is called once, the next time units
  // are given back (a lease released or shrunk), on the thread that gave them back and
  // after the lock; like an eviction callback it must only hand the news on (post it).
  // Ask before the take that may fail, so that no give-back between the two is missed.
  // Dropping the handle cancels the wake.
  [[nodiscard]] std::shared_ptr<void> when_given_back(std::function<void()> wake);

  const Limits& limits() const;
  std::size_t used() const;
  std::size_t held_by(const Holder& holder) const;
  // Holders holding anything now.
  std::size_t holders() const;

 private:
  struct Entry {
    Holder holder;
    std::size_t units = 0;
    bool counted = true;  // holds its units; false once let go or released
    bool listed = false;  // in its holder's line of evictable leases
    std::function<void(Why)> evict;
    std::list<std::shared_ptr<Entry>>::iterator at;
  };
  struct Held {
    std::size_t units = 0;
    std::list<std::shared_ptr<Entry>> line;  // evictable leases, stalled longest first
  };
  struct State {
    explicit State(Limits l) : limits(l) {}
    const Limits limits;
    mutable std::mutex mutex;  // guards what follows
    std::size_t used = 0;
    std::unordered_map<std::string, Held> by_holder;  // only holders holding units
    std::vector<std::weak_ptr<std::function<void()>>> waiting;  // when_given_back

    // Under the lock, when units were given back: the waits to wake after it.
    std::vector<std::weak_ptr<std::function<void()>>> given_back() { return std::exchange(waiting, {}); }

    // Under the lock. Makes room for `units` of `holder` (evicting into `closing` when
    // `ask.evict`); false when there is none.
    // `whole`: the take adds to the whole (a move does not). `self`: the lease that asks,
    // never let go for itself.
    bool make_room(Held& mine, std::size_t units, const Ask& ask, bool whole, const Entry* self,
                   std::vector<std::function<void()>>& closing);
    // Lets go the lease of `held` stalled longest (not `self`); false when it has none.
    bool let_go(Held& held, const Entry* self, Why why, std::vector<std::function<void()>>& closing);
    void unlist(Entry& entry);
    // Forgets the holders that hold nothing (after evictions and moves).
    void forget_empty();
  };
  std::shared_ptr<State> state_;
};

}  // namespace common::share
