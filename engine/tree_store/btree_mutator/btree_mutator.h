#pragma once

// The one copy-on-write change algorithm of every B-tree in the system: insert or
// replace, delete with its merges, and the in-place overwrite used while committing.
// Collections, table catalogs, page lists and the allocator state are all changed by it;
// a tree kind enters only through its TreeShape (key order and fixed widths).
//
// A TreeMutation is the context of exactly one call, built by its caller (a WritableTree
// or a DrainingRange) and dropped afterwards. It refers to the caller's root slot and
// freed-page list; the caller holds whatever protects that list for the whole call, and
// nobody else touches the root slot meanwhile.
//
// Pages of the running write transaction are edited in place and freed at once when
// `modify_uncommitted` is set; committed pages are never edited, and when the tree stops
// using one it goes on the freed-page list. Every reference to a page the call wrote or
// edited gets CHECKSUM_PENDING; commit computes the real checksums.
//
// Errors (page reads, pages taken for writing, allocations) leave the root slot as it
// was, but what the levels below the failing one did stays done: pages freed or listed,
// pages written. A write transaction that got an error is rolled back, never committed.
//
// Locks: the caller's freed-page list, `allocated_pages` and the page manager's own, in
// the order of engine/base/lock_rank.h.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/btree_base/tree_shape.h"
#include "engine/tree_store/btree_base/value_guard.h"
#include "engine/tree_store/btree_base/writable_value_guard.h"
#include "engine/tree_store/btree_mutator/delete_outcome.h"
#include "engine/tree_store/page_store/checksum.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "engine/tree_store/page_store/page_number.h"
#include "engine/tree_store/page_store/page_ref.h"
#include "engine/tree_store/page_store/page_tracker.h"
#include "engine/tree_store/page_store/tree_root.h"
#include "engine/tree_store/page_store/writable_page.h"

namespace vorn {

// What an insert hands back: write access to the value as stored, and the value it
// replaced, if the key was present.
struct InsertResult {
  WritableValueGuard inserted;
  std::optional<ValueGuard> old_value;
};

// The right half of a subtree that split, placed right after the left half.
struct SplitSibling {
  // A copy of the largest key of the left half.
  std::vector<uint8_t> separator;
  PageNumber page;
  Checksum checksum;
};

// What one insert step made of its page.
struct InsertOutcome {
  // The page now standing where the step's page stood (the left half after a split),
  // and what its parent stores for it.
  PageNumber page;
  Checksum checksum;
  std::optional<SplitSibling> split;
  WritableValueGuard inserted;
  std::optional<ValueGuard> old_value;
};

class TreeMutation {
 public:
  TreeMutation(std::optional<TreeRoot>& tree_root, std::shared_ptr<PageManager> mem,
               std::vector<PageNumber>& freed_pages, SharedPageTracker allocated_pages, bool modify_uncommitted,
               const TreeShape& shape);
  TreeMutation(const TreeMutation&) = delete;
  TreeMutation& operator=(const TreeMutation&) = delete;

  // Gives up a page the tree no longer references: freed at once when it is the running
  // transaction's own and `modify_uncommitted` is set, else appended to the freed list.
  void release_page(PageNumber page);

  // Inserts the pair, replacing the value of an equal key. Key and value in their stored
  // form (a fixed-width column exactly that wide).
  Result<InsertResult, EngineError> insert(std::span<const uint8_t> key, std::span<const uint8_t> value);

  // Removes the key; the guard on the removed value, or none when the key was absent.
  // With `modify_uncommitted` set the guard may be the remove-on-drop form, which its
  // owner releases before the next operation on the tree.
  Result<std::optional<ValueGuard>, EngineError> delete_key(std::span<const uint8_t> key);

  // Rewrites the value of a present key with bytes no longer than the stored ones,
  // editing the pages of the path where they lie; allocates, frees and moves no page.
  // Every page on the path must be the running transaction's own.
  Result<void, EngineError> overwrite_in_place(std::span<const uint8_t> key, std::span<const uint8_t> value);

 private:
  struct DeleteStep {
    DeleteOutcome outcome;
    std::optional<ValueGuard> removed;
  };

  Result<InsertOutcome, EngineError> insert_into_subtree(PageRef page, const Checksum& checksum,
                                                         std::span<const uint8_t> key,
                                                         std::span<const uint8_t> value, size_t depth);
  Result<InsertOutcome, EngineError> insert_into_leaf(PageRef page, const Checksum& checksum,
                                                      std::span<const uint8_t> key, std::span<const uint8_t> value);
  Result<InsertOutcome, EngineError> insert_into_branch(PageRef page, const Checksum& checksum,
                                                        std::span<const uint8_t> key,
                                                        std::span<const uint8_t> value, size_t depth);

  Result<DeleteStep, EngineError> delete_from_subtree(PageRef page, const Checksum& checksum,
                                                      std::span<const uint8_t> key, size_t depth);
  Result<DeleteStep, EngineError> delete_from_leaf(PageRef page, const Checksum& checksum,
                                                   std::span<const uint8_t> key);
  Result<DeleteStep, EngineError> delete_from_branch(PageRef page, const Checksum& checksum,
                                                     std::span<const uint8_t> key, size_t depth);
  // The branch step for a child that came back other than Replaced: drops, rewrites or
  // merges it with its neighbour and finishes the rebuilt branch.
  Result<DeleteOutcome, EngineError> rebuild_after_child(PageRef page, size_t child, DeleteOutcome child_outcome);

  Result<void, EngineError> overwrite_in_subtree(WritablePage page, std::span<const uint8_t> key,
                                                 std::span<const uint8_t> value, size_t depth);

  // Gives up a leaf whose value [start, end) goes back to the caller: freed at once with
  // a guard on its detached buffer, or listed with a guard on the page itself.
  ValueGuard give_up_leaf(PageRef page, size_t start, size_t end);
  // The page is the running transaction's own and may be edited or freed at once.
  bool own_page(PageNumber page);
  uint64_t page_size() const { return mem_->page_size_of(); }

  std::optional<TreeRoot>& tree_root_;
  std::shared_ptr<PageManager> mem_;
  std::vector<PageNumber>& freed_pages_;
  SharedPageTracker allocated_pages_;
  bool modify_uncommitted_;
  TreeShape shape_;
};

}  // namespace vorn
