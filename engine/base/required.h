#pragma once

// The value of an optional that a broken invariant alone can leave empty.

#include <optional>
#include <utility>

#include "engine/base/internal_failure.h"

namespace vorn {

// Moves the value out of a temporary, or out of an optional the caller moves from (which
// stays engaged, holding what is left of the moved value).
template <class T>
T required(std::optional<T>&& value) {
  VORN_CHECK(value.has_value(), NONE_UNWRAP_TEXT);
  return std::move(*value);
}

// A copy of the value of an optional the caller keeps.
template <class T>
T required(const std::optional<T>& value) {
  VORN_CHECK(value.has_value(), NONE_UNWRAP_TEXT);
  return *value;
}

}  // namespace vorn
