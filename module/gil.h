#pragma once

// Releasing the interpreter lock around work that may wait or do I/O, or that touches no
// Python object. The lock is taken back when the scope ends, also when the work throws,
// so no failure ever reaches the interpreter from a thread that does not hold it.

#include <Python.h>

#include <chrono>
#include <cstddef>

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

// Lets waiting threads have the interpreter lock now and then during a long run of steps
// that must each hold it, such as encoding many documents. Call after() only where no
// Python object is half-read: other threads may change any of them meanwhile.
//
// A release hands the lock over only to a thread that has asked for it, and a waiting
// thread asks only once the interpreter's switch interval (sys.getswitchinterval()) has
// passed with no thread taking the lock; a release that comes sooner lets this thread
// take the lock straight back and starts the waiter's interval again, so releases every
// millisecond would keep it out for good. The releases therefore come one and a half
// switch intervals apart: a waiter has the lock within about two and a half (12.5 ms by
// default). The clock is read only every few steps, or sooner after steps of many bytes,
// so that a short step costs two counters.
class GilYield {
 public:
  // After one step that handled `bytes` bytes.
  void after(size_t bytes) {
    bytes_ += bytes;
    if (++steps_ < STEPS_PER_LOOK && bytes_ < BYTES_PER_LOOK) return;
    steps_ = 0;
    bytes_ = 0;
    const Clock::time_point now = Clock::now();
    // Looked up at the first look, so that a short run pays nothing for it.
    if (period_ == Clock::duration::zero()) period_ = release_period();
    if (now - last_ < period_) return;
    { GilRelease released; }
    last_ = Clock::now();
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t STEPS_PER_LOOK = 32;
  static constexpr size_t BYTES_PER_LOOK = size_t{64} << 10;

  // One and a half switch intervals; 7.5 ms when the interval cannot be read.
  static Clock::duration release_period();

  Clock::time_point last_ = Clock::now();
  Clock::duration period_ = Clock::duration::zero();
  size_t steps_ = 0;
  size_t bytes_ = 0;
};

}  // namespace tarvex
