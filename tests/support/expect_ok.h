#pragma once

// The value of a Result a test expects to succeed. A failed one fails the test at the
// caller's line with the error's display text, the text the system would show, and
// stops the test; take_value() would report only that an unwrap failed.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "engine/base/result.h"

namespace vorn::test_support {

template <class E>
std::string error_text(const E& error) {
  if constexpr (requires { error.display(); }) {
    return error.display();
  } else {
    return "an error without a display text";
  }
}

template <class T, class E>
T expect_ok(Result<T, E>&& result, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (result.is_err()) {
    const std::string text = error_text(result.error());
    ADD_FAILURE_AT(file, line) << "unexpected error: " << text;
    throw std::runtime_error("unexpected error: " + text);
  }
  return result.take_value();
}

template <class E>
void expect_ok(Result<void, E>&& result, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (result.is_err()) {
    const std::string text = error_text(result.error());
    ADD_FAILURE_AT(file, line) << "unexpected error: " << text;
    throw std::runtime_error("unexpected error: " + text);
  }
}

}  // namespace vorn::test_support
