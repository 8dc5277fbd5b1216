#pragma once

// The module's two exception classes. `Error` ("tarvex.Error", base Exception) carries
// every engine, storage, BSON and key-decoding failure to Python. The internal-failure
// exception ("tarvex.InternalFailure", base BaseException, so `except Exception` does not
// swallow it) ends a call whose internal invariant broke; it is never added to the module.
// Each class is created once per process, on first use.

#include <Python.h>

#include "module/py_result.h"

namespace tarvex {

// The `Error` class (borrowed, lives for the process). Throws InternalFailure with
// "Failed to initialize new exception type." when the class cannot be created.
PyObject* error_type_object();

// The internal-failure class (borrowed, lives for the process); NULL, with the error
// indicator set, when it cannot be created.
PyObject* internal_failure_type_object();

// Adds `Error` to `module` and to its `__all__`.
PyResult<void> add_error_type(PyObject* module);

}  // namespace tarvex
