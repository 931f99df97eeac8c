// The slot through which a server thread hands the supervisor the means to stop it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace kt_app_lib::server {

// The stop handle of one running server. stop() asks for a graceful stop and calls
// `stopped` once the server has confirmed it (from any thread).
class ServerStopHandle {
 public:
  virtual ~ServerStopHandle() = default;
  virtual void stop(std::function<void()> stopped) = 0;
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
