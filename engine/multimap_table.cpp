/*
 * Reaches every page of a table's trees to visit it, verify it or give it its final checksum. A
 * multimap table has two levels, an outer tree and the nested trees its leaves refer to, and the
 * helpers at the top turn a record's optional widths into the shapes both levels are read with.
 * Verification goes from the outer tree down, because nested roots can be believed only once the
 * leaves holding them have verified. Finishing goes from the nested trees up, because a leaf's
 * checksum covers the nested checksums stored in it.
 */
#include "engine/multimap_table.h"

#include <limits>
#include <vector>

#include "engine/base/internal_failure.h"
#include "engine/tree_store/btree/checksum_resolution.h"
#include "engine/tree_store/btree/verify_subtree.h"
#include "engine/tree_store/btree_base/subtree_value.h"
#include "engine/tree_store/btree_base/tree_shape.h"
#include "engine/tree_store/btree_iters/page_walk.h"

namespace vorn {

namespace {

// An absent width stays absent, which means variable length and differs from a width of 0. A width
// of 8 comes back as 8, while 4294967296 fails the check, where a bare cast would turn it into 0.
std::optional<uint32_t> stored_width(std::optional<uint64_t> width) {
  if (!width.has_value()) return std::nullopt;
  VORN_CHECK(*width <= std::numeric_limits<uint32_t>::max(), "table record width exceeds 32 bits");
  return static_cast<uint32_t>(*width);
}

// The table's own tree: its keys, and values of any length.
TreeShape outer_shape(std::optional<uint64_t> fixed_key_width) {
  return TreeShape{nullptr, stored_width(fixed_key_width), std::nullopt};
}

// A nested tree: the table's values are its keys, and it stores no value bytes.
TreeShape nested_shape(std::optional<uint64_t> fixed_value_width) {
  // The 0 is a fixed width, unlike the `nullopt` in outer_shape, which allows values of any
  // length.
  return TreeShape{nullptr, stored_width(fixed_value_width), 0};
}

PageWalkContext context_of(const TableRecord& record, const std::shared_ptr<PageManager>& mem, CacheHint hint,
                           const PageManager::PageSet* known_leaves) {
  return PageWalkContext{mem, hint, stored_width(record.fixed_key_width), stored_width(record.fixed_value_width),
                         known_leaves};
}

}  // namespace

Result<void, EngineError> visit_table_pages(const TableRecord& record, const std::shared_ptr<PageManager>& mem,
                                            CacheHint hint, const PageVisitor& visitor,
                                            const PageManager::PageSet* known_leaves) {
  // Multimap tables must branch off before the plain walk, which is given no step for following
  // references into nested trees.
  if (record.kind == TableKind::Multimap) return visit_multimap_pages(record, mem, hint, visitor, known_leaves);
  if (!record.root.has_value()) return ok();
  return walk_pages_from(context_of(record, mem, hint, known_leaves), PagePath{record.root->root},
                         record.root->checksum, visitor);
}

Result<void, EngineError> visit_multimap_pages(const TableRecord& record, const std::shared_ptr<PageManager>& mem,
                                               CacheHint hint, const PageVisitor& visitor,
                                               const PageManager::PageSet* known_leaves) {
  if (!record.root.has_value()) return ok();
  return walk_pages_with_nested_trees(context_of(record, mem, hint, known_leaves), PagePath{record.root->root},
                                      record.root->checksum, visitor);
}

Result<bool, EngineError> check_multimap_table(const std::optional<TreeRoot>& root,
                                               std::optional<uint64_t> fixed_key_width,
                                               std::optional<uint64_t> fixed_value_width,
                                               const std::shared_ptr<PageManager>& mem, CacheHint hint) {
  if (!root.has_value()) return true;
  const TreeShape outer = outer_shape(fixed_key_width);
  // A mismatch here ends the check before any nested reference is taken from a leaf.
  if (!VORN_TRY(verify_subtree(*mem, outer, root->root, root->checksum, hint))) return false;

  // The outer tree verified, so every page the walk reads is one its checksums vouch for.
  const TreeShape nested = nested_shape(fixed_value_width);
  PageWalk walk = VORN_TRY(PageWalk::start(*root, outer, mem, hint));
  while (true) {
    const std::optional<PageNumber> page_number = VORN_TRY(walk.next_page());
    if (!page_number.has_value()) return true;
    // Declared outside the block so that the roots outlive the page reference, which is released
    // before the nested trees are verified. A page that yields no roots leaves this empty, and the
    // walk goes on.
    std::vector<TreeRoot> nested_roots;
    {
      const PageRef page = VORN_TRY(mem->read_page(*page_number, hint));
      nested_roots = multimap_subtree_roots(page.memory(), outer.fixed_key_width);
    }
    for (const TreeRoot& nested_root : nested_roots) {
      if (!VORN_TRY(verify_subtree(*mem, nested, nested_root.root, nested_root.checksum, hint))) return false;
    }
  }
}

Result<std::optional<TreeRoot>, EngineError> finalize_multimap_checksums(const std::optional<TreeRoot>& root,
                                                                         std::optional<uint64_t> fixed_key_width,
                                                                         std::optional<uint64_t> fixed_value_width,
                                                                         PageManager& mem) {
  const TreeShape outer = outer_shape(fixed_key_width);
  // Must run before the outer checksums are computed: it rewrites references inside outer leaves,
  // so a checksum taken earlier would no longer match the leaf's bytes.
  VORN_TRY(resolve_nested_tree_checksums(mem, outer, root, stored_width(fixed_value_width)));
  std::optional<TreeRoot> finished = root;
  // A root that is already committed keeps the checksum it came with, and an absent root is
  // returned absent.
  if (finished.has_value() && mem.uncommitted(finished->root)) {
    finished->checksum = VORN_TRY(resolve_page_checksums(mem, outer, finished->root));
  }
  return finished;
}

const TableTreeOps& table_tree_ops() {
  // The entries are positional, so their order must follow the fields of TableTreeOps. Static
  // storage keeps the returned reference valid after the call.
  static constexpr TableTreeOps OPS{visit_table_pages, check_multimap_table, finalize_multimap_checksums};
  return OPS;
}

}  // namespace vorn
