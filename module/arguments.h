#pragma once

// Argument handling of the module's methods and of `open`: binding a call's positional
// and keyword arguments to the parameter names, and the conversions of single arguments.
// A conversion failure carries the note "while processing '<parameter>'".

#include <Python.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "module/gil.h"
#include "module/py_ref.h"
#include "module/py_result.h"

namespace tarvex {

// Fills `out` (one slot per name) from `args` and `kwargs`. The first `required` names
// must be given; the others stay NULL when absent. Missing, surplus or repeated arguments
// raise TypeError naming `function` and the parameter. The objects are borrowed from the
// call, which holds them for its length.
PyResult<void> bind_arguments(const char* function, PyObject* args, PyObject* kwargs,
                              std::span<const char* const> names, size_t required, std::span<PyObject*> out);

// Attaches "while processing '<parameter>'" to the exception being raised.
void note_argument(const char* parameter);

// A `bool` (NumPy's boolean scalar too, through its `__bool__`).
PyResult<bool> extract_bool(PyObject* object, const char* parameter);
// An integer from 0 to 255: TypeError for a non-integer, OverflowError outside the range.
PyResult<uint8_t> extract_mode(PyObject* object, const char* parameter);
// A `str` (subclasses accepted), converted strictly to UTF-8.
PyResult<std::string> extract_text(PyObject* object, const char* parameter);
// A sequence (never a `str`) of 2-tuples, taken by iterating it; the items are strong
// references. A list or tuple (not a subclass) is taken without letting another thread
// change it, and its items are then checked passing `yield` each; any other sequence
// passes `yield` after each item it gives. Fails with what a signal handler raised there.
PyResult<std::vector<PyRef>> extract_pairs(PyObject* object, const char* parameter, GilYield& yield);

}  // namespace tarvex
