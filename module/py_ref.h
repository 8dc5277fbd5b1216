#pragma once

// An owned reference to a Python object: one reference, released when the holder goes.
// Borrowed references are turned into these before any Python code can run, since that
// code may drop the last other reference.

#include <Python.h>

#include <utility>

namespace tarvex {

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference; `nullptr` stands for a failed call.
  explicit PyRef(PyObject* owned) : object_(owned) {}
  // A new reference to a borrowed object.
  static PyRef borrowed(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }
  PyRef(PyRef&& other) noexcept : object_(other.release()) {}
  PyRef& operator=(PyRef&& other) noexcept {
    PyRef(std::move(other)).swap(*this);
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(object_, nullptr); }
  void swap(PyRef& other) noexcept { std::swap(object_, other.object_); }

 private:
  PyObject* object_ = nullptr;
};

}  // namespace tarvex
