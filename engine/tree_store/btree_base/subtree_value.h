#pragma once

// The stored values of a multimap table, as far as the page store's walks and commit
// read them. A value's first byte is its tag: 1 holds the key's values inline, 3 refers
// to a nested tree and is the tag followed by that tree's 32-byte TreeRoot.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/tree_store/page_store/tree_root.h"

namespace vorn {

inline constexpr uint8_t MULTIMAP_INLINE_TAG = 1;
inline constexpr uint8_t MULTIMAP_SUBTREE_TAG = 3;
inline constexpr size_t MULTIMAP_SUBTREE_VALUE_SIZE = 1 + TreeRoot::SERIALIZED_SIZE;

// The 33-byte value that refers to the nested tree `root`.
std::array<uint8_t, MULTIMAP_SUBTREE_VALUE_SIZE> encode_subtree_value(const TreeRoot& root);

// The nested tree roots referenced by one page of a multimap table's tree, in entry
// order: inline values are skipped, a branch page refers to none. A page of another type,
// a missing or empty value, an unknown tag or a nested reference shorter than 33 bytes is
// an internal failure (only a damaged file holds one).
std::vector<TreeRoot> multimap_subtree_roots(std::span<const uint8_t> page,
                                             std::optional<uint32_t> fixed_key_width);

}  // namespace vorn
