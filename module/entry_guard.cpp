/*
 * Makes the exception's class and its argument separately, so that a failure of either still
 * leaves some exception set.
 */
#include "module/entry_guard.h"

#include <cstring>

#include "module/exceptions.h"
#include "module/py_ref.h"

namespace tarvex {

void raise_internal_failure(const char* text) noexcept {
  PyObject* type = internal_failure_type_object();
  if (type == nullptr) {
    PyErr_Clear();
    type = PyExc_SystemError;
  }
  // Malformed UTF-8 in the text becomes U+FFFD instead of a decoding error.
  PyRef argument(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace"));
  if (argument) PyErr_SetObject(type, argument.get());
}

}  // namespace tarvex
