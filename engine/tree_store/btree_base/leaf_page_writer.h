#pragma once

// Writes one new leaf page, in the layout LeafView reads, into bytes the caller holds
// exclusively (a freshly allocated page). The writer is told up front how many pairs and
// how many key bytes the page was sized for, and checks that it comes out that way.
//
// Every write is bounds-checked against the given bytes: a caller whose sizes are wrong
// gets an internal failure, never a write past the page.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/tree_store/btree_base/tree_shape.h"

namespace vorn {

// One entry to write, borrowed from wherever the caller holds it.
struct LeafPair {
  std::span<const uint8_t> key;
  std::span<const uint8_t> value;
};

class LeafPageWriter {
 public:
  // Writes the type byte and the count; byte 1 and the bytes after the data are left as
  // the page held them. A page shorter than the header or a count above 65535 is an
  // internal failure.
  LeafPageWriter(std::span<uint8_t> page, const TreeShape& shape, size_t num_pairs,
                 uint64_t provisioned_key_bytes);

  // Appends the next pair. A key or value of a fixed-width column must have exactly that
  // width, and the keys may not run past the provisioned key bytes.
  void append_pair(std::span<const uint8_t> key, std::span<const uint8_t> value);

  // Checks that every pair was written and the keys filled exactly the provisioned bytes;
  // returns the end of the data. A writer that is dropped without finish() checks nothing.
  size_t finish() const;

 private:
  std::span<uint8_t> page_;
  std::optional<uint32_t> fixed_key_width_;
  std::optional<uint32_t> fixed_value_width_;
  size_t num_pairs_;
  uint64_t provisioned_key_bytes_;
  size_t pairs_written_ = 0;
  uint64_t key_area_start_;
  // Where the next key and value go.
  uint64_t key_end_;
  uint64_t value_end_;
};

// Writes a whole leaf holding `pairs`, in order; returns the end of the data. This is the
// page-filling half of a leaf builder: the builder sizes and allocates the page, this
// fills it.
size_t write_leaf_page(std::span<uint8_t> page, const TreeShape& shape,
                       std::span<const LeafPair> pairs);

}  // namespace vorn
