/*
 * Counts the units that leases hold out of a shared capacity, with a share per holder, and makes
 * room by letting go of leases offered for eviction. The pool and its leases work on one state
 * behind a mutex; a lease that was let go stays with its owner but no longer counts. Eviction and
 * wake callbacks are collected under the lock and run once it is released, so that they may call
 * the pool again.
 */
#include "common/share.hpp"

#include <algorithm>
#include <string>

namespace common::share {

Holder Holder::account(std::int64_t id) { return Holder("account " + std::to_string(id)); }
Holder Holder::address(std::string_view address) { return Holder("address " + std::string(address)); }
Holder Holder::named(std::string_view name) { return Holder("named " + std::string(name)); }

namespace {

void run_all(std::vector<std::function<void()>>& closing) {
  for (auto& close : closing)
    if (close) close();
}

void wake_all(const std::vector<std::weak_ptr<std::function<void()>>>& waiting) {
  for (const auto& weak : waiting)
    if (auto wake = weak.lock()) (*wake)();
}

}  // namespace

// The line is found by the entry's present holder, so this must run before the holder is changed.
void Pool::State::unlist(Entry& entry) {
  if (!entry.listed) return;
  by_holder[entry.holder.key()].line.erase(entry.at);
  entry.listed = false;
}

// Lets go of the first entry in line that is not `self`, or returns false when there is none. The
// counts drop at once, before the callback has run; clearing `counted` keeps the victim's own
// lease from giving the same units back a second time.
bool Pool::State::let_go(Held& held, const Entry* self, Why why, std::vector<std::function<void()>>& closing) {
  auto it = std::find_if(held.line.begin(), held.line.end(), [self](const auto& e) { return e.get() != self; });
  if (it == held.line.end()) return false;
  auto victim = *it;
  held.line.erase(it);
  victim->listed = false;
  victim->counted = false;
  held.units -= victim->units;
  used -= victim->units;
  if (victim->evict) closing.push_back([evict = std::move(victim->evict), why] { evict(why); });
  victim->evict = nullptr;
  return true;
}

// Entries let go stay let go even when room is refused in the end, so callers run `closing` either
// way.
bool Pool::State::make_room(Held& mine, std::size_t units, const Ask& ask, bool whole, const Entry* self,
                            std::vector<std::function<void()>>& closing) {
  if (ask.anyway) return true;
  const std::size_t share = std::max<std::size_t>(limits.share, 1);
  // With a share of 4, 3 units held and 2 asked, 5 is too many; letting go of a 1-unit lease
  // leaves 2 + 2, which fits.
  while (mine.units + units > share)
    if (!ask.evict || !let_go(mine, self, Why::OverShare, closing)) return false;
  // A move between holders leaves the total as it is, so only the new holder's share matters.
  if (!whole) return true;
  // Capped so that a `leave` above the capacity gives a room of 0 instead of wrapping round;
  // capacity 10 and leave 3 give 7.
  const std::size_t room = limits.capacity - std::min(limits.capacity, ask.leave);
  while (used + units > room) {
    if (!ask.evict) return false;
    // The holder with the most that has something to let go; on a tie the newcomer's own.
    Held* most = nullptr;
    // With A at 6 and B at 4, a request by B makes A let go, if A has a lease in line. At 5 each
    // B's own oldest goes, and B is refused when it has none.
    for (auto& [key, held] : by_holder)
      if (!held.line.empty() && (held.line.size() > 1 || held.line.front().get() != self) &&
          (most == nullptr || held.units > most->units || (held.units == most->units && &held == &mine)))
        most = &held;
    if (most == nullptr) return false;
    // A newcomer that holds as much already gives way itself.
    if (most != &mine && most->units <= mine.units) return false;
    if (!let_go(*most, self, Why::Full, closing)) return false;
  }
  return true;
}

void Pool::State::forget_empty() {
  std::erase_if(by_holder, [](const auto& kv) { return kv.second.units == 0 && kv.second.line.empty(); });
}

Pool::Pool(Limits limits) : state_(std::make_shared<State>(limits)) {}

std::optional<Pool::Lease> Pool::take(const Holder& holder, Ask ask) {
  std::vector<std::function<void()>> closing;
  std::optional<Lease> lease;
  {
    std::lock_guard lock(state_->mutex);
    auto& mine = state_->by_holder[holder.key()];
    if (state_->make_room(mine, ask.units, ask, true, nullptr, closing)) {
      auto entry = std::make_shared<Entry>();
      entry->holder = holder;
      entry->units = ask.units;
      mine.units += ask.units;
      state_->used += ask.units;
      lease = Lease(state_, std::move(entry));
    }
    state_->forget_empty();
  }
  run_all(closing);
  return lease;
}

// The pool keeps only a weak pointer, so the caller must hold the result for as long as it wants
// to be woken; dropping it cancels.
std::shared_ptr<void> Pool::when_given_back(std::function<void()> wake) {
  auto waiting = std::make_shared<std::function<void()>>(std::move(wake));
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->waiting, [](const auto& weak) { return weak.expired(); });
  state_->waiting.push_back(waiting);
  return waiting;
}

const Limits& Pool::limits() const { return state_->limits; }

std::size_t Pool::used() const {
  std::lock_guard lock(state_->mutex);
  return state_->used;
}

