#pragma once

// The sizes of new tree pages and the rules that split an overfull one. These fix the
// shape of every tree the system writes, so the builders are thin over them: a builder
// sums its byte totals, asks whether it must split and where, and hands the page bytes
// it allocated to a writer.

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/tree_store/btree_base/leaf_page_writer.h"
#include "engine/tree_store/btree_base/tree_shape.h"

namespace vorn {

// 4 + 4n per variable-width column + key bytes + value bytes: exactly where a leaf
// writer's data ends.
uint64_t leaf_size(const TreeShape& shape, size_t num_pairs, uint64_t key_bytes,
                   uint64_t value_bytes);
// 32 + 24 per key (28 with variable-width keys) + key bytes.
uint64_t branch_size(const TreeShape& shape, size_t num_keys, uint64_t key_bytes);

// A leaf splits when it holds more than one pair and is larger than a page, or holds
// more pairs than one page can count. A single pair larger than a page is written to a
// page of higher order instead.
bool leaf_needs_split(size_t num_pairs, uint64_t size, uint64_t page_size);
// A branch splits when it holds more than two keys and is larger than a page, or holds
// more keys than one page can count.
bool branch_needs_split(size_t num_keys, uint64_t size, uint64_t page_size);

// How many of `pairs` go to the left leaf: the fewest (at least 1) whose key and value
// bytes reach half of all, leaving the right leaf at least one pair; moved where needed
// so that neither leaf holds more than 65535 pairs. Fewer than two pairs, or more than
// two leaves can hold, is an internal failure.
size_t leaf_split_point(std::span<const LeafPair> pairs);

// The index d of the key that moves up when a branch of `num_keys` keys splits: the left
// branch keeps keys [0, d) and children [0, d], the right keys (d, k) and children
// (d, k]. Fewer than three keys, or more than two branches can hold, is an internal
// failure.
size_t branch_split_point(size_t num_keys);

}  // namespace vorn
