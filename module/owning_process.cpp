#include "module/owning_process.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace tarvex {

namespace {

std::atomic<uint64_t> fork_generation{0};

// The child runs it on its only thread, before anything else.
void count_fork() noexcept { fork_generation.fetch_add(1, std::memory_order_relaxed); }

uint64_t current_generation() {
  // Registered before the first object records a generation, so every later fork counts.
  static const bool registered = ::pthread_atfork(nullptr, nullptr, count_fork) == 0;
  if (!registered) vorn::internal_failure("failed to register the fork() handler");
  return fork_generation.load(std::memory_order_relaxed);
}

}  // namespace

OwningProcess::OwningProcess() : generation_(current_generation()), pid_(::getpid()) {}

bool OwningProcess::is_current() const noexcept {
  return generation_ == fork_generation.load(std::memory_order_relaxed);
}

Pending<void> OwningProcess::check() const {
  if (is_current()) return vorn::ok();
  return vorn::Err{PendingError::error("database was opened in another process (pid " + std::to_string(pid_) +
                                       "); open it again after fork()")};
}

}  // namespace tarvex
