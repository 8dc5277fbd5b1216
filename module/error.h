#pragma once

// Failures on their way to Python. Inside the module a failure of the engine, of the
// BSON reader and writer or of key decoding travels as a PendingError: the exception
// class to raise and its one text. Making one touches no Python object, so it may happen
// while the interpreter lock is released (around begin and commit); it becomes a Python
// exception only in raise(), with the lock held.

#include <string>
#include <type_traits>
#include <variant>

#include "engine/db.h"
#include "module/py_result.h"

namespace tarvex {

class BsonError;

class PendingError {
 public:
  // The module's `Error` with `text`.
  static PendingError error(std::string text) { return PendingError(std::move(text)); }
  // The module's `Error` with a constant text, kept without a copy.
  static PendingError error(const char* constant) { return PendingError(constant); }

  // The text the exception will carry.
  std::string_view text() const;

  // Raises the exception. Needs the interpreter lock; throws InternalFailure only when
  // the `Error` class cannot be created.
  vorn::Err<PyFailure> raise() const;

 private:
  explicit PendingError(std::variant<std::string, const char*> text) : text_(std::move(text)) {}
  std::variant<std::string, const char*> text_;
};

// Each takes the error and gives the pending `Error` with its display text.
PendingError engine_error_to_py(vorn::EngineError error);
PendingError table_error_to_py(vorn::TableError error);
PendingError open_error_to_py(vorn::OpenError error);
PendingError begin_error_to_py(vorn::BeginError error);
PendingError commit_error_to_py(vorn::CommitFailure error);
PendingError bson_error_to_py(BsonError error);
PendingError message_to_py(std::string text);

// A result whose failure is still pending.
template <class T>
using Pending = vorn::Result<T, PendingError>;

// The same result with its failure raised. Needs the interpreter lock.
template <class T>
PyResult<T> raised(Pending<T> result) {
  if (result.is_err()) return result.error().raise();
  if constexpr (std::is_void_v<T>) {
    return vorn::ok();
  } else {
    return result.take_value();
  }
}

}  // namespace tarvex
