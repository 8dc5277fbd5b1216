#pragma once

// The id of a transaction: commits are numbered in the order the tracker hands the ids
// out, so the oldest commit has the smallest id. Stored as a little-endian u64.

#include <compare>
#include <cstdint>
#include <functional>

#include "engine/base/internal_failure.h"

namespace vorn {

struct TransactionId {
  uint64_t raw = 0;

  constexpr TransactionId() = default;
  constexpr explicit TransactionId(uint64_t raw) : raw(raw) {}

  // The id after this one. A stored id of u64::MAX (only a damaged file holds one)
  // ends here instead of wrapping back to 0.
  TransactionId next() const {
    VORN_CHECK(raw != UINT64_MAX, "attempt to add with overflow");
    return TransactionId(raw + 1);
  }

  friend constexpr auto operator<=>(const TransactionId&, const TransactionId&) = default;
};

}  // namespace vorn

template <>
struct std::hash<vorn::TransactionId> {
  size_t operator()(const vorn::TransactionId& id) const noexcept {
    return std::hash<uint64_t>{}(id.raw);
  }
};
