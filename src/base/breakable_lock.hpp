// A value behind a lock that a holder's failure breaks for good.
#pragma once

#include <mutex>

namespace kolva {

// A value behind a lock of its own. Like a lock that a failing thread poisons: when an action
// fails (throws) while it holds the lock, the lock is broken for good and every later action is
// refused.
template <typename T>
class BreakableLock {
 public:
  // Runs `action` on the value with the lock held; false, without running it, when broken.
  template <typename Action>
  bool with_lock(Action&& action) {
    std::lock_guard lock(mutex_);
    if (broken_) return false;
    try {
      action(value_);
    } catch (...) {
      broken_ = true;
      throw;
    }
    return true;
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;
  T value_{};
};

}  // namespace kolva
