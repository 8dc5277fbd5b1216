#pragma once

// How deep any descent from a root may go. Page numbers come from the file, so a
// damaged branch can point back at itself or an ancestor; every walk counts its levels
// and stops with an internal failure instead of looping or overflowing the stack. Real
// trees stay far below the cap: each level multiplies the entries by at least two.

#include <cstddef>

namespace vorn {

inline constexpr size_t MAX_TREE_DEPTH = 128;
inline constexpr const char* TREE_DEPTH_TEXT = "tree depth exceeds 128 levels";

// Fails with TREE_DEPTH_TEXT when a page at `depth` (the root is at depth 1) lies
// beyond the cap.
void check_tree_depth(size_t depth);

}  // namespace vorn
