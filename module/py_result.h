#pragma once

// The result of module code that talks to the interpreter. Its failure side carries no
// value of its own: the interpreter's error indicator is set and says what failed, as it
// does for the interpreter's own calls that return NULL or -1.

#include <Python.h>

#include <string_view>

#include "engine/db.h"

namespace tarvex {

struct PyFailure {};

template <class T>
using PyResult = vorn::Result<T, PyFailure>;

// The failure after a call of the interpreter that set its error indicator.
inline vorn::Err<PyFailure> py_failure() { return vorn::Err{PyFailure{}}; }

// Raises `type` with `text` (UTF-8) as its one argument.
vorn::Err<PyFailure> raise(PyObject* type, std::string_view text);

}  // namespace tarvex
