/*
 * Recovers the tree's shape from the check's untyped context, which must therefore point to a live
 * TreeShape.
 */
#include "engine/tree_store/btree_base/tree_page_read.h"

#include "engine/tree_store/btree_base/page_checksum.h"

namespace vorn {

Result<void, EngineError> verify_tree_page(const PageCheck& check, std::span<const uint8_t> bytes) {
  return check_page_checksum(bytes, check.page, check.expected, *static_cast<const TreeShape*>(check.context));
}

}  // namespace vorn
