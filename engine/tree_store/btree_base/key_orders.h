#pragma once

// The key orders of the engine's trees. They are plain functions of two stored keys, so
// a tree descriptor can hold them as function pointers; a key that the order cannot read
// is a broken invariant (InternalFailure), since only this engine writes the trees.

#include <compare>
#include <cstdint>
#include <span>

namespace vorn {

// "&[u8]": unsigned bytewise over the common length; a prefix sorts before the longer key.
std::strong_ordering compare_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Table names, the keys of the catalog trees: both must be valid UTF-8 (checked on every
// comparison; InternalFailure otherwise), then ordered as compare_bytes.
std::strong_ordering compare_str_keys(std::span<const uint8_t> a, std::span<const uint8_t> b);

// "vorn::SavepointId": unsigned 64-bit little-endian numbers; a key that is not exactly
// 8 bytes is an InternalFailure.
std::strong_ordering compare_savepoint_ids(std::span<const uint8_t> a, std::span<const uint8_t> b);

// "()": every two keys are equal, so a table keyed by it holds at most one entry.
std::strong_ordering compare_unit_keys(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace vorn
