#pragma once

// Closing at interpreter exit. The interpreter frees no module-level object at exit while
// a daemon thread lives, and a daemon thread still writing is frozen where it stands: the
// engine's final commit, which keeps every write of a durable=False session, would then
// never run. So an exit handler closes every database of this process still open, the
// way close() does: it waits for a write in flight on another thread, then commits for the
// last time. A loss that close reports goes to sys.unraisablehook, as a freed database's
// does. Handlers registered later run first, so one that still uses a database finds it
// open.

#include <Python.h>

#include "module/py_result.h"

namespace tarvex {

// Registers the exit handler with `atexit`, once per process.
PyResult<void> register_exit_close();

}  // namespace tarvex
