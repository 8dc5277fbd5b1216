#pragma once

// The locks that outlive every database, and the fork() handlers that keep them usable in
// a child. fork() copies only the thread that calls it: a lock another thread held at
// that moment would stay held in the child for ever, and whatever it guarded half
// changed. So around every fork() the handlers take each of these locks (in the order of
// ProcessLock, the one lock_rank.h documents), and give them back in both processes once
// it returns: the child starts with every lock free and every list it guards whole.
//
// Each of these locks is held only briefly, by code that waits for nothing but the next
// lock in this order and never for the Python interpreter lock, so the handlers never
// wait on a thread that waits for the thread forking.

#include <cstddef>
#include <cstdint>

namespace vorn {

// The process-wide locks, in the order the handlers take them.
enum class ProcessLock : uint8_t {
  // FileBackend's registry of open files.
  OpenFiles,
  // The page buffer pools (page_buffer.h), one per block size, smallest first; a thread
  // holds one at a time, and may take the kept mappings' lock under it.
  PageBufferPools,
  // The huge-page mappings kept for reuse (huge_pages.h).
  KeptMappings,
};

inline constexpr size_t PROCESS_LOCK_COUNT = static_cast<size_t>(ProcessLock::KeptMappings) + 1;

// What the owner of one process-wide lock does around fork(). `hold` takes its lock(s)
// before the fork; `release` gives them back in the parent; `release_in_child` gives them
// back in the child, after setting right what the child must not keep (it runs before
// any other code of the child).
struct ForkHandlers {
  void (*hold)() noexcept;
  void (*release)() noexcept;
  void (*release_in_child)() noexcept;
};

// Installs the handlers of `lock`. Each owner calls it once, from the initializer of a
// namespace-scope constant in the file that defines the lock, so that it runs while the
// program or library loads, before any thread can take the lock; the lock itself is
// constant-initialized, so it exists before that. Returns true, for that constant.
bool install_fork_handlers(ProcessLock lock, ForkHandlers handlers);

}  // namespace vorn
