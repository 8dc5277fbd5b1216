#include "module/arguments.h"

#include <algorithm>
#include <cstring>

#include "module/py_text.h"

namespace tarvex {

namespace {

vorn::Err<PyFailure> type_error(std::string text) { return raise(PyExc_TypeError, text); }

std::string object_type_name(PyObject* object) {
  auto name = type_name(object);
  if (name.is_ok()) return name.take_value();
  PyErr_Clear();
  return "<unknown>";
}

// The type error of an argument of the wrong type, with its note: "<parameter> must be
// <expected>, not <type>", in the words a Python caller knows.
vorn::Err<PyFailure> wrong_type(PyObject* object, const char* expected, const char* parameter) {
  type_error(std::string(parameter) + " must be " + expected + ", not " + object_type_name(object));
  note_argument(parameter);
  return py_failure();
}

constexpr const char* PAIRS = "a sequence of (key, doc) pairs";

// The type error of an element of `items` that is not a pair; `found` says what it is.
vorn::Err<PyFailure> not_a_pair(const std::string& found, const char* parameter) {
  type_error(std::string(parameter) + " must be " + PAIRS + ", found " + found);
  note_argument(parameter);
  return py_failure();
}

// Nothing when `item` is a tuple (subclasses accepted) of two items, else the type error.
PyResult<void> check_pair(PyObject* item, const char* parameter) {
  if (!PyTuple_Check(item)) return not_a_pair(object_type_name(item), parameter);
  const Py_ssize_t length = PyTuple_Size(item);
  if (length != 2) return not_a_pair("tuple of length " + std::to_string(length), parameter);
  return vorn::ok();
}

bool is_numpy_bool(PyObject* object) {
  PyRef type_module(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__module__"));
  if (!type_module) {
    PyErr_Clear();
    return false;
  }
  const auto module = strict_utf8(type_module.get());
  if (!PyUnicode_Check(type_module.get()) || !module || *module != "numpy") return false;
  auto name = type_name(object);
  if (name.is_err()) {
    PyErr_Clear();
    return false;
  }
  return name.value() == "bool_" || name.value() == "bool";
}

}  // namespace

PyResult<void> bind_arguments(const char* function, PyObject* args, PyObject* kwargs,
                              std::span<const char* const> names, size_t required, std::span<PyObject*> out) {
  const Py_ssize_t positional = args == nullptr ? 0 : PyTuple_Size(args);
  if (positional < 0) return py_failure();
  if (static_cast<size_t>(positional) > names.size()) {
    return type_error(std::string(function) + "() takes " + std::to_string(names.size()) + " positional argument" +
                      (names.size() == 1 ? "" : "s") + " but " + std::to_string(positional) +
                      (positional == 1 ? " was" : " were") + " given");
  }
  for (auto& slot : out) slot = nullptr;
  for (Py_ssize_t i = 0; i < positional; ++i) out[static_cast<size_t>(i)] = PyTuple_GetItem(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      const auto text = PyUnicode_Check(key) ? strict_utf8(key) : std::nullopt;
      size_t index = names.size();
      for (size_t i = 0; text && i < names.size(); ++i) {
        if (*text == names[i]) index = i;
      }
      if (index == names.size()) {
        PyRef shown(PyObject_Repr(key));
        std::string buffer;
        std::string_view repr = "?";
        if (shown) {
          auto converted = lenient_utf8(shown.get(), buffer);
          if (converted.is_ok()) repr = converted.value();
        }
        PyErr_Clear();
        return type_error(std::string(function) + "() got an unexpected keyword argument " + std::string(repr));
      }
      if (out[index] != nullptr) {
        return type_error(std::string(function) + "() got multiple values for argument '" + names[index] + "'");
      }
      out[index] = value;
    }
  }
  for (size_t i = 0; i < required; ++i) {
    if (out[i] == nullptr) {
      return type_error(std::string(function) + "() missing required argument '" + names[i] + "'");
    }
  }
  return vorn::ok();
}

void note_argument(const char* parameter) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    const std::string note = std::string("while processing '") + parameter + "'";
    PyRef result(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
    // A note that cannot be attached must not replace the exception it was meant for.
    if (!result) PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
}

PyResult<bool> extract_bool(PyObject* object, const char* parameter) {
  if (PyBool_Check(object)) return object == Py_True;
  if (is_numpy_bool(object)) {
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) {
      note_argument(parameter);
      return py_failure();
    }
    return truth == 1;
  }
  return wrong_type(object, "bool", parameter);
}

PyResult<uint8_t> extract_mode(PyObject* object, const char* parameter) {
  if (!PyIndex_Check(object)) return wrong_type(object, "int", parameter);
  PyRef index(PyNumber_Index(object));
  if (!index) {
    note_argument(parameter);
    return py_failure();
  }
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (value == -1 && PyErr_Occurred()) {
    note_argument(parameter);
    return py_failure();
  }
  if (overflow != 0 || value < 0 || value > 255) {
    const std::string given = overflow != 0 ? "" : ", not " + std::to_string(value);
    raise(PyExc_OverflowError, std::string(parameter) + " must be from 0 to 255" + given);
    note_argument(parameter);
    return py_failure();
  }
  return static_cast<uint8_t>(value);
}

PyResult<std::string> extract_text(PyObject* object, const char* parameter) {
  if (!PyUnicode_Check(object)) return wrong_type(object, "str", parameter);
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (utf8 == nullptr) {
    note_argument(parameter);
    return py_failure();
  }
  return std::string(utf8, static_cast<size_t>(size));
}

PyResult<std::vector<PyRef>> extract_pairs(PyObject* object, const char* parameter, GilYield& yield) {
  // A str is a sequence, but never one of pairs.
  if (PyUnicode_Check(object) || !PySequence_Check(object)) return wrong_type(object, PAIRS, parameter);
  std::vector<PyRef> pairs;
  if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
    // Taking a reference runs no Python code, so no other thread can change the list
    // while its items are taken; once held, they are checked letting other threads run.
    const bool is_list = PyList_CheckExact(object);
    const Py_ssize_t size = is_list ? PyList_Size(object) : PyTuple_Size(object);
    pairs.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      pairs.push_back(PyRef::borrowed(is_list ? PyList_GetItem(object, i) : PyTuple_GetItem(object, i)));
    }
    for (const PyRef& item : pairs) {
      VORN_TRY(check_pair(item.get(), parameter));
      VORN_TRY(yield.after(0));
    }
    return pairs;
  }
  // The length is what the object's `__len__` says, which need not be true: it only
  // sizes the first reservation, up to a cap, and the list grows past it as items come.
  constexpr Py_ssize_t MAX_RESERVED_PAIRS = 4096;
  const Py_ssize_t hint = PyObject_Size(object);
  if (hint < 0) {
    PyErr_Clear();
  } else {
    pairs.reserve(static_cast<size_t>(std::min(hint, MAX_RESERVED_PAIRS)));
  }
  PyRef iterator(PyObject_GetIter(object));
  if (!iterator) return py_failure();
  while (PyRef item{PyIter_Next(iterator.get())}) {
    VORN_TRY(check_pair(item.get(), parameter));
    pairs.push_back(std::move(item));
    VORN_TRY(yield.after(0));
  }
  if (PyErr_Occurred()) return py_failure();
  return pairs;
}

}  // namespace tarvex
