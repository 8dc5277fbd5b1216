#pragma once

// The value of an optional that a broken invariant alone can leave empty.

#include <optional>
#include <utility>

#include "engine/base/internal_failure.h"

namespace vorn {

template <class T>
T required(std::optional<T> value) {
  VORN_CHECK(value.has_value(), NONE_UNWRAP_TEXT);
  return std::move(*value);
}

}  // namespace vorn
