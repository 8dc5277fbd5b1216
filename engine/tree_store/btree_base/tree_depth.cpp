/*
 * Lets depth 128 pass and fails from 129 on.
 */
#include "engine/tree_store/btree_base/tree_depth.h"

#include "engine/base/internal_failure.h"

namespace vorn {

void check_tree_depth(size_t depth) { VORN_CHECK(depth <= MAX_TREE_DEPTH, TREE_DEPTH_TEXT); }

}  // namespace vorn
