#include "engine/tree_store/btree_iters/tree_page_walk.h"

#include "engine/base/internal_failure.h"
#include "engine/base/required.h"
#include "engine/tree_store/btree_base/branch_view.h"
#include "engine/tree_store/btree_base/page_type.h"
#include "engine/tree_store/btree_base/subtree_value.h"
#include "engine/tree_store/btree_base/tree_depth.h"

namespace vorn {

namespace {

// The children of `page` if it is a branch; empty for a leaf. Any other page type is a
// damaged page.
std::vector<PageNumber> children_of(std::span<const uint8_t> page) {
  const uint8_t type = page_type_of(page);
  if (type == PAGE_TYPE_LEAF) return {};
  VORN_CHECK(type == PAGE_TYPE_BRANCH, "internal error: entered unreachable code");
  // Child slots sit at fixed places whatever the key width.
  const BranchView branch(page, TreeShape{});
  std::vector<PageNumber> children;
  children.reserve(branch.num_keys() + 1);
  for (size_t i = 0; i <= branch.num_keys(); ++i) {
    children.push_back(required(branch.child_at(i)));
  }
  return children;
}

PagePath extended(const PagePath& path, PageNumber page) {
  PagePath copy;
  copy.reserve(path.size() + 1);
  copy = path;
  copy.push_back(page);
  return copy;
}

}  // namespace

Result<void, EngineError> walk_all_pages(const TreeView& view, const PageVisitor& visitor) {
  if (!view.tree_root().has_value()) return ok();
  const PageWalkContext context{view.mem(), view.hint(), view.shape().fixed_key_width, view.shape().fixed_value_width};
  return walk_pages_from(context, PagePath{view.tree_root()->root}, visitor);
}

Result<void, EngineError> walk_pages_from(const PageWalkContext& context, const PagePath& path,
                                          const PageVisitor& visitor) {
  VORN_CHECK(!path.empty(), NONE_UNWRAP_TEXT);
  check_tree_depth(path.size());
  visitor(path);
  std::vector<PageNumber> children;
  {
    const PageRef page = VORN_TRY(context.mem->read_page(path.back(), context.hint));
    children = children_of(page.memory());
  }
  for (const PageNumber child : children) VORN_TRY(walk_pages_from(context, extended(path, child), visitor));
  return ok();
}

Result<void, EngineError> walk_pages_with_nested_trees(const PageWalkContext& context, const PagePath& path,
                                                       const PageVisitor& visitor) {
  VORN_CHECK(!path.empty(), NONE_UNWRAP_TEXT);
  check_tree_depth(path.size());
  visitor(path);
  std::vector<TreeRoot> nested;
  std::vector<PageNumber> children;
  {
    const PageRef page = VORN_TRY(context.mem->read_page(path.back(), context.hint));
    nested = multimap_subtree_roots(page.memory(), context.fixed_key_width);
    children = children_of(page.memory());
  }
  // A nested tree's keys are the outer tree's values, and it stores no value bytes.
  const PageWalkContext nested_context{context.mem, context.hint, context.fixed_value_width, 0};
  for (const TreeRoot& root : nested) {
    const PageVisitor prefixed = [&](const PagePath& nested_path) {
      PagePath full;
      full.reserve(path.size() + nested_path.size());
      full = path;
      full.insert(full.end(), nested_path.begin(), nested_path.end());
      visitor(full);
    };
    VORN_TRY(walk_pages_from(nested_context, PagePath{root.root}, prefixed));
  }
  for (const PageNumber child : children)
    VORN_TRY(walk_pages_with_nested_trees(context, extended(path, child), visitor));
  return ok();
}

}  // namespace vorn
