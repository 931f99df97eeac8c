/*
 * Keeps one session's data in a shared Inner behind a reader-writer lock. Readers hold the lock
 * together, writers hold it alone. The read and write guards carry the held lock together with a
 * pointer to the data, while the remaining methods lock just long enough to copy or replace one
 * field.
 */
#include "kt_app_lib/session.hpp"

#include <mutex>
#include <utility>

namespace kt_app_lib::session {

KtSession::KtSession() : inner_(std::make_shared<Inner>()) {}

// The lock lasts as long as the returned guard, so a guard that is kept around holds up writers.
KtSession::ReadGuard KtSession::read() const {
  return ReadGuard(std::shared_lock(inner_->mutex), &inner_->data);
}

KtSession::WriteGuard KtSession::write() const {
  return WriteGuard(std::unique_lock(inner_->mutex), &inner_->data);
}

void KtSession::update_sandbox_data(web::sandbox::SandboxData data) {
  std::optional<web::sandbox::SandboxData> old;  // dropped after the lock is released
  std::unique_lock lock(inner_->mutex);
  old = std::exchange(inner_->data.sandbox_data, std::move(data));
}

std::optional<web::sandbox::SandboxData> KtSession::sandbox_data() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->data.sandbox_data;
}

void KtSession::set_session_timestamp(std::uint64_t ms) {
  std::unique_lock lock(inner_->mutex);
  inner_->data.session_timestamp = ms;
}

std::optional<std::uint64_t> KtSession::session_timestamp() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->data.session_timestamp;
}

}  // namespace kt_app_lib::session
