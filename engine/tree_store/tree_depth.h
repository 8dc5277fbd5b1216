#pragma once

// How deep any tree of this system can be. A tree page holds at least two children per
// branch, so even a file of 2^64 bytes cannot hold a sound tree deeper than this; a
// descent that goes further is following a damaged page (a cycle, say), and stops with
// an internal failure instead of recursing until the stack runs out.

#include <cstddef>

namespace vorn {

inline constexpr size_t MAX_TREE_DEPTH = 64;

// `depth` counts the pages above the one about to be visited; fails past MAX_TREE_DEPTH.
void check_tree_depth(size_t depth);

}  // namespace vorn
