#pragma once

// A process-wide cell that is filled once with a Python object (a class the module
// creates or looks up) and keeps it for the life of the process.

#include <Python.h>

#include <atomic>
#include <mutex>

namespace tarvex {

class PyOnceCell {
 public:
  // The object, made by `make` on first use. Call with the interpreter lock held. A
  // thread that finds the cell empty releases the interpreter lock while it waits for
  // the cell, so it never blocks the thread that is filling it and needs the lock to do
  // so; `make` runs with the lock held. When `make` fails (returns NULL with the error
  // indicator set), the result is NULL and a later call tries again.
  template <class Make>
  PyObject* get_or_init(Make&& make) {
    if (PyObject* value = value_.load(std::memory_order_acquire)) return value;
    PyThreadState* state = PyEval_SaveThread();
    // Recursive: `make` runs Python code, which may come back here on this thread.
    std::unique_lock lock(mutex_);
    PyEval_RestoreThread(state);
    if (PyObject* value = value_.load(std::memory_order_acquire)) return value;
    PyObject* made = make();
    if (made == nullptr) return nullptr;
    // A nested call from inside `make` may have filled the cell already: keep that one,
    // so every caller sees the same object.
    if (PyObject* value = value_.load(std::memory_order_acquire)) {
      Py_DECREF(made);
      return value;
    }
    value_.store(made, std::memory_order_release);
    return made;
  }

 private:
  std::atomic<PyObject*> value_{nullptr};
  std::recursive_mutex mutex_;
};

}  // namespace tarvex
