#pragma once

// Releasing the interpreter lock around work that may wait or do I/O, or that touches no
// Python object. The lock is taken back when the scope ends, also when the work throws,
// so no failure ever reaches the interpreter from a thread that does not hold it.

#include <Python.h>

#include <chrono>
#include <cstddef>

#include "module/py_result.h"

namespace tarvex {

// Takes the interpreter lock back for `state`. Once the interpreter is finalizing, the
// interpreter ends any other thread that asks for the lock by unwinding its stack from
// inside the call (pthread_exit); that unwinding would meet the module's noexcept frames
// and its catch-all boundary and end the whole process. Such a thread stays here for good
// instead, holding no interpreter state: the process exits around it, as it does around
// the daemon threads the interpreter freezes.
void restore_thread(PyThreadState* state) noexcept;

class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;
  ~GilRelease() { restore_thread(state_); }

  // Runs `step` holding the interpreter lock, then lets it go again.
  template <class Step>
  auto holding(Step&& step) {
    struct Rerelease {
      PyThreadState*& state;
      ~Rerelease() { state = PyEval_SaveThread(); }
    };
    restore_thread(state_);
    const Rerelease rerelease{state_};
    return step();
  }

 private:
  PyThreadState* state_;
};

// Paces a long run of steps: now and then a step is followed by a look, and a look may
// read the clock. Looks come every few steps, or sooner after steps of many bytes, so
// that a short step costs two counters.
class StepPacer {
 public:
  using Clock = std::chrono::steady_clock;

  // After one step that handled `bytes` bytes: whether it is time for a look.
  bool look_after(size_t bytes) {
    bytes_ += bytes;
    if (++steps_ < STEPS_PER_LOOK && bytes_ < BYTES_PER_LOOK) return false;
    steps_ = 0;
    bytes_ = 0;
    return true;
  }

  // Whether `period` has passed since the last time this said so (or since the pacer
  // was made).
  bool period_passed(Clock::duration period) {
    const Clock::time_point now = Clock::now();
    if (now - last_ < period) return false;
    last_ = now;
    return true;
  }

 private:
  static constexpr size_t STEPS_PER_LOOK = 32;
  static constexpr size_t BYTES_PER_LOOK = size_t{64} << 10;

  Clock::time_point last_ = Clock::now();
  size_t steps_ = 0;
  size_t bytes_ = 0;
};

// Lets waiting threads have the interpreter lock now and then during a long run of steps
// that must each hold it, such as encoding many documents, and runs the signal handlers
// there, so that Ctrl-C stops the run at once. Call after() only where no Python object
// is half-read: other threads, and the handlers, may change any of them meanwhile.
//
// A release hands the lock over only to a thread that has asked for it, and a waiting
// thread asks only once the interpreter's switch interval (sys.getswitchinterval()) has
// passed with no thread taking the lock; a release that comes sooner lets this thread
// take the lock straight back and starts the waiter's interval again, so releases every
// millisecond would keep it out for good. The releases therefore come one and a half
// switch intervals apart: a waiter has the lock within about two and a half (12.5 ms by
// default). The handlers run at every look.
class GilYield {
 public:
  // After one step that handled `bytes` bytes. Fails with the exception that a signal
  // handler raised.
  PyResult<void> after(size_t bytes) {
    if (!pacer_.look_after(bytes)) return vorn::ok();
    if (PyErr_CheckSignals() < 0) return py_failure();
    // Looked up at the first look, so that a short run pays nothing for it.
    if (period_ == StepPacer::Clock::duration::zero()) period_ = release_period();
    if (pacer_.period_passed(period_)) {
      GilRelease released;
    }
    return vorn::ok();
  }

 private:
  // One and a half switch intervals; 7.5 ms when the interval cannot be read.
  static StepPacer::Clock::duration release_period();

  StepPacer pacer_;
  StepPacer::Clock::duration period_ = StepPacer::Clock::duration::zero();
};

// Whether Ctrl-C (SIGINT) has been caught, asked now and then during a run of steps made
// with the interpreter lock released that must run no Python code meanwhile (put_many's
// inserts, inside their write transaction): each look that finds its period passed takes
// the lock for a moment to ask. A caught SIGINT is taken from the interpreter, which would
// otherwise run its handler at the next chance; rearm() gives it back once the run has
// been undone. Only the main thread asks, as Python runs signal handlers there alone.
class InterruptWatch {
 public:
  // Made holding the interpreter lock.
  InterruptWatch();

  // After one step that handled `bytes` bytes, inside `released`.
  bool interrupted_after(size_t bytes, GilRelease& released);
  // Holding the interpreter lock: the caught SIGINT is pending again, for the next check
  // of the signals to run its handler.
  static void rearm();

 private:
  static constexpr StepPacer::Clock::duration PERIOD = std::chrono::milliseconds(10);

  StepPacer pacer_;
  bool main_thread_;
};

}  // namespace tarvex
