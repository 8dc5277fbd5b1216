#pragma once

// The id of a persistent savepoint: the key of "persistent_savepoints" and the value of
// "next_savepoint_id", stored as a little-endian u64.

#include <compare>
#include <cstdint>

namespace vorn {

struct SavepointId {
  uint64_t raw = 0;

  constexpr SavepointId() = default;
  constexpr explicit SavepointId(uint64_t raw) : raw(raw) {}

  friend constexpr auto operator<=>(const SavepointId&, const SavepointId&) = default;
};

}  // namespace vorn
