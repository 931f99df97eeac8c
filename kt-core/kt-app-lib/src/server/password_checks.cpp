#include "password_checks.hpp"

#include <algorithm>
#include <utility>

namespace kt_app_lib::server::server {

PasswordChecks::PasswordChecks(unsigned threads, common::share::Limits places) : places_(places) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
}

std::optional<PasswordChecks::Place> PasswordChecks::take(const common::share::Holder& holder) {
  // Not under mutex_: a take may let another check go, whose callback takes it.
  // A holder at its share is refused; one under it, when every place is taken, makes
  // room by letting go a waiting check of the holder with the most.
  if (auto place = places_.take(holder)) return place;
  if (places_.held_by(holder) >= places_.limits().share) return std::nullopt;
  return places_.take(holder, common::share::Ask{.units = 1, .evict = true});
}

void PasswordChecks::run(Place place, std::function<void()> work, std::function<void(bool)> done) {
  auto check = std::make_shared<Check>(Check{std::move(place), std::move(work), std::move(done)});
  {
    std::unique_lock lock(mutex_);
    if (!stopping_) {
      // Waiting, it may give way to another holder's check (see the header comment).
      check->place.evictable([this, weak = std::weak_ptr(check)] { let_go(weak); });
      line_.push_back(check);
      woken_.notify_one();
      return;
    }
  }
  check->done(false);
}

void PasswordChecks::let_go(const std::weak_ptr<Check>& weak) {
  auto check = weak.lock();
  if (!check) return;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(line_.begin(), line_.end(), check);
    if (it == line_.end()) return;  // a check thread has it: it sees the place let go
    line_.erase(it);
  }
  check->done(false);
}

void PasswordChecks::serve() {
  for (;;) {
    std::shared_ptr<Check> check;
    bool kept = false;
    {
      std::unique_lock lock(mutex_);
      woken_.wait(lock, [&] { return stopping_ || !line_.empty(); });
      if (stopping_) return;  // stop() ends what still waits
      check = std::move(line_.front());
      line_.pop_front();
      // Running, the check gives way to nobody; false when it was let go just now, and
      // its callback will not find it in the line.
      kept = check->place.steady();
    }
    if (kept) check->work();
    check->place.release();
    check->done(kept);
  }
}

void PasswordChecks::stop() {
  Line left;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    left.swap(line_);
    woken_.notify_all();
  }
  for (auto& check : left) {
    check->place.release();
    check->done(false);
  }
  for (auto& t : threads_) t.join();
}

std::size_t PasswordChecks::waiting() const {
  std::lock_guard lock(mutex_);
  return line_.size();
}

}  // namespace kt_app_lib::server::server
