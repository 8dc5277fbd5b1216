/*
 * Two recursive walks go down from a tree's root through its uncommitted pages.
 * resolve_page_checksums returns the root's checksum after storing each changed child's checksum
 * in its parent; resolve_nested_tree_checksums uses it on the trees referenced from a multimap
 * table's leaves and stores the results in those leaves. The second walk computes no checksum for
 * the outer tree's own pages, yet changes leaf bytes, so for a multimap table it has to run before
 * resolve_page_checksums on that same tree.
 */
#include "engine/tree_store/btree/checksum_resolution.h"

#include <vector>

#include "engine/base/internal_failure.h"
#include "engine/base/required.h"
#include "engine/tree_store/btree_base/branch_editor.h"
#include "engine/tree_store/btree_base/branch_view.h"
#include "engine/tree_store/btree_base/leaf_editor.h"
#include "engine/tree_store/btree_base/leaf_view.h"
#include "engine/tree_store/btree_base/page_checksum.h"
#include "engine/tree_store/btree_base/page_type.h"
#include "engine/tree_store/btree_base/subtree_value.h"
#include "engine/tree_store/btree_base/tree_depth.h"

namespace vorn {
namespace {

constexpr const char* UNCOMMITTED_TEXT = "assertion failed: self.mem.uncommitted(page_number)";

PageNumber child_of(const BranchView& branch, size_t i) {
  return required(branch.child_at(i));
}

// REQUIRES: `page_number` is uncommitted (checked by the caller).
Result<Checksum, EngineError> resolve_at(PageManager& mem, const TreeShape& shape, PageNumber page_number,
                                         size_t depth) {
  check_tree_depth(depth);
  WritablePage page = VORN_TRY(mem.write_page(page_number));
  const uint8_t type = page_type_of(page.memory());
  if (type == PAGE_TYPE_LEAF) {
    Result<Checksum, EngineError> checksum = checksum_leaf_page(page.memory(), page_number, shape);
    page.release();
    return checksum;
  }
  VORN_CHECK(type == PAGE_TYPE_BRANCH, UNREACHABLE_TEXT);
  const BranchView branch(page.memory(), shape);
  const size_t num_keys = branch.num_keys();
  std::vector<PageNumber> children;
  // A branch of n keys has n + 1 children: with 3 keys the indexes run from 0 to 3, hence the
  // inclusive loop bounds.
  children.reserve(num_keys + 1);
  for (size_t i = 0; i <= num_keys; ++i) children.push_back(child_of(branch, i));
  // One hold of the page set's mutex for all children; resolving them allocates and
  // frees nothing, so the answers stay true meanwhile.
  const std::vector<bool> uncommitted = mem.uncommitted_among(children);
  for (size_t i = 0; i <= num_keys; ++i) {
    if (!uncommitted[i]) continue;
    const Checksum checksum = VORN_TRY(resolve_at(mem, shape, children[i], depth + 1));
    // Only the checksum changes, the page number is written back as it was. The parent stays held
    // for writing while the child below it is resolved.
    BranchEditor(page.memory_mut()).set_child(i, children[i], checksum);
  }
  // This has to follow the loop: the branch's own bytes include the child checksums just stored,
  // so a checksum taken earlier would not match the page.
  Result<Checksum, EngineError> checksum = checksum_branch_page(page.memory(), page_number, shape);
  page.release();
  return checksum;
}

// Rewrites the references of the nested trees of one uncommitted leaf.
Result<void, EngineError> resolve_leaf_nested_checksums(PageManager& mem, const TreeShape& shape,
                                                        WritablePage& leaf,
                                                        std::optional<uint32_t> nested_key_width) {
  // Neither shape has a key order, since entries and children are reached by index here and no key
  // is searched for.
  const TreeShape leaf_shape{nullptr, shape.fixed_key_width, std::nullopt};
  const TreeShape nested_shape{nullptr, nested_key_width, 0};
  const std::vector<TreeRoot> roots = multimap_subtree_roots(leaf.memory(), shape.fixed_key_width);
  size_t next_root = 0;
  const size_t num_pairs = LeafView(leaf.memory(), leaf_shape).num_pairs();
  for (size_t i = 0; i < num_pairs && next_root < roots.size(); ++i) {
    const std::optional<LeafEntry> entry = LeafView(leaf.memory(), leaf_shape).entry_at(i);
    VORN_CHECK(entry.has_value() && !entry->value.empty(), NONE_UNWRAP_TEXT);
    if (entry->value[0] != MULTIMAP_SUBTREE_TAG) continue;
    // The index advances for committed roots too, before they are skipped, so that roots and
    // tagged entries stay paired. With tagged entries at pairs 1 and 3, pair 1 takes roots[0] and
    // pair 3 takes roots[1], even if roots[0] is committed; the loop then ends.
    TreeRoot root = roots[next_root++];
    if (!mem.uncommitted(root.root)) continue;
    // The nested descent counts its depth from 1 again, whatever the depth of this leaf in the
    // outer tree.
    root.checksum = VORN_TRY(resolve_page_checksums(mem, nested_shape, root.root));
    LeafEditor(leaf.memory_mut(), leaf_shape).replace_value(i, encode_subtree_value(root));
  }
  return ok();
}

// Visits the uncommitted pages of the outer tree and edits its leaves alone; branches are read for
// their children, and their stored checksums stay as they are.
Result<void, EngineError> resolve_nested_at(PageManager& mem, const TreeShape& shape, PageNumber page_number,
                                            std::optional<uint32_t> nested_key_width, size_t depth) {
  check_tree_depth(depth);
  VORN_CHECK(mem.uncommitted(page_number), UNCOMMITTED_TEXT);
  WritablePage page = VORN_TRY(mem.write_page(page_number));
  const uint8_t type = page_type_of(page.memory());
  if (type == PAGE_TYPE_LEAF) {
    VORN_TRY(resolve_leaf_nested_checksums(mem, shape, page, nested_key_width));
    page.release();
    return ok();
  }
  VORN_CHECK(type == PAGE_TYPE_BRANCH, UNREACHABLE_TEXT);
  const size_t num_keys = BranchView(page.memory(), shape).num_keys();
  for (size_t i = 0; i <= num_keys; ++i) {
    const PageNumber child = child_of(BranchView(page.memory(), shape), i);
    if (mem.uncommitted(child)) VORN_TRY(resolve_nested_at(mem, shape, child, nested_key_width, depth + 1));
  }
  page.release();
  return ok();
}

}  // namespace

Result<Checksum, EngineError> resolve_page_checksums(PageManager& mem, const TreeShape& shape,
                                                     PageNumber page) {
  VORN_CHECK(mem.uncommitted(page), UNCOMMITTED_TEXT);
  return resolve_at(mem, shape, page, 1);
}

Result<void, EngineError> resolve_nested_tree_checksums(PageManager& mem, const TreeShape& shape,
                                                        const std::optional<TreeRoot>& root,
                                                        std::optional<uint32_t> nested_key_width) {
  // A committed root is a normal case here, a table left unchanged, whereas resolve_page_checksums
  // fails its check on one.
  if (!root.has_value() || !mem.uncommitted(root->root)) return ok();
  return resolve_nested_at(mem, shape, root->root, nested_key_width, 1);
}

}  // namespace vorn
