#pragma once

// The result of writing an overfull page as two: the left and right pages and the key
// that separates them in their parent.

#include <cstdint>
#include <span>

#include "engine/tree_store/page_store/writable_page.h"

namespace vorn {

struct SplitPages {
  WritablePage left;
  // Borrowed from the builder's input, not from the new pages: the key of the last pair
  // of the left leaf, or the branch key that moved up.
  std::span<const uint8_t> separator;
  WritablePage right;
};

}  // namespace vorn
