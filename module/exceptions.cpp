/*
 * Creates each exception class lazily in a static cell and publishes only `Error`.
 */
#include "module/exceptions.h"

#include "engine/db.h"
#include "module/module_init.h"
#include "module/once_cell.h"

namespace tarvex {

PyObject* error_type_object() {
  static PyOnceCell cell;
  PyObject* type = cell.get_or_init(
      [] { return PyErr_NewExceptionWithDoc("tarvex.Error", "Base Tarvex error.", PyExc_Exception, nullptr); });
  if (type == nullptr) {
    // Reports and clears the Python error first, since the throw below would leave it set.
    PyErr_WriteUnraisable(nullptr);
    vorn::internal_failure("Failed to initialize new exception type.");
  }
  return type;
}

PyObject* internal_failure_type_object() {
  static PyOnceCell cell;
  // Returns NULL rather than throwing, because the noexcept raise_internal_failure calls this.
  return cell.get_or_init(
      [] { return PyErr_NewException("tarvex.InternalFailure", PyExc_BaseException, nullptr); });
}

PyResult<void> add_error_type(PyObject* module) { return add_name(module, "Error", error_type_object()); }

}  // namespace tarvex
