#pragma once

// Writes one new branch page, in the layout BranchView reads, into bytes the caller holds
// exclusively. Every write is bounds-checked against the given bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/tree_store/btree_base/tree_shape.h"
#include "engine/tree_store/page_store/checksum.h"
#include "engine/tree_store/page_store/page_number.h"

namespace vorn {

// A child reference as a branch stores it.
struct BranchChild {
  PageNumber page;
  Checksum checksum;
  friend bool operator==(const BranchChild&, const BranchChild&) = default;
};

class BranchPageWriter {
 public:
  // Writes the type byte, the count and child 0; bytes 1 and 4 to 7 are left as the page
  // held them. No key, a count above 65535 or a page too short for the header and the
  // child slots is an internal failure.
  BranchPageWriter(std::span<uint8_t> page, const TreeShape& shape, size_t num_keys,
                   const BranchChild& first_child);

  // Writes separator key n and child n + 1. Keys go in order, n counting from 0; a key
  // of a fixed-width type must have exactly that width.
  void write_key(std::span<const uint8_t> key, const BranchChild& child, size_t n);

  // Checks that every key was written; returns the end of the data.
  size_t finish() const;

 private:
  void write_child(size_t i, const BranchChild& child);

  std::span<uint8_t> page_;
  std::optional<uint32_t> fixed_key_width_;
  size_t num_keys_;
  size_t keys_written_ = 0;
  // Where the next key goes.
  uint64_t key_end_;
};

// Writes a whole branch with `children` and the `keys` between them (one child more than
// keys); returns the end of the data. The page-filling half of a branch builder.
size_t write_branch_page(std::span<uint8_t> page, const TreeShape& shape,
                         std::span<const BranchChild> children,
                         std::span<const std::span<const uint8_t>> keys);

}  // namespace vorn
