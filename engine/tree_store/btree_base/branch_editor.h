#pragma once

// Rewrites one child reference of a branch of the running write transaction in place.
// The caller holds the page bytes exclusively; the rest of the page is left untouched.

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/tree_store/page_store/checksum.h"
#include "engine/tree_store/page_store/page_number.h"

namespace vorn {

class BranchEditor {
 public:
  // The page must hold at least its type byte, and that byte must be the branch type.
  explicit BranchEditor(std::span<uint8_t> page);

  // Writes the checksum and page number of child i. REQUIRES: i <= num_keys; a slot
  // outside the page is an internal failure, checked before either slot is written.
  void set_child(size_t i, PageNumber page, Checksum checksum);

 private:
  std::span<uint8_t> page_;
};

}  // namespace vorn
