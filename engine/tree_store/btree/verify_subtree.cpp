#include "engine/tree_store/btree/verify_subtree.h"

#include "engine/tree_store/btree_base/branch_view.h"
#include "engine/tree_store/btree_base/page_checksum.h"
#include "engine/tree_store/btree_base/page_type.h"
#include "engine/tree_store/btree_base/tree_depth.h"

namespace vorn {
namespace {

Result<bool, EngineError> verify_at(PageManager& mem, const TreeShape& shape, PageNumber page_number,
                                    Checksum expected, CacheHint hint, size_t depth) {
  check_tree_depth(depth);
  // Read unchecked: verification checks every page itself, also those of the write
  // buffer, which a checked read would take on trust.
  Result<PageRef, EngineError> read = mem.read_page(page_number, hint);
  if (read.is_err()) {
    // The page manager refuses a page outside the store as Corrupt before touching the
    // backend; every other error comes from the read itself.
    if (read.error().kind() == EngineError::Kind::Corrupt) return false;
    return Err{read.take_error()};
  }
  const PageRef page = read.take_value();
  if (check_page_checksum(page.memory(), page_number, expected, shape).is_err()) return false;
  if (page_type_of(page.memory()) == PAGE_TYPE_LEAF) return true;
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
