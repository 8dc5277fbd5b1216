#pragma once

// Failures on their way to Python. Inside the module a failure of the engine, of the
// BSON reader and writer or of key decoding travels as a PendingError: the exception
// class to raise (the module's `Error`, or MemoryError for a want of memory) and its one
// text. Making one touches no Python object, so it may happen
// while the interpreter lock is released (around begin and commit); it becomes a Python
// exception only in raise(), with the lock held.
//
// Every error type that says what failed through display() becomes a PendingError the
// same way, by its one converting constructor; so VORN_TRY passes such an error on from a
// function that returns a Pending result, and raised() raises it from one that returns a
// PyResult. Failures that are the caller's fault (a missing key, a wrong type) raise
// Python's own exceptions instead, where they are found.

#include <concepts>
#include <string>
#include <type_traits>
#include <variant>

#include "engine/db.h"
#include "module/py_result.h"

namespace tarvex {

// An error that gives its own text: the engine's errors and the BSON codec's.
template <class E>
concept DisplayedError = requires(const E& error) {
  { error.display() } -> std::convertible_to<std::string>;
};

// An error that can tell a want of memory from the other failures.
template <class E>
concept MemoryAwareError = requires(const E& error) {
  { error.out_of_memory() } -> std::convertible_to<bool>;
};

class PendingError {
 public:
  // The module's `Error` with `text`.
  explicit PendingError(std::string text) : text_(std::move(text)) {}
  // The module's `Error` with a constant text, kept without a copy.
  explicit PendingError(const char* constant) : text_(constant) {}
  // The display text of `error`, as MemoryError when it tells of a want of memory (an
  // Exception, as Python raises for its own), else as the module's `Error`.
  template <DisplayedError E>
  explicit PendingError(const E& error) : text_(std::string(error.display())) {
    if constexpr (MemoryAwareError<E>) memory_error_ = error.out_of_memory();
  }

  // The text the exception will carry.
  std::string_view text() const;
  // Whether it is raised as MemoryError.
  bool memory_error() const { return memory_error_; }

  // Raises the exception. Needs the interpreter lock; throws InternalFailure only when
  // the `Error` class cannot be created.
  vorn::Err<PyFailure> raise() const;

 private:
  std::variant<std::string, const char*> text_;
  bool memory_error_ = false;
};

// A result whose failure is still pending.
template <class T>
using Pending = vorn::Result<T, PendingError>;

// The same result with its failure, of any type a PendingError is made from, raised.
// Needs the interpreter lock.
template <class T, class E>
PyResult<T> raised(vorn::Result<T, E> result) {
  if (result.is_err()) return PendingError(result.take_error()).raise();
  if constexpr (std::is_void_v<T>) {
    return vorn::ok();
  } else {
    return result.take_value();
  }
}

}  // namespace tarvex
