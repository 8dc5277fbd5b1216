#pragma once

// The process a database was opened in. A child of fork() shares the parent's file (and
// an in-memory store's bytes, which live in shared memory), so whatever it inherits
// would commit behind the parent's back: there every use is refused, and the objects are
// left as they are when the child frees them, so that not even the engine's final commit
// runs.
//
// Telling the processes apart costs one relaxed load per call: a handler that runs in
// every child of fork() counts a new generation.

#include <sys/types.h>

#include <cstdint>

#include "module/error.h"

namespace tarvex {

class OwningProcess {
 public:
  // The calling process.
  OwningProcess();

  bool is_current() const noexcept;
  // Nothing in the process that made this one; in any other, the module's `Error`
  // "database was opened in another process (pid N); open it again after fork()".
  Pending<void> check() const;

 private:
  uint64_t generation_;
  pid_t pid_;
};

}  // namespace tarvex
