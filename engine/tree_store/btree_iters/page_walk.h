#pragma once

// Lists the page number of every page of a tree once, parents before their children,
// children in key order, each subtree before the next. The verification of multimap
// tables visits a table's pages with it. Every page is read once, checked against the
// checksum its reference holds when it comes from storage; the walk holds one branch per
// level below the root, and no leaf.
//
// A failed read, a damaged page's Corrupt error included, is returned once; the walk is
// over afterwards. Damage the checks cannot see (pages referenced with CHECKSUM_PENDING,
// a descent deeper than the depth cap) is an internal failure.

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/btree_base/tree_shape.h"
#include "engine/tree_store/page_store/cache_hint.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "engine/tree_store/page_store/page_number.h"
#include "engine/tree_store/page_store/page_ref.h"
#include "engine/tree_store/page_store/tree_root.h"

namespace vorn {

class PageWalk {
 public:
  // Reads the root page, checked against the root's checksum. Only the shape's widths
  // matter: child slots are read, keys are not compared.
  static Result<PageWalk, EngineError> start(const TreeRoot& root, const TreeShape& shape,
                                             std::shared_ptr<PageManager> mem, CacheHint hint);

  // The next page; none once the walk is over.
  Result<std::optional<PageNumber>, EngineError> next_page();

 private:
  // A branch whose children are being walked: `next` is the next child to visit.
  struct Frame {
    PageRef page;
    size_t next = 0;
    size_t num_keys = 0;
  };

  PageWalk(std::shared_ptr<PageManager> mem, CacheHint hint, const TreeShape& shape, PageNumber root)
      : mem_(std::move(mem)), hint_(hint), shape_(shape), root_(root) {}
  // Pushes a frame for a branch page; a leaf needs none.
  void enter(PageRef page);

  std::shared_ptr<PageManager> mem_;
  CacheHint hint_;
  TreeShape shape_;
  // The root, until the first call returns it.
  std::optional<PageNumber> root_;
  std::vector<Frame> frames_;
};

}  // namespace vorn
