#include "module/gil.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <optional>

#include "module/owning_process.h"
#include "module/py_ref.h"

namespace tarvex {

namespace {

// The identity of the interpreter's main thread, as `threading` tells it. Kept, under the
// interpreter lock, for the process that looked it up: a child of fork() has its own,
// the thread that forked.
struct MainThread {
  unsigned long ident;
  OwningProcess process;
};

bool on_main_thread() {
  static std::optional<MainThread> known;
  if (!known || !known->process.is_current()) {
    known.reset();
    PyRef threading(PyImport_ImportModule("threading"));
    PyRef main(threading ? PyObject_CallMethod(threading.get(), "main_thread", nullptr) : nullptr);
    PyRef ident(main ? PyObject_GetAttrString(main.get(), "ident") : nullptr);
    const unsigned long value = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
    // Without an answer the thread is taken for another: it then misses only the early
    // stop.
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    known.emplace(MainThread{value, OwningProcess()});
  }
  return PyThread_get_thread_ident() == known->ident;
}

}  // namespace

void restore_thread(PyThreadState* state) noexcept {
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    // Only the interpreter's pthread_exit unwinds out of the call, which is C and throws
    // nothing else. It is caught without naming its type: the runtime matches it to
    // abi::__forced_unwind but has no object for that reference to bind to, and
    // UndefinedBehaviorSanitizer sees the null binding. The unwinding must not go on, and
    // a caught one must not end either (its end aborts the process): the thread waits
    // here until the process exits.
    for (;;) ::pause();
  }
}

InterruptWatch::InterruptWatch() : main_thread_(on_main_thread()) {}

bool InterruptWatch::interrupted_after(size_t bytes, GilRelease& released) {
  if (!main_thread_ || !pacer_.look_after(bytes) || !pacer_.period_passed(PERIOD)) return false;
  return released.holding([] { return PyOS_InterruptOccurred() != 0; });
}

void InterruptWatch::rearm() { PyErr_SetInterruptEx(SIGINT); }

StepPacer::Clock::duration GilYield::release_period() {
  constexpr double DEFAULT_SWITCH_SECONDS = 0.005;
  double seconds = DEFAULT_SWITCH_SECONDS;
  // Borrowed from the sys module, which holds it for the life of the interpreter.
  if (PyObject* get_interval = PySys_GetObject("getswitchinterval")) {
    PyRef interval(PyObject_CallNoArgs(get_interval));
    if (interval) seconds = PyFloat_AsDouble(interval.get());
  }
  // A failure (no sys function, or one replaced by something else) keeps the default; it
  // is nothing the caller asked about.
  if (PyErr_Occurred() || !(seconds > 0)) {
    PyErr_Clear();
    seconds = DEFAULT_SWITCH_SECONDS;
  }
  // At least a microsecond, so the period is never read as not looked up yet; at most
  // ten seconds, which no one waits for anyway.
  seconds = std::clamp(seconds * 1.5, 1e-6, 10.0);
  return std::chrono::duration_cast<StepPacer::Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace tarvex
