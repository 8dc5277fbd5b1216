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

// Registered as the module loads, before any object records a generation, so every later
// fork counts. Not on first use: a function-local static is made under a guard that a
// child of fork() would wait on for ever had another thread been making it.
const bool fork_counted = ::pthread_atfork(nullptr, nullptr, count_fork) == 0;

}  // namespace

OwningProcess::OwningProcess() : generation_(fork_generation.load(std::memory_order_relaxed)), pid_(::getpid()) {
  if (!fork_counted) vorn::internal_failure("failed to register the fork() handler");
}

bool OwningProcess::is_current() const noexcept {
  return generation_ == fork_generation.load(std::memory_order_relaxed);
}

Pending<void> OwningProcess::check() const {
  if (is_current()) return vorn::ok();
  return vorn::Err{PendingError("database was opened in another process (pid " + std::to_string(pid_) +
                                "); open it again after fork()")};
}

}  // namespace tarvex
