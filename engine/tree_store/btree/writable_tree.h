#pragma once

// A B-tree of the running write transaction: a collection, a table catalog or a system
// table. Lookups go through a fresh view of the current root; changes run the one
// copy-on-write mutation (TreeMutation) and rewrite the root in place. The owner reads
// the root to stage or commit the tree.
//
// Every insert, remove and reserve holds the tree's freed-page list mutex for the whole
// call, including the drop of the guards it does not hand back; the in-place overwrite,
// the checksum resolution and the lookups take no lock of their own. Lock order:
// engine/base/lock_rank.h. An internal failure while the list is locked leaves it
// poisoned: every later change of any tree sharing it then ends in an internal failure,
// and the transaction cannot commit. A change that runs out of memory fails with
// OutOfMemory instead, part-way, and leaves the list usable: its page buffers are values
// of the page store, and a std::bad_alloc thrown by the mutation's own copies is caught.
//
// A remove-on-drop guard from remove() and the writable guard from reserve_value() hold
// a leaf of this tree for writing: release them before the next operation on the tree,
// before the table is closed and before commit.
//
// Single writer's thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/base/poisonable.h"
#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/btree/tree_view.h"
#include "engine/tree_store/btree_base/transaction_id_with_pagination.h"
#include "engine/tree_store/btree_base/tree_shape.h"
#include "engine/tree_store/btree_base/value_guard.h"
#include "engine/tree_store/btree_base/writable_value_guard.h"
#include "engine/tree_store/btree_iters/tree_range.h"
#include "engine/tree_store/btree_mutator/append_path.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "engine/tree_store/page_store/page_number.h"
#include "engine/tree_store/page_store/page_tracker.h"
#include "engine/tree_store/page_store/tree_root.h"

namespace vorn {

// Held only as an opaque shared reference: the tree keeps its transaction registered.
class TxnGuard;

// Committed pages a transaction's changes stopped using, shared between the trees of one
// side of the transaction and released once no reader can see them.
using SharedFreedPages = std::shared_ptr<Poisonable<std::vector<PageNumber>>>;

inline SharedFreedPages make_shared_freed_pages() {
  return std::make_shared<Poisonable<std::vector<PageNumber>>>(LockRank::FreedPages);
}

class WritableTree {
 public:
  // Reads no page.
  WritableTree(const TreeShape& shape, std::optional<TreeRoot> tree_root, std::shared_ptr<PageManager> mem,
               std::shared_ptr<TxnGuard> transaction_guard, SharedFreedPages freed_pages,
               SharedPageTracker allocated_pages);

  const std::optional<TreeRoot>& tree_root() const { return tree_root_; }
  const TreeShape& shape() const { return shape_; }

  // Inserts or replaces; the guard on the replaced value, none for a new key.
  Result<std::optional<ValueGuard>, EngineError> insert(std::span<const uint8_t> key, std::span<const uint8_t> value);
  // The guard on the removed value, none when the key was absent.
  Result<std::optional<ValueGuard>, EngineError> remove(std::span<const uint8_t> key);
  // Stores `key` with `length` zero bytes and hands back write access to them. A length
  // below 8 is an internal failure, raised with the freed-page list locked.
  Result<WritableValueGuard, EngineError> reserve_value(std::span<const uint8_t> key, uint64_t length);
  // Replaces the value of a present key by bytes no longer than the stored ones, on pages
  // of this transaction only; allocates and frees nothing (an attempt to is an internal
  // failure).
  Result<void, EngineError> overwrite_in_place(std::span<const uint8_t> key, std::span<const uint8_t> value);
  // Computes the checksums left pending when the root page is this transaction's own;
  // returns the finished root, also stored in the tree.
  Result<std::optional<TreeRoot>, EngineError> resolve_pending_checksums();

  // The value under `key`, from the current root down (TreeView::lookup).
  Result<std::optional<ValueGuard>, EngineError> get(std::span<const uint8_t> key) const;
  // Through a fresh view of the current root (reading the root page each time).
  Result<std::optional<EntryGuards>, EngineError> last() const;
  Result<TreeView, EngineError> view() const;

  // Page-list trees: the entries in [start, end), and in [first entry, end).
  Result<TreeRange, EngineError> range(const TransactionIdWithPagination& start,
                                       const TransactionIdWithPagination& end) const;
  Result<TreeRange, EngineError> range(const TransactionIdWithPagination& end) const;

 private:
  friend class DrainingRange;

  // Runs `change` over a TreeMutation of this tree with the freed-page list locked.
  template <class Change>
  auto with_freed_pages_locked(Change&& change);

  TreeShape shape_;
  std::optional<TreeRoot> tree_root_;
  std::shared_ptr<PageManager> mem_;
  std::shared_ptr<TxnGuard> transaction_guard_;
  SharedFreedPages freed_pages_;
  SharedPageTracker allocated_pages_;
  // Where the last insert appended; only insert() keeps it, every other change drops it
  // (a drain, DrainingRange, included).
  std::optional<AppendPath> append_path_;
};

}  // namespace vorn
