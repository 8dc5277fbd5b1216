#pragma once

// An interpreter embedded in a test program, for tests that call the module's code
// directly, and small helpers to build objects from Python source and read back what a
// call raised. Header-only: the rest of the test support does not link the interpreter.

#include <Python.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "module/py_ref.h"

namespace vorn::test_support {

// Starts the interpreter once for the test program and keeps it (its objects outlive
// the tests through the module's process-wide cells). Debian's pymongo `bson` lives in
// dist-packages.
class EmbeddedPython : public ::testing::Environment {
 public:
  void SetUp() override {
    if (Py_IsInitialized()) return;
    Py_InitializeEx(0);
    PyRun("import sys\n"
          "if '/usr/lib/python3/dist-packages' not in sys.path:\n"
          "    sys.path.append('/usr/lib/python3/dist-packages')\n");
  }

  static void PyRun(const std::string& source) {
    PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
    tarvex::PyRef code(Py_CompileString(source.c_str(), "<test>", Py_file_input));
    tarvex::PyRef result(code ? PyEval_EvalCode(code.get(), globals, globals) : nullptr);
    if (!result) {
      PyErr_Print();
      ADD_FAILURE() << "Python statements failed:\n" << source;
    }
  }
};

inline ::testing::Environment* const embedded_python = ::testing::AddGlobalTestEnvironment(new EmbeddedPython);

// Runs statements in `__main__`, whose names the expressions below see.
inline void py_run(const std::string& source) { EmbeddedPython::PyRun(source); }

// The value of a Python expression evaluated in `__main__`.
inline tarvex::PyRef py_eval(const std::string& expression) {
  PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
  tarvex::PyRef code(Py_CompileString(expression.c_str(), "<test>", Py_eval_input));
  tarvex::PyRef result(code ? PyEval_EvalCode(code.get(), globals, globals) : nullptr);
  if (!result) {
    PyErr_Print();
    ADD_FAILURE() << "Python expression failed: " << expression;
  }
  return result;
}

// Binds `name` in `__main__` to `value`.
inline void py_bind(const char* name, PyObject* value) {
  PyObject_SetAttrString(PyImport_AddModule("__main__"), name, value);
}

inline std::string py_text(PyObject* object) {
  tarvex::PyRef text(PyObject_Str(object));
  Py_ssize_t size = 0;
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "<unprintable>";
  }
  return std::string(utf8, static_cast<size_t>(size));
}

// The exception object the last call raised, and clears it; null when there is none.
inline tarvex::PyRef take_raised_object() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return tarvex::PyRef();
  PyErr_NormalizeException(&type, &value, &traceback);
  tarvex::PyRef held_type(type), held_traceback(traceback);
  return tarvex::PyRef(value);
}

// The exception the last call raised, as "Type: text" ("module.Type" outside builtins),
// and clears it; "<nothing raised>" when there is none.
inline std::string take_raised() {
  const tarvex::PyRef value = take_raised_object();
  if (!value) return "<nothing raised>";
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value.get()));
  tarvex::PyRef module(PyObject_GetAttrString(type, "__module__"));
  tarvex::PyRef name(PyObject_GetAttrString(type, "__qualname__"));
  std::string text = module && py_text(module.get()) != "builtins" ? py_text(module.get()) + "." : "";
  text += name ? py_text(name.get()) : "?";
  return text + ": " + py_text(value.get());
}

inline std::vector<uint8_t> py_bytes(PyObject* bytes) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (bytes == nullptr || PyBytes_AsStringAndSize(bytes, &data, &size) < 0) {
    PyErr_Clear();
    ADD_FAILURE() << "not a bytes object";
    return {};
  }
  return std::vector<uint8_t>(data, data + size);
}

inline tarvex::PyRef py_bytes_object(const std::vector<uint8_t>& bytes) {
  return tarvex::PyRef(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
}

// Python's own `==`; false when the comparison raises.
inline bool py_equal(PyObject* a, PyObject* b) {
  const int equal = PyObject_RichCompareBool(a, b, Py_EQ);
  if (equal < 0) PyErr_Clear();
  return equal == 1;
}

inline std::string py_repr(PyObject* object) {
  tarvex::PyRef text(PyObject_Repr(object));
  return text ? py_text(text.get()) : "<no repr>";
}

}  // namespace vorn::test_support
