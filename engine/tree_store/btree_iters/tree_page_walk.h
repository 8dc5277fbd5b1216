#pragma once

// Visits every page of a tree, parents before children, handing the visitor the path of
// page numbers from the walked tree's root down to each page. Repair marks the pages it
// is given in use; removing a table collects them. A walk reads pages but checks no
// checksum and changes nothing.
//
// The visitor is called before the page is read, so a page whose read fails has been
// visited; the walk then stops with that error and visits nothing after it.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/btree/tree_view.h"
#include "engine/tree_store/page_store/cache_hint.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "engine/tree_store/page_store/page_number.h"

namespace vorn {

// Root first, the visited page last.
using PagePath = std::vector<PageNumber>;
using PageVisitor = std::function<void(const PagePath&)>;

struct PageWalkContext {
  std::shared_ptr<PageManager> mem;
  CacheHint hint = CacheHint::MayBeDirty;
  // The walked tree's widths: a multimap table's nested trees are read from its leaves
  // with the key width; the plain walk needs neither.
  std::optional<uint32_t> fixed_key_width;
  std::optional<uint32_t> fixed_value_width;
};

// Walks the view's tree with its page manager and hint; nothing for an empty tree.
Result<void, EngineError> walk_all_pages(const TreeView& view, const PageVisitor& visitor);

// Walks the subtree whose root is the last page of `path` (an empty path is an internal
// failure). Children in index order, each subtree completely before the next.
Result<void, EngineError> walk_pages_from(const PageWalkContext& context, const PagePath& path,
                                          const PageVisitor& visitor);

// The same over a multimap table's tree: right after each leaf, the nested trees its
// values refer to, in entry order, each visited with the outer path followed by the
// nested tree's own path.
Result<void, EngineError> walk_pages_with_nested_trees(const PageWalkContext& context, const PagePath& path,
                                                       const PageVisitor& visitor);

}  // namespace vorn
