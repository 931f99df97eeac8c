// The threads that run the routes which hash or check a password, and their places. A
// password check costs a fixed, large amount of CPU (kt_util::password) however wrong
// the password, so the checks run beside the request workers, never on them: a flood of
// logins leaves every other route its workers.
//
// A check holds a place from the moment it is let in until it has run, waiting included.
// The places are a common::share::Pool: one holder (the caller's address for an open
// route, its account once its session is known) holds at most the pool's share, and a
// check beyond it is refused at once. When every place is taken, a holder under its share
// still gets one: the holder with the most gives way with its check that has waited
// longest, which then does not run; only when no waiting check can give way is the take
// refused. The line of checks is never longer than the places.
//
// Internal to the server (a header of its source folder). Thread-safe: take() and run()
// are called on the I/O threads; the work runs on a check thread; `done` is called on a
// check thread, on the thread whose take let the check go, or on the thread that stops,
// and must only hand the outcome to its owner (post it). stop() before the work's
// captures go.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/share.hpp"

namespace kt_app_lib::server::server {

class PasswordChecks {
 public:
  PasswordChecks(unsigned threads, common::share::Limits places);
  PasswordChecks(const PasswordChecks&) = delete;
  PasswordChecks& operator=(const PasswordChecks&) = delete;
  ~PasswordChecks() { stop(); }

  using Place = common::share::Pool::Lease;

  // A place for a check of `holder`; none when it does not fit (see above).
  std::optional<Place> take(const common::share::Holder& holder);
  // Runs `work` on a check thread once the checks before it have started; then
  // `done(true)`. `done(false)` instead, without the work, when its place is let go for
  // another holder's check while it waits, or the checks stop first.
  void run(Place place, std::function<void()> work, std::function<void(bool)> done);
  // Ends every waiting check (`done(false)`) and joins the threads once the running
  // ones are done. Idempotent.
  void stop();

  std::size_t waiting() const;

 private:
  struct Check {
    Place place;
    std::function<void()> work;
    std::function<void(bool)> done;
  };
  using Line = std::list<std::shared_ptr<Check>>;

  void serve();
  // The place of `check` was let go for another take: out of the line, and done, unless
  // a check thread took it first.
  void let_go(const std::weak_ptr<Check>& check);

  common::share::Pool places_;
  mutable std::mutex mutex_;  // guards what follows
  std::condition_variable woken_;
  Line line_;  // waiting, oldest first
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // joined by stop(), once
};

}  // namespace kt_app_lib::server::server
