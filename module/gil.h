#pragma once

// Releasing the interpreter lock around work that may wait or do I/O. The lock is taken
// back when the scope ends, also when the work throws, so no failure ever reaches the
// interpreter from a thread that does not hold it.

#include <Python.h>

namespace tarvex {

class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;
  ~GilRelease() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

}  // namespace tarvex
