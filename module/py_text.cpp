/*
 * Reads Python strings as UTF-8 under two policies for lone surrogates: stored_utf8 fails on them,
 * while lenient_utf8 replaces them, trying strict_utf8 first so that ordinary text is borrowed
 * without a copy. A borrowed view is good only while its `str` lives.
 */
#include "module/py_text.h"

#include "module/py_ref.h"
#include "module/utf8_text.h"

namespace tarvex {

PyResult<std::string> type_name(PyObject* object) {
  PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
  if (!name) return py_failure();
  PyRef text(PyObject_Str(name.get()));
  if (!text) return py_failure();
  std::string buffer;
  // Copied because the view points into `text` or `buffer`, and both end with this call.
  return std::string(VORN_TRY(lenient_utf8(text.get(), buffer)));
}

std::optional<std::string_view> strict_utf8(PyObject* text) {
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(text, &size);
  if (bytes == nullptr) {
    // Callers take the empty result as an answer, not an error, so no exception may stay set.
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(bytes, static_cast<size_t>(size));
}

PyResult<std::string_view> stored_utf8(PyObject* text) {
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(text, &size);
  if (bytes == nullptr) return py_failure();
  return std::string_view(bytes, static_cast<size_t>(size));
}

PyResult<std::string_view> lenient_utf8(PyObject* text, std::string& buffer) {
  if (auto strict = strict_utf8(text)) return *strict;
  // Only a lone surrogate stops the strict conversion: "surrogatepass" writes it as its
  // three bytes, which the lossy pass then replaces.
  PyRef encoded(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
  if (!encoded) return py_failure();
  char* bytes = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &bytes, &size) < 0) return py_failure();
  // A lone U+D800 arrives here as ED A0 80, which is not valid UTF-8.
  buffer = lossy_utf8({reinterpret_cast<const uint8_t*>(bytes), static_cast<size_t>(size)});
  return std::string_view(buffer);
}

PyResult<PyRef> str_of(PyObject* object) {
  // A subclass may override `__str__`, so only an exact `str` skips the call.
  if (PyUnicode_CheckExact(object)) return PyRef::borrowed(object);
  PyRef text(PyObject_Str(object));
  if (!text) return py_failure();
  return text;
}

}  // namespace tarvex
