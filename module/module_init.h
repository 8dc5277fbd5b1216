#pragma once

// The module's definition and its one execution step. Importing `_tarvex` hands the
// definition to the interpreter's multi-phase initialisation; the execution step adds
// the module's names, each also appended to `__all__`. Nothing touches storage here.

#include <Python.h>

#include "module/py_result.h"

namespace tarvex {

// The definition of "_tarvex": no per-module state, no methods of its own, one slot.
PyModuleDef* module_definition();

// Appends `name` to the module's `__all__` (created empty on the first addition), then
// sets the attribute `name` to `value`. Throws InternalFailure with "could not append
// __name__ to __all__" when the list refuses the name.
PyResult<void> add_name(PyObject* module, const char* name, PyObject* value);

// Adds every name of the module, stopping at the first failure.
PyResult<void> init_module(PyObject* module);

}  // namespace tarvex
