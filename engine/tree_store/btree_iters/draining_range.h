#pragma once

// A scan over a page-list tree of the running write transaction that deletes every entry
// it returns: commit uses it to consume the page lists below a bound. Each returned
// entry is already gone from the tree.
//
// The deletions edit no page in place and free none while the range lives, not even the
// transaction's own: every page they give up goes to a list of the range's own. So the
// scan keeps walking the tree as it stood when the range was made, and every entry it
// returns lies in an unchanged page. Releasing the range settles that list, in the order
// the pages were given up: the transaction's own pages are freed, every other page is
// appended to the tree's freed-page list.
//
// The tree outlives the range, and nothing else changes it while the range exists.
// release() is the normal end and may fail on a poisoned lock or for want of memory; the destructor is the
// fallback: it skips the settling while an internal failure unwinds (the transaction is
// then rolled back), and otherwise poisons the locks if the settling fails.
//
// Release takes the tree's freed-page list, then its PageTracker (engine/base/lock_rank.h).

#include <memory>
#include <optional>
#include <vector>

#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/btree/tree_view.h"
#include "engine/tree_store/btree/writable_tree.h"
#include "engine/tree_store/btree_base/transaction_id_with_pagination.h"
#include "engine/tree_store/btree_iters/range_entry.h"
#include "engine/tree_store/btree_iters/tree_range.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "engine/tree_store/page_store/page_number.h"
#include "engine/tree_store/page_store/page_tracker.h"

namespace vorn {

class DrainingRange {
 public:
  // The entries of `tree` from the first up to `end`, excluded. Errors: the reads of the
  // first descent.
  static Result<DrainingRange, EngineError> create(WritableTree& tree, const TransactionIdWithPagination& end);

  DrainingRange(DrainingRange&& other) noexcept;
  DrainingRange& operator=(DrainingRange&&) = delete;
  DrainingRange(const DrainingRange&) = delete;
  DrainingRange& operator=(const DrainingRange&) = delete;
  ~DrainingRange();

  // The next entry, after its key was deleted from the tree; none at the end. A key that
  // is not 16 bytes, or a deletion that finds no entry for it, is an internal failure.
  Result<std::optional<RangeEntry>, EngineError> next();
  // The same as a key guard and a value guard sharing the entry's leaf.
  Result<std::optional<EntryGuards>, EngineError> next_pair();

  // Drops the scan and settles the pages the deletions gave up. A second call does
  // nothing. OutOfMemory, settling nothing, without room in the freed-page list: the
  // transaction is then rolled back.
  Result<void, EngineError> release();

 private:
  DrainingRange(TreeRange range, WritableTree& tree);
  void settle(std::vector<PageNumber>& freed_pages, PageTracker& tracker);

  std::optional<TreeRange> range_;
  // Pages the deletions stopped using, in the order they were given up.
  std::vector<PageNumber> local_freed_;
  WritableTree* tree_;
  SharedFreedPages freed_pages_;
  SharedPageTracker allocated_pages_;
  std::shared_ptr<PageManager> mem_;
  bool released_ = false;
};

}  // namespace vorn
