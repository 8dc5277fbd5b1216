#include "module/exit_close.h"

#include <memory>

#include "module/classes.h"
#include "module/entry_guard.h"
#include "module/py_ref.h"
#include "module/store.h"

namespace tarvex {

namespace {

PyObject* close_open_stores(PyObject*, PyObject*) {
  for (const std::shared_ptr<Store>& store : Store::live()) {
    // A database of the process this one was forked from is not ours to close.
    if (!store->owner().is_current()) continue;
    const bool closed = guarded(false, [&] { return raised(store->close()).is_ok(); });
    if (!closed) PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(database_type_object()));
  }
  Py_RETURN_NONE;
}

PyMethodDef close_definition = {"_close_open_databases", close_open_stores, METH_NOARGS,
                                "Closes every database still open; run at interpreter exit."};

}  // namespace

PyResult<void> register_exit_close() {
  // Under the interpreter lock, as every module execution runs.
  static bool registered = false;
  if (registered) return vorn::ok();
  PyRef handler(PyCFunction_NewEx(&close_definition, nullptr, nullptr));
  if (!handler) return py_failure();
  PyRef atexit(PyImport_ImportModule("atexit"));
  if (!atexit) return py_failure();
  PyRef done(PyObject_CallMethod(atexit.get(), "register", "O", handler.get()));
  if (!done) return py_failure();
  registered = true;
  return vorn::ok();
}

}  // namespace tarvex
