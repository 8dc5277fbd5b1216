/*
 * Passes the result of a close between threads: end() stores it and the flag under one mutex, then
 * wakes the waiters.
 */
#include "engine/close_outcome.h"

#include <utility>

namespace vorn {

bool CloseOutcome::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void CloseOutcome::wait() const {
  std::unique_lock lock(mutex_);
  // Returns at once when end() ran first, since the flag outlasts the notification.
  ended_signal_.wait(lock, [this] { return ended_; });
}

std::optional<std::string> CloseOutcome::lost_deferred_commits() const {
  std::lock_guard lock(mutex_);
  return lost_;
}

bool CloseOutcome::loss_in_doubt() const {
  std::lock_guard lock(mutex_);
  return in_doubt_;
}

void CloseOutcome::end(std::optional<std::string> lost_deferred_commits, bool in_doubt) {
  {
    std::lock_guard lock(mutex_);
    // Doubt needs a loss to refer to: end(std::nullopt, true) stores false.
    in_doubt_ = in_doubt && lost_deferred_commits.has_value();
    lost_ = std::move(lost_deferred_commits);
    ended_ = true;
  }
  ended_signal_.notify_all();
}

}  // namespace vorn
