#include "kt_bg/lab_reset.hpp"

#include <memory>
#include <mutex>

namespace kt_bg {

bool clear_lab_once(const kt_events::events::EventPtr& reset, const std::function<void()>& clear) {
  static std::mutex mutex;
  // Weak, so the event is not kept alive; the control block it keeps cannot be reused by
  // a later event, so owner equality is identity.
  static std::weak_ptr<const kt_events::events::GlobalEvent> last;
  std::lock_guard lock(mutex);
  const bool same = !last.owner_before(reset) && !reset.owner_before(last);
  if (same) return false;
  last = reset;
  clear();
  return true;
}

}  // namespace kt_bg
