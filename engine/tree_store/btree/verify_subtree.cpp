#include "engine/tree_store/btree/verify_subtree.h"

#include "engine/tree_store/btree_base/branch_view.h"
#include "engine/tree_store/btree_base/leaf_view.h"
#include "engine/tree_store/btree_base/page_checksum.h"
#include "engine/tree_store/btree_base/page_type.h"
#include "engine/tree_store/btree_base/tree_depth.h"

namespace vorn {
namespace {

Result<bool, EngineError> verify_at(PageManager& mem, const TreeShape& shape, PageNumber page_number,
                                    Checksum expected, CacheHint hint, size_t depth) {
  check_tree_depth(depth);
  Result<PageRef, EngineError> read = mem.read_page(page_number, hint);
  if (read.is_err()) {
    // The page manager refuses a page outside the store as Corrupt before touching the
    // backend; every other error comes from the read itself.
    if (read.error().kind() == EngineError::Kind::Corrupt) return false;
    return Err{read.take_error()};
  }
  const PageRef page = read.take_value();
  if (page.memory().empty()) return false;
  const uint8_t type = page.memory()[0];
  if (type == PAGE_TYPE_LEAF) {
    if (page.memory().size() < LeafView::HEADER_SIZE) return false;
    const Result<Checksum, EngineError> computed = checksum_leaf_page(page.memory(), page_number, shape);
    return computed.is_ok() && computed.value() == expected;
  }
  if (type != PAGE_TYPE_BRANCH || page.memory().size() < BranchView::HEADER_SIZE) return false;
  const Result<Checksum, EngineError> computed = checksum_branch_page(page.memory(), page_number, shape);
  if (computed.is_err() || !(computed.value() == expected)) return false;
  // The checksum covers the child slots, so they lie inside the page.
  const BranchView branch(page.memory(), shape);
  for (size_t i = 0; i <= branch.num_keys(); ++i) {
    const std::optional<PageNumber> child = branch.child_at(i);
    if (!child.has_value()) return false;
    if (!VORN_TRY(verify_at(mem, shape, *child, branch.child_checksum(i), hint, depth + 1))) return false;
  }
  return true;
}

}  // namespace

Result<bool, EngineError> verify_subtree(PageManager& mem, const TreeShape& shape, PageNumber page,
                                         Checksum expected, CacheHint hint) {
  return verify_at(mem, shape, page, expected, hint, 1);
}

}  // namespace vorn
