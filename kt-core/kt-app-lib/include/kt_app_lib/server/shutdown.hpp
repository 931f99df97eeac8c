// The slot through which a server thread hands the supervisor the means to stop it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace kt_app_lib::server {

// The stop handle of one running server. stop() asks for a graceful stop and calls
// `stopped` once the server has confirmed it (from any thread).
class ServerStopHandle {
 public:
  virtual ~ServerStopHandle() = default;
  virtual void stop(std::function<void()> stopped) = 0;
};

// The stop handle both servers register: the stop/confirm bookkeeping, with what a
// server does to stop given as `begin_stop`.
//
// The slot may keep the handle after the run has ended, so whatever `begin_stop` reaches
// of the run (its io_context, its listener) is released by finished(). The first stop()
// calls `begin_stop` under the handle's lock, so the run cannot finish and tear down
// what it touches meanwhile; `begin_stop` must therefore neither block nor call back
// into the handle. Later stops only add their confirmation. The run calls finished()
// once it has stopped serving, from its own thread: every confirmation asked for so far
// is called there, in the order asked; a stop after that is confirmed at once on the
// caller's thread. Not copied or moved.
class StopHandle final : public ServerStopHandle {
 public:
  explicit StopHandle(std::function<void()> begin_stop) : begin_stop_(std::move(begin_stop)) {}
  StopHandle(const StopHandle&) = delete;
  StopHandle& operator=(const StopHandle&) = delete;

  // `stopped` may be empty (nobody waits).
  void stop(std::function<void()> stopped) override;
  // The run is over: confirms the stops asked for and drops `begin_stop`.
  void finished();

 private:
  std::mutex mutex_;
  std::function<void()> begin_stop_;
  bool stopping_ = false;
  bool finished_ = false;
  std::vector<std::function<void()>> waiting_;
};

// A shared slot holding nothing or one server's stop handle; copies share the slot.
// register_server() runs on the server's thread once it is bound; shutdown() on the
// supervisor's task. Neither blocks an I/O thread: the lock guards only the slot.
class ServerShutdownHandle {
 public:
  ServerShutdownHandle() : slot_(std::make_shared<Slot>()) {}

  // Stores the stop handle, replacing an earlier one.
  void register_server(std::shared_ptr<ServerStopHandle> handle) const;

  // Stops the registered server gracefully and completes once it confirmed; at once
  // when nothing is registered. The handle stays in the slot.
  boost::asio::awaitable<void> shutdown() const;

  bool registered() const;

 private:
  struct Slot {
    std::mutex mutex;
    std::shared_ptr<ServerStopHandle> handle;
  };
  std::shared_ptr<Slot> slot_;
};

}  // namespace kt_app_lib::server
