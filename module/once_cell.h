#pragma once

// A process-wide cell that is filled once with a Python object (a class the module
// creates or looks up) and keeps it for the life of the process.
//
// The interpreter lock guards it; it has no lock of its own. Filling it runs Python code,
// which lets other threads run: a mutex held meanwhile would be left held for ever in a
// child that one of them forks, and the child would wait for it at its first use.

#include <Python.h>

#include <atomic>

namespace tarvex {

class PyOnceCell {
 public:
  // The object, made by `make` on first use. Call with the interpreter lock held; `make`
  // runs with it. While `make` runs Python code, another thread (or this one, coming back
  // here from that code) may find the cell still empty and make an object of its own: the
  // first object stored is kept, every caller gets that one, and the others are dropped.
  // When `make` fails (returns NULL with the error indicator set), the result is NULL and
  // a later call tries again.
  template <class Make>
  PyObject* get_or_init(Make&& make) {
    if (PyObject* value = value_.load(std::memory_order_acquire)) return value;
    PyObject* made = make();
    if (made == nullptr) return nullptr;
    if (PyObject* value = value_.load(std::memory_order_acquire)) {
      Py_DECREF(made);
      return value;
    }
    value_.store(made, std::memory_order_release);
    return made;
  }

 private:
  std::atomic<PyObject*> value_{nullptr};
};

}  // namespace tarvex
