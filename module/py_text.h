#pragma once

// The texts of Python objects as the codecs need them.

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "module/py_ref.h"
#include "module/py_result.h"

namespace tarvex {

// The `__name__` of the object's type, as UTF-8 (lossy). Fails with what reading it
// raises.
PyResult<std::string> type_name(PyObject* object);

// The UTF-8 bytes of a `str` (subclasses included: their own content, not `str()`);
// empty, with no error set, when the text holds a lone surrogate. The view borrows from
// the object.
std::optional<std::string_view> strict_utf8(PyObject* text);

// The UTF-8 of a `str` that is stored (a key or a document value): a lone surrogate has
// no UTF-8 form, and any stand-in would make distinct texts one, so it is refused with
// the interpreter's UnicodeEncodeError. The view borrows from the object.
PyResult<std::string_view> stored_utf8(PyObject* text);

// The UTF-8 of a `str` that is only shown (type names, repr texts in messages): each lone
// surrogate's bytes become U+FFFD. `buffer` holds the converted text when one is needed;
// the view borrows from the object or from `buffer`. Fails only when the interpreter
// cannot convert (out of memory).
PyResult<std::string_view> lenient_utf8(PyObject* text, std::string& buffer);

// `str(object)` for a `str`, subclasses included: the object itself when its type is
// exactly `str`, else what its `__str__` gives. Fails with what `__str__` raises.
PyResult<PyRef> str_of(PyObject* object);

}  // namespace tarvex
