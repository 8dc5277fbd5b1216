#include "module/gil.h"

#include <algorithm>

#include "module/py_ref.h"

namespace tarvex {

GilYield::Clock::duration GilYield::release_period() {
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
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace tarvex
