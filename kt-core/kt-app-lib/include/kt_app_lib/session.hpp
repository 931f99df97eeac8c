// KtSession: one user's session record: the drawn sandbox and the time of the last
// change to the user's setup. A shared handle (copies share the record) over a
// read-write lock; no other lock is taken while it is held, but for one: a mode swap
// (state/utils) re-keys the drawing and the setup's connections under one write lock,
// taking the connection list's lock inside it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>

#include "kt_app_lib/web/sandbox.hpp"

namespace kt_app_lib::session {

struct SessionData {
  std::optional<web::sandbox::SandboxData> sandbox_data;
  std::optional<std::uint64_t> session_timestamp;  // UTC ms of the last change to the setup
};

class KtSession {
 public:
  KtSession();

  // The record under the read lock, until the guard is dropped.
  class ReadGuard {
   public:
    const SessionData& operator*() const { return *data_; }
    const SessionData* operator->() const { return data_; }

   private:
    friend class KtSession;
    ReadGuard(std::shared_lock<std::shared_mutex> lock, const SessionData* data)
        : lock_(std::move(lock)), data_(data) {}
    std::shared_lock<std::shared_mutex> lock_;
    const SessionData* data_;
  };

  ReadGuard read() const;

  // The record under the write lock, until the guard is dropped.
  class WriteGuard {
   public:
    SessionData& operator*() const { return *data_; }
    SessionData* operator->() const { return data_; }

   private:
    friend class KtSession;
    WriteGuard(std::unique_lock<std::shared_mutex> lock, SessionData* data) : lock_(std::move(lock)), data_(data) {}
    std::unique_lock<std::shared_mutex> lock_;
    SessionData* data_;
  };

  WriteGuard write() const;
  // Replaces the whole sandbox; the timestamp stays.
  void update_sandbox_data(web::sandbox::SandboxData data);
  // A copy of the sandbox, or none.
  std::optional<web::sandbox::SandboxData> sandbox_data() const;
  // Stamps the session with the time of a change to the setup (UTC ms).
  void set_session_timestamp(std::uint64_t ms);
  std::optional<std::uint64_t> session_timestamp() const;

  friend bool operator==(const KtSession& a, const KtSession& b) { return a.inner_ == b.inner_; }

 private:
  struct Inner {
    mutable std::shared_mutex mutex;
    SessionData data;
  };
  std::shared_ptr<Inner> inner_;
};

}  // namespace kt_app_lib::session
