#include "engine/tree_store/btree_iters/tree_page_walk.h"

#include "engine/base/internal_failure.h"
#include "engine/base/required.h"
#include "engine/tree_store/btree_base/branch_view.h"
#include "engine/tree_store/btree_base/page_type.h"
#include "engine/tree_store/btree_base/subtree_value.h"
#include "engine/tree_store/btree_base/tree_depth.h"
#include "engine/tree_store/btree_base/tree_page_read.h"

namespace vorn {

namespace {

// A child of a branch with the checksum the branch holds for it.
struct Child {
  PageNumber page;
  Checksum checksum;
};

// The children of `page` if it is a branch; empty for a leaf. Any other page type is a
// damaged page.
std::vector<Child> children_of(std::span<const uint8_t> page) {
  const uint8_t type = page_type_of(page);
  if (type == PAGE_TYPE_LEAF) return {};
  VORN_CHECK(type == PAGE_TYPE_BRANCH, UNREACHABLE_TEXT);
  // Child slots sit at fixed places whatever the key width.
  const BranchView branch(page, TreeShape{});
  std::vector<Child> children;
  children.reserve(branch.num_keys() + 1);
  for (size_t i = 0; i <= branch.num_keys(); ++i) {
    children.push_back(Child{required(branch.child_at(i)), branch.child_checksum(i)});
  }
  return children;
}

// The last page of `path`, read against `checksum` as a page of a tree with the given
// value width and the context's key width.
Result<PageRef, EngineError> read_walked(const PageWalkContext& context, const PagePath& path,
                                         const Checksum& checksum, std::optional<uint32_t> fixed_value_width) {
  const TreeShape shape{nullptr, context.fixed_key_width, fixed_value_width};
  return read_tree_page(*context.mem, path.back(), checksum, shape, context.hint);
}

// walk_pages_from over one path that grows as the walk goes down and shrinks as it
// comes back up: the visitor sees the same paths, and no page costs a copy of its path.
// After an error the path is left as it was at the failing page.
Result<void, EngineError> walk_along(const PageWalkContext& context, PagePath& path, const Checksum& checksum,
                                     const PageVisitor& visitor) {
  check_tree_depth(path.size());
  visitor(path);
  if (context.known_leaves != nullptr && context.known_leaves->contains(path.back())) return ok();
  std::vector<Child> children;
  {
    const PageRef page = VORN_TRY(read_walked(context, path, checksum, context.fixed_value_width));
    children = children_of(page.memory());
  }
  for (const Child& child : children) {
    path.push_back(child.page);
    VORN_TRY(walk_along(context, path, child.checksum, visitor));
    path.pop_back();
  }
  return ok();
}

PagePath extended(const PagePath& path, PageNumber page) {
  PagePath copy;
  copy.reserve(path.size() + 1);
  copy = path;
  copy.push_back(page);
  return copy;
}

}  // namespace

Result<void, EngineError> walk_all_pages(const TreeView& view, const PageVisitor& visitor,
                                         const PageManager::PageSet* known_leaves) {
  if (!view.tree_root().has_value()) return ok();
  const PageWalkContext context{view.mem(), view.hint(), view.shape().fixed_key_width,
                                view.shape().fixed_value_width, known_leaves};
  return walk_pages_from(context, PagePath{view.tree_root()->root}, view.tree_root()->checksum, visitor);
}

Result<void, EngineError> walk_pages_from(const PageWalkContext& context, const PagePath& path,
                                          const Checksum& checksum, const PageVisitor& visitor) {
  VORN_CHECK(!path.empty(), NONE_UNWRAP_TEXT);
  PagePath walked;
  walked.reserve(path.size() + 8);
  walked = path;
  return walk_along(context, walked, checksum, visitor);
}

Result<void, EngineError> walk_pages_with_nested_trees(const PageWalkContext& context, const PagePath& path,
                                                       const Checksum& checksum, const PageVisitor& visitor) {
  VORN_CHECK(!path.empty(), NONE_UNWRAP_TEXT);
  check_tree_depth(path.size());
  visitor(path);
  std::vector<TreeRoot> nested;
  std::vector<Child> children;
  {
    // The table's own values vary in length: they are nested trees or inline data.
    const PageRef page = VORN_TRY(read_walked(context, path, checksum, std::nullopt));
    nested = multimap_subtree_roots(page.memory(), context.fixed_key_width);
    children = children_of(page.memory());
  }
  // A nested tree's keys are the outer tree's values, and it stores no value bytes.
  const PageWalkContext nested_context{context.mem, context.hint, context.fixed_value_width, 0,
                                       context.known_leaves};
  for (const TreeRoot& root : nested) {
    const PageVisitor prefixed = [&](const PagePath& nested_path) {
      PagePath full;
      full.reserve(path.size() + nested_path.size());
      full = path;
      full.insert(full.end(), nested_path.begin(), nested_path.end());
      visitor(full);
    };
    VORN_TRY(walk_pages_from(nested_context, PagePath{root.root}, root.checksum, prefixed));
  }
  for (const Child& child : children)
    VORN_TRY(walk_pages_with_nested_trees(context, extended(path, child.page), child.checksum, visitor));
  return ok();
}

}  // namespace vorn
