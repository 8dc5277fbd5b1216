#pragma once

// Runs `action` and returns the text of the InternalFailure it throws, or a marker
// when it returns normally, so a test can compare the exact text.

#include <string>
#include <utility>

#include "engine/base/internal_failure.h"

namespace vorn::test_support {

inline constexpr const char* NO_FAILURE = "<returned without failure>";

template <class F>
std::string failure_text(F&& action) {
  try {
    std::forward<F>(action)();
  } catch (const InternalFailure& failure) {
    return failure.what();
  }
  return NO_FAILURE;
}

}  // namespace vorn::test_support
