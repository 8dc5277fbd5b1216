#pragma once

// Changes a leaf of the running write transaction in place: inserts an entry, removes
// one or replaces a value, leaving the page byte for byte as a leaf writer would write
// the new entry list, up to the new end of the data. Bytes after that end keep what they
// held; no reader looks at them and no checksum covers them.
//
// The caller holds the page bytes exclusively and checks beforehand that the change fits
// (for an insert: free bytes >= key + value + one offset per variable-width column; for a
// replacement: LeafView::can_replace_in_place). The editor checks again, and every index,
// count, width and room check runs before the first byte changes; positions read from
// the page are bounds-checked, so a damaged leaf ends in an internal failure, never in a
// write outside the page.

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/tree_store/btree_base/tree_shape.h"

namespace vorn {

class LeafEditor {
 public:
  // The page must hold at least its type byte, and that byte must be the leaf type.
  LeafEditor(std::span<uint8_t> page, const TreeShape& shape);

  // Inserts the pair as entry i and returns where its value now starts. REQUIRES:
  // 1 <= num_pairs < 65535, i <= num_pairs, and keys and values of a fixed width exactly
  // that wide.
  uint64_t insert_pair(size_t i, std::span<const uint8_t> key, std::span<const uint8_t> value);
  // Removes entry i. REQUIRES: i < num_pairs and num_pairs > 1: a leaf never loses its
  // last entry in place.
  void remove_pair(size_t i);
  // Replaces the value of entry i, moving the later values, and returns where it
  // starts. REQUIRES: i < num_pairs.
  uint64_t replace_value(size_t i, std::span<const uint8_t> value);
  // Adds `delta` to the stored end offset of value i; nothing when values have a fixed
  // width. The result must lie in [0, 2^32).
  void shift_value_end(size_t i, int64_t delta);

 private:
  std::span<uint8_t> page_;
  TreeShape shape_;
};

}  // namespace vorn
