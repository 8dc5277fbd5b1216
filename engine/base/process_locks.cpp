#include "engine/base/process_locks.h"

#include <pthread.h>

#include <array>

#include "engine/base/internal_failure.h"

namespace vorn {

namespace {

// Filled as the program loads, read by the handlers; an owner not linked in leaves its
// entry empty.
constinit std::array<ForkHandlers, PROCESS_LOCK_COUNT> installed{};

void hold_every_lock() noexcept {
  for (const ForkHandlers& handlers : installed) {
    if (handlers.hold != nullptr) handlers.hold();
  }
}

void release_every_lock() noexcept {
  for (size_t i = PROCESS_LOCK_COUNT; i-- > 0;) {
    if (installed[i].release != nullptr) installed[i].release();
  }
}

void release_every_lock_in_child() noexcept {
  for (size_t i = PROCESS_LOCK_COUNT; i-- > 0;) {
    if (installed[i].release_in_child != nullptr) installed[i].release_in_child();
  }
}

}  // namespace

bool install_fork_handlers(ProcessLock lock, ForkHandlers handlers) {
  // One registration for all of them, so that they run in the order of the table, whatever
  // the order the files load in.
  static const bool registered =
      ::pthread_atfork(hold_every_lock, release_every_lock, release_every_lock_in_child) == 0;
  VORN_CHECK(registered, "assertion failed: fork() handlers registered");
  installed[static_cast<size_t>(lock)] = handlers;
  return true;
}

}  // namespace vorn