std::size_t Pool::held_by(const Holder& holder) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->by_holder.find(holder.key());
  return it == state_->by_holder.end() ? 0 : it->second.units;
}

std::size_t Pool::holders() const {
  std::lock_guard lock(state_->mutex);
  return state_->by_holder.size();
}

Pool::Lease& Pool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

std::size_t Pool::Lease::units() const {
  if (!entry_) return 0;
  std::lock_guard lock(state_->mutex);
  return entry_->counted ? entry_->units : 0;
}

Holder Pool::Lease::holder() const {
  if (!entry_) return {};
  std::lock_guard lock(state_->mutex);
  return entry_->holder;
}

void Pool::Lease::evictable(std::function<void()> evict) {
  evictable(std::function<void(Why)>([evict = std::move(evict)](Why) {
    if (evict) evict();
  }));
}

// A repeated call replaces the callback and moves the lease to the back of its holder's line,
// behind those offered earlier.
void Pool::Lease::evictable(std::function<void(Why)> evict) {
  if (!entry_) return;
  std::lock_guard lock(state_->mutex);
  if (!entry_->counted) return;  // let go already
  state_->unlist(*entry_);
  entry_->evict = std::move(evict);
  auto& line = state_->by_holder[entry_->holder.key()].line;
  entry_->at = line.insert(line.end(), entry_);
  entry_->listed = true;
}

// Takes the lease out of the line, so that it cannot be let go until it is offered again. The
// answer is read under the same lock: false means there is no lease or it was let go before this
// call.
bool Pool::Lease::steady() {
  if (!entry_) return false;
  std::function<void(Why)> dropped;
  std::lock_guard lock(state_->mutex);
  state_->unlist(*entry_);
  dropped = std::move(entry_->evict);  // destroyed after the lock is released
  entry_->evict = nullptr;
  return entry_->counted;
}

bool Pool::Lease::held() const {
  if (!entry_) return false;
  std::lock_guard lock(state_->mutex);
  return entry_->counted;
}

bool Pool::Lease::grow(std::size_t units, Ask ask) {
  if (!entry_) return false;
  std::vector<std::function<void()>> closing;
  bool grown = false;
  {
    std::lock_guard lock(state_->mutex);
    if (entry_->counted) {
      auto& mine = state_->by_holder[entry_->holder.key()];
      // Passing its own entry keeps a growing lease from being let go to make room for itself.
      if (state_->make_room(mine, units, ask, true, entry_.get(), closing)) {
        mine.units += units;
        state_->used += units;
        entry_->units += units;
        grown = true;
      }
      state_->forget_empty();
    }
  }
  run_all(closing);
  return grown;
}

void Pool::Lease::shrink(std::size_t units) {
  if (!entry_) return;
  std::vector<std::weak_ptr<std::function<void()>>> woken;
  {
    std::lock_guard lock(state_->mutex);
    // Giving back more than is held gives back what there is: 8 asked of 5 returns 5, and the
    // lease lives on with 0 units.
    units = std::min(units, entry_->units);
    if (!entry_->counted || units == 0) return;
    entry_->units -= units;
    auto it = state_->by_holder.find(entry_->holder.key());
    if (it != state_->by_holder.end() && (it->second.units -= units) == 0 && it->second.line.empty())
      state_->by_holder.erase(it);
    state_->used -= units;
    woken = state_->given_back();
  }
  wake_all(woken);
}

bool Pool::Lease::move_to(const Holder& holder, Ask ask) {
  if (!entry_) return false;
  std::vector<std::function<void()>> closing;
  bool moved = false;
  {
    std::lock_guard lock(state_->mutex);
    if (entry_->counted && entry_->holder == holder) {
      moved = true;
    } else if (entry_->counted) {
      auto& mine = state_->by_holder[holder.key()];
      if (state_->make_room(mine, entry_->units, ask, false, entry_.get(), closing)) {
        const bool listed = entry_->listed;
        state_->unlist(*entry_);
        state_->by_holder[entry_->holder.key()].units -= entry_->units;
        entry_->holder = holder;
        mine.units += entry_->units;
        if (listed) {
          entry_->at = mine.line.insert(mine.line.end(), entry_);
          entry_->listed = true;
        }
        moved = true;
      }
      state_->forget_empty();
    }
  }
  run_all(closing);
  return moved;
}

// A lease let go earlier has its units off the counts already, so only a counted one subtracts and
// wakes; a second call finds no entry and returns.
void Pool::Lease::release() {
  if (!entry_) return;
  std::function<void(Why)> dropped;
  std::vector<std::weak_ptr<std::function<void()>>> woken;
  {
    std::lock_guard lock(state_->mutex);
    state_->unlist(*entry_);
    dropped = std::move(entry_->evict);
    if (entry_->counted) {
      auto it = state_->by_holder.find(entry_->holder.key());
      if (it != state_->by_holder.end()) {
        it->second.units -= entry_->units;
        if (it->second.units == 0 && it->second.line.empty()) state_->by_holder.erase(it);
      }
      state_->used -= entry_->units;
      entry_->counted = false;
      if (entry_->units > 0) woken = state_->given_back();
    }
  }
  // Emptied before the wake functions run, so one that comes back to this lease finds it released.
  entry_.reset();
  state_.reset();
  wake_all(woken);
}

}  // namespace common::share
