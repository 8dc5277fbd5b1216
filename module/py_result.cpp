/*
 * Turns UTF-8 text into a raised Python exception, with malformed bytes replaced rather than
 * refused.
 */
#include "module/py_result.h"

#include "module/py_ref.h"

namespace tarvex {

vorn::Err<PyFailure> raise(PyObject* type, std::string_view text) {
  PyRef argument(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  // Without an argument, the decoding call's own exception stands.
  if (argument) PyErr_SetObject(type, argument.get());
  return py_failure();
}

}  // namespace tarvex
