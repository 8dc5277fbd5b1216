/*
 * Sets up the extension module in two stages. The interpreter first takes the static definition,
 * then runs module_exec from its slot table on the module object it created. That step calls
 * init_module, whose failures travel up as a PyResult with the error indicator set until
 * module_exec turns them into the -1 the interpreter expects.
 */
#include "module/module_init.h"

#include "engine/db.h"
#include "module/classes.h"
#include "module/entry_guard.h"
#include "module/exceptions.h"
#include "module/exit_close.h"
#include "module/py_ref.h"

namespace tarvex {

namespace {

int module_exec(PyObject* module) {
  return guarded(-1, [&]() -> int {
    if (!PyModule_Check(module)) {
      PyErr_SetString(PyExc_TypeError, "module execution step given an object that is not a module");
      return -1;
    }
    return init_module(module).is_ok() ? 0 : -1;
  });
}

// The zero entry ends the table; the interpreter reads slots until it meets it.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "_tarvex",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

// The module's `__all__`, created empty when it has none yet.
PyResult<PyRef> all_list(PyObject* module) {
  PyRef all(PyObject_GetAttrString(module, "__all__"));
  if (all) {
    if (!PyList_Check(all.get())) {
      PyErr_SetString(PyExc_TypeError, "`__all__` must be a list");
      return py_failure();
    }
    return all;
  }
  // Only a missing attribute leads to a new list; another exception stays set and is passed on.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return py_failure();
  PyErr_Clear();
  PyRef created(PyList_New(0));
  // The module takes its own reference, so later appends to the returned list show in its
  // `__all__`.
  if (!created || PyObject_SetAttrString(module, "__all__", created.get()) < 0) return py_failure();
  return created;
}

}  // namespace

PyModuleDef* module_definition() { return &definition; }

PyResult<void> add_name(PyObject* module, const char* name, PyObject* value) {
  PyRef all = VORN_TRY(all_list(module));
  PyRef text(PyUnicode_FromString(name));
  if (!text) return py_failure();
  if (PyList_Append(all.get(), text.get()) < 0) {
    // This failure leaves as a C++ exception, so the Python one must not stay set beside it.
    PyErr_Clear();
    vorn::internal_failure("could not append __name__ to __all__");
  }
  if (PyModule_AddObjectRef(module, name, value) < 0) return py_failure();
  return vorn::ok();
}

PyResult<void> init_module(PyObject* module) {
  VORN_TRY(add_classes(module));
  VORN_TRY(add_error_type(module));
  return register_exit_close();
}

}  // namespace tarvex
