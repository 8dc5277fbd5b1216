#pragma once

// A value or an expected failure, returned instead of thrown. Only broken invariants
// unwind (see internal_failure.h); everything a caller can meet in normal operation,
// a damaged file included, comes back as the error side of a Result.

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/base/internal_failure.h"

namespace vorn {

// The error side, as written at a return: `return Err(EngineError::closed());`.
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <class E2, class = std::enable_if_t<std::is_constructible_v<E, E2&&>>>
  Result(Err<E2> err) : state_(std::in_place_index<1>, E(std::move(err.error))) {}

  bool is_ok() const { return state_.index() == 0; }
  bool is_err() const { return state_.index() == 1; }

  // Access to the value; an error here is a broken invariant of the caller.
  T& value() & { check_ok(); return std::get<0>(state_); }
  const T& value() const& { check_ok(); return std::get<0>(state_); }
  T take_value() { check_ok(); return std::move(std::get<0>(state_)); }
  T unwrap() { return take_value(); }

  const E& error() const {
    VORN_CHECK(is_err(), "called `Result::unwrap_err()` on an `Ok` value");
    return std::get<1>(state_);
  }
  E take_error() {
    VORN_CHECK(is_err(), "called `Result::unwrap_err()` on an `Ok` value");
    return std::move(std::get<1>(state_));
  }

 private:
  void check_ok() const {
    if (!is_ok()) internal_failure(UNWRAP_TEXT);
  }
  std::variant<T, E> state_;
};

// Success without a value.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class E2, class = std::enable_if_t<std::is_constructible_v<E, E2&&>>>
  Result(Err<E2> err) : error_(E(std::move(err.error))) {}

  bool is_ok() const { return !error_.has_value(); }
  bool is_err() const { return error_.has_value(); }

  void take_value() {
    if (!is_ok()) internal_failure(UNWRAP_TEXT);
  }
  void unwrap() { take_value(); }

  const E& error() const {
    VORN_CHECK(is_err(), "called `Result::unwrap_err()` on an `Ok` value");
    return *error_;
  }
  E take_error() {
    VORN_CHECK(is_err(), "called `Result::unwrap_err()` on an `Ok` value");
    return std::move(*error_);
  }

 private:
  std::optional<E> error_;
};

// Success of a Result<void, E>: `return ok();`.
struct OkVoid {
  template <class E>
  operator Result<void, E>() const { return Result<void, E>(); }
};
inline OkVoid ok() { return {}; }

}  // namespace vorn

// Evaluates a Result; on error returns it from the enclosing function (converting the
// error type where the caller's error can be built from it), else yields the value.
#define VORN_TRY(expr)                                             \
  ({                                                               \
    auto&& vorn_try_result_ = (expr);                              \
    if (vorn_try_result_.is_err())                                 \
      return ::vorn::Err{vorn_try_result_.take_error()};           \
    vorn_try_result_.take_value();                                 \
  })
