#pragma once

// Visits every page of a tree, parents before children, handing the visitor the path of
// page numbers from the walked tree's root down to each page. Repair marks the pages it
// is given in use; removing a table collects them. A walk changes nothing; each page it
// reads from storage is checked against the checksum its reference holds, so a damaged
// branch ends the walk with Corrupt instead of handing out the page numbers it makes up.
//
// The visitor is called before the page is read, so a page whose read fails has been
// visited; the walk then stops with that error and visits nothing after it. A caller
// that knows some pages to be sound leaves (repair, which has just verified every tree)
// names them, and the walk visits them without reading them.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/btree/tree_view.h"
#include "engine/tree_store/page_store/cache_hint.h"
#include "engine/tree_store/page_store/checksum.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "engine/tree_store/page_store/page_number.h"

namespace vorn {

// Root first, the visited page last.
using PagePath = std::vector<PageNumber>;
using PageVisitor = std::function<void(const PagePath&)>;

struct PageWalkContext {
  std::shared_ptr<PageManager> mem;
  CacheHint hint = CacheHint::MayBeDirty;
  // The walked table's widths, which say what a page's checksum covers. For a multimap
  // table, the value width is its nested trees' key width: its own values vary in length.
  std::optional<uint32_t> fixed_key_width;
  std::optional<uint32_t> fixed_value_width;
  // Pages known to be leaves that match their references: visited, not read. Borrowed;
  // none when null. Naming a branch here leaves its subtree unwalked.
  const PageManager::PageSet* known_leaves = nullptr;
};

// Walks the view's tree with its page manager and hint; nothing for an empty tree.
Result<void, EngineError> walk_all_pages(const TreeView& view, const PageVisitor& visitor,
                                         const PageManager::PageSet* known_leaves = nullptr);

// Walks the subtree whose root is the last page of `path` (an empty path is an internal
// failure), whose reference holds `checksum`. Children in index order, each subtree
// completely before the next.
Result<void, EngineError> walk_pages_from(const PageWalkContext& context, const PagePath& path,
                                          const Checksum& checksum, const PageVisitor& visitor);

// The same over a multimap table's tree: right after each leaf, the nested trees its
// values refer to, in entry order, each visited with the outer path followed by the
// nested tree's own path. The table's own pages are read even when known: their values
// hold the nested roots.
Result<void, EngineError> walk_pages_with_nested_trees(const PageWalkContext& context, const PagePath& path,
                                                       const Checksum& checksum, const PageVisitor& visitor);

}  // namespace vorn
