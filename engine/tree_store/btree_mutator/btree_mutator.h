#pragma once

// The one copy-on-write change algorithm of every B-tree in the system: insert or
// replace, delete with its merges, and the in-place overwrite used while committing.
// Collections, table catalogs, page lists and the allocator state are all changed by it;
// a tree kind enters only through its TreeShape (key order and fixed widths).
//
// A TreeMutation is the context of exactly one call, built by its caller (a WritableTree
// or a DrainingRange) and dropped afterwards. It refers to the caller's root slot,
// freed-page list and its handles on the page manager and page tracker, which outlive
// it (borrowed, not copied: each copy of a shared handle is two atomic operations per
// call); the caller holds whatever protects the list for the whole call, and nobody else
// touches the root slot meanwhile.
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
#include "engine/tree_store/btree_base/branch_page_writer.h"
#include "engine/tree_store/btree_base/branch_view.h"
#include "engine/tree_store/btree_base/leaf_view.h"
#include "engine/tree_store/btree_base/tree_shape.h"
#include "engine/tree_store/btree_base/value_guard.h"
#include "engine/tree_store/btree_base/writable_value_guard.h"
#include "engine/tree_store/btree_mutator/append_path.h"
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

// What one insert step made of its page. The guards the leaf step makes do not travel
// up with it: they wait in the mutation until the insert returns.
struct InsertOutcome {
  // The page now standing where the step's page stood (the left half after a split),
  // and what its parent stores for it.
  PageNumber page;
  Checksum checksum;
  std::optional<SplitSibling> split;
};

// What one full descent of an insert learns for the next insert's AppendPath. It names a
// path only while every branch passed took its last child and none had to be rebuilt on
// the way back up, and only once the leaf took the key by an append in place: then
// `parent` is the last branch passed and `leaf` its last child. The insert keeps the
// path only when the root came back unchanged as well.
class AppendTrace {
 public:
  // A new descent from the root: nothing learnt yet.
  void start() {
    rightmost_ = true;
    parent_.reset();
    leaf_.reset();
  }
  // The descent passed `branch`, into its last child or not.
  void passed_branch(PageNumber branch, bool into_last_child) {
    if (!into_last_child) rightmost_ = false;
    parent_ = branch;
  }
  // A branch on the path was rewritten to a new page: the path is gone.
  void branch_rebuilt() { rightmost_ = false; }
  // The leaf took the key by an append in place.
  void appended(PageNumber leaf) { leaf_ = leaf; }
  // The path below `root`, when the descent learnt a whole one.
  std::optional<AppendPath> path(PageNumber root) const {
    if (!rightmost_ || !parent_.has_value() || !leaf_.has_value()) return std::nullopt;
    return AppendPath{root, *parent_, *leaf_};
  }

 private:
  bool rightmost_ = false;
  std::optional<PageNumber> parent_;
  std::optional<PageNumber> leaf_;
};

class TreeMutation {
 public:
  TreeMutation(std::optional<TreeRoot>& tree_root, const std::shared_ptr<PageManager>& mem,
               std::vector<PageNumber>& freed_pages, const SharedPageTracker& allocated_pages,
               bool modify_uncommitted, const TreeShape& shape);
  TreeMutation(const TreeMutation&) = delete;
  TreeMutation& operator=(const TreeMutation&) = delete;

  // Gives up a page the tree no longer references: freed at once when it is the running
  // transaction's own and `modify_uncommitted` is set, else appended to the freed list.
  void release_page(PageNumber page);

  // Lets insert() use and keep `path`, which the caller holds between calls and resets on
  // every change to the tree that is not such an insert. An insert appends through it
  // only when the root is still its root, the parent is a branch whose last child is
  // the leaf with its checksum still pending (a resolution of the checksums, which may
  // happen from outside, clears that), the key sorts after the leaf's last key and the
  // leaf takes it in place; anything else takes the full descent, which renews or
  // clears the path.
  void keep_append_path(std::optional<AppendPath>& path) { append_path_ = &path; }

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
  // What one delete step hands its parent: its outcome, and whether the key was found
  // below (the guard on the removed value then waits in `removed_`).
  struct DeleteStep {
    DeleteOutcome outcome;
    bool found = false;
  };

  // What a case of rebuild_after_child put in place of the children [first, first +
  // count) of the parent: `pages` (none for a dropped leaf; two, with `separator`
  // between them, when a merge had to split), and the neighbour a merge consumed, which
  // is given up only once the parent has been rewritten.
  struct ChildRebuild {
    size_t first = 0;
    size_t count = 1;
    std::vector<BranchChild> pages;
    std::vector<uint8_t> separator;
    std::optional<PageRef> neighbour;
  };

  // --- Insert. Each step takes the page that holds the key's place at `depth` (the
  // root at 0) and the checksum its parent stores for it, and says what now stands
  // there. A step that leaves its page as it was returns the page and checksum it got;
  // one that edits its own page in place returns the page with CHECKSUM_PENDING; one
  // that rebuilds it returns the new page (and the new right half after a split) and
  // gives the old page up. A depth beyond the tree depth limit is an internal failure.

  // The first insert into an empty tree: a one-entry leaf as the root.
  Result<InsertResult, EngineError> insert_into_empty(std::span<const uint8_t> key, std::span<const uint8_t> value);
  // The new root after the root's step split: a branch over both halves, one level up.
  Result<PageNumber, EngineError> write_root_over_split(const InsertOutcome& outcome);
  // The step for the page `page`: with `modify_uncommitted` set, a leaf still in the
  // write buffer is taken for writing by the read itself (insert_into_taken_leaf), which
  // spares a second and third visit to the buffer for the in-place edit; any other page
  // is read and goes to insert_into_subtree.
  Result<InsertOutcome, EngineError> insert_at(PageNumber page, const Checksum& checksum,
                                               std::span<const uint8_t> key, std::span<const uint8_t> value,
                                               size_t depth);
  // Dispatches on the page type: a page neither leaf nor branch is an internal failure.
  Result<InsertOutcome, EngineError> insert_into_subtree(PageRef page, const Checksum& checksum,
                                                         std::span<const uint8_t> key,
                                                         std::span<const uint8_t> value, size_t depth);
  // Inserts into a leaf, by the first case that applies: beside a lone value of a page
  // or more, as a leaf of its own (insert_beside_large_value); in place on the
  // transaction's own page when the entry fits (a page of a higher order only by
  // appending); into a copy made by blocks when a new key leaves the leaf one page
  // (copy_leaf_with_pair); otherwise by rebuilding the leaf, split when too large
  // (rebuild_leaf). Leaves its guards in `inserted_` and `old_value_`; the replaced
  // value's guard keeps the old page's bytes alive.
  Result<InsertOutcome, EngineError> insert_into_leaf(PageRef page, const Checksum& checksum,
                                                      std::span<const uint8_t> key, std::span<const uint8_t> value);
  // The new pair in a one-entry leaf of its own, and the leaf `number` (whose view is
  // `leaf`) left as it was, with its checksum: the new leaf first when the key goes at
  // `i` = 0, the old leaf first otherwise, the smaller one's largest key between them.
  Result<InsertOutcome, EngineError> insert_beside_large_value(const LeafView& leaf, PageNumber number,
                                                               const Checksum& checksum, size_t i,
                                                               std::span<const uint8_t> key,
                                                               std::span<const uint8_t> value);
  // The leaf `leaf` (the view of `page`) copied to a new page with the new pair at `i`,
  // the unchanged entries moved as blocks; the old page is given up. REQUIRES: the key is
  // absent and leaf_fits_with_pair holds.
  Result<InsertOutcome, EngineError> copy_leaf_with_pair(PageRef page, const LeafView& leaf, size_t i,
                                                         std::span<const uint8_t> key,
                                                         std::span<const uint8_t> value);
  // The leaf's entries with the pair inserted or its value replaced, through the builder,
  // as one page or two; the old page is given up, handing out the replaced value.
  Result<InsertOutcome, EngineError> rebuild_leaf(PageRef page, const LeafView& leaf, const KeySearch& search,
                                                  std::span<const uint8_t> key, std::span<const uint8_t> value);
  // The same for a leaf taken for writing with its read: edited in place when the
  // in-place rules allow, else given back and handled as a read leaf.
  Result<InsertOutcome, EngineError> insert_into_taken_leaf(WritablePage page, const Checksum& checksum,
                                                            std::span<const uint8_t> key,
                                                            std::span<const uint8_t> value);
  // Whether the pair goes into the leaf in place: only on the transaction's own page,
  // never beside a lone entry of a page or more, a replacement only where the new value
  // fits the old one's room, an insert only where the entry fits the free bytes, the
  // count is not full and, on a page of a higher order, it appends. A replacement in
  // place comes with an owned copy of the value it replaces.
  struct InPlaceEdit {
    bool fits = false;
    std::optional<ValueGuard> old_value;
  };
  InPlaceEdit plan_in_place(const LeafView& leaf, const KeySearch& search, PageNumber number, uint64_t length,
                            std::span<const uint8_t> key, std::span<const uint8_t> value);
  // The insert through the append path, when every check of keep_append_path holds;
  // false, with nothing changed, otherwise (a failed read included).
  bool append_along_path(const AppendPath& path, std::span<const uint8_t> key, std::span<const uint8_t> value);
  // Makes the edit plan_in_place allowed, leaving the guards in the mutation.
  InsertOutcome edit_in_place(WritablePage page, const KeySearch& search, std::span<const uint8_t> key,
                              std::span<const uint8_t> value, std::optional<ValueGuard> old_value);
  // Descends into the child that holds the key's place, then records what the child
  // became, by the first case that applies: nothing when its slot already holds it;
  // the slot patched in place on an own page when the child came back as one page;
  // otherwise a copy of the branch with the child replaced (by its two halves and their
  // separator after a split), itself split when too large. A new separator never goes
  // into a branch in place.
  Result<InsertOutcome, EngineError> insert_into_branch(PageRef page, const Checksum& checksum,
                                                        std::span<const uint8_t> key,
                                                        std::span<const uint8_t> value, size_t depth);
  // The branch `branch` (the view of `page`) with child `index` replaced by what it
  // became: copied by whole runs of its bytes when the copy stays one page
  // (write_branch_copy), else through the builder; the old page is given up.
  Result<InsertOutcome, EngineError> rebuild_branch(PageRef page, const BranchView& branch, size_t index,
                                                    const InsertOutcome& below);
  template <class Copy>
  Result<InsertOutcome, EngineError> write_branch_copy(PageRef page, const Copy& copy);
  // Rewrites child slot `index` of the transaction's own branch `page` in place.
  Result<void, EngineError> set_child_in_place(PageRef page, size_t index, const BranchChild& child);

  // --- Delete. As for insert, each step takes its page and its parent's checksum for
  // it. An absent key changes nothing and returns Replaced with the page and checksum
  // it got. Otherwise the step returns what its parent must do (see DeleteOutcome) and
  // the guard on the removed value; the guard may hold a deferred removal, which its
  // drop performs, so an error after it drops the guard and the removal happens still.

  // Dispatches on the page type, as insert_into_subtree does.
  Result<DeleteStep, EngineError> delete_from_subtree(PageRef page, const Checksum& checksum,
                                                      std::span<const uint8_t> key, size_t depth);
  // Removes the entry from a leaf, leaving the removed value's guard in `removed_`. On
  // the transaction's own page, with the leaf left neither empty nor underfull, the
  // removal is deferred to the guard's drop (removing it now would move the bytes the
  // guard hands out). Otherwise the leaf is emptied, found underfull (its bytes travel
  // up; the parent rebuilds it) or rebuilt without the entry, and its page is given up
  // with the guard keeping the value.
  Result<DeleteStep, EngineError> delete_from_leaf(PageRef page, const Checksum& checksum,
                                                   std::span<const uint8_t> key);
  // Descends into the key's child. A child that came back Replaced is recorded in the
  // child slot (in place on an own page, else in a copy of the branch); any other
  // outcome goes to rebuild_after_child.
  Result<DeleteStep, EngineError> delete_from_branch(PageRef page, const Checksum& checksum,
                                                     std::span<const uint8_t> key, size_t depth);
  // The branch step for a child that came back other than Replaced (Replaced here is an
  // internal failure). Picks one case, then finish_rebuild copies the branch around it:
  //  - an emptied leaf is dropped with one key (drop_emptied_leaf);
  //  - an underfull leaf merges with its neighbour (merge_leaves), except beside a
  //    neighbour that is one value of a page or more, which is never copied: the leaf is
  //    then rewritten alone (rewrite_leaf_alone), underfull as it is;
  //  - an underfull or collapsed branch merges with its neighbour branch
  //    (merge_branches), taking the parent's key between them down.
  // The neighbour is the child before, or for the first child the one after; it must
  // be of the child's kind (an internal failure otherwise).
  Result<DeleteOutcome, EngineError> rebuild_after_child(PageRef page, size_t child, DeleteOutcome child_outcome);
  // The parent's child `neighbour`, read and checked to be of `expected_type`.
  Result<PageRef, EngineError> read_neighbour(const BranchView& parent, size_t neighbour, uint8_t expected_type);
  // The leaf holds one entry of a page or more.
  bool is_one_large_value(const PageRef& leaf) const;
  // The child's slot goes, with one neighbouring key; nothing is written.
  static ChildRebuild drop_emptied_leaf(size_t child);
  // Writes the leaf without its removed entry to a page of its own, in the child's slot.
  Result<ChildRebuild, EngineError> rewrite_leaf_alone(size_t child, const DeleteOutcome::LeafUnderfull& leaf);
  // Writes the leaf without its removed entry together with its neighbour's entries, in
  // key order, as one page or two; the pair of slots gets the result.
  Result<ChildRebuild, EngineError> merge_leaves(size_t child, const DeleteOutcome::LeafUnderfull& leaf,
                                                 PageRef next_to);
  // Writes the child's carried children and keys together with the neighbour's, the
  // parent's key between them in the middle, as one branch or two.
  Result<ChildRebuild, EngineError> merge_branches(const BranchView& parent, size_t child,
                                                   const DeleteOutcome& child_outcome, PageRef next_to);
  // Writes what a merge builder holds and records it for the child and its neighbour.
  template <class Builder>
  Result<ChildRebuild, EngineError> write_merged(Builder&& builder, size_t child, PageRef next_to);
  // Copies the parent with the rebuilt slots in place and finishes it (into_delete_outcome),
  // then gives up the consumed neighbour and the parent's old page.
  Result<DeleteOutcome, EngineError> finish_rebuild(PageRef page, ChildRebuild rebuild);

  // --- Overwrite. Rewrites the value in the leaf and marks every slot on the way back
  // up CHECKSUM_PENDING; the edits happen on the way up, so an error on the way down
  // changes nothing. A page on the path that is not the transaction's own, or a key
  // that is absent, is an internal failure.
  Result<void, EngineError> overwrite_in_subtree(WritablePage page, std::span<const uint8_t> key,
                                                 std::span<const uint8_t> value, size_t depth);

  // Gives up a leaf whose value [start, end) goes back to the caller: freed at once with
  // a guard on its detached buffer, or listed with a guard on the page itself.
  ValueGuard give_up_leaf(PageRef page, size_t start, size_t end);
  // The page is the running transaction's own and may be edited or freed at once.
  bool own_page(PageNumber page);
  uint64_t page_size() const { return mem_->page_size_of(); }

  std::optional<TreeRoot>& tree_root_;
  const std::shared_ptr<PageManager>& mem_;
  std::vector<PageNumber>& freed_pages_;
  const SharedPageTracker& allocated_pages_;
  bool modify_uncommitted_;
  TreeShape shape_;
  // The guards of the call, made by its leaf step and handed out when it returns: moving
  // them up through every level cost more than the rest of an in-place edit. Whatever
  // an error leaves here goes with the mutation, before the caller's lock does.
  std::optional<WritableValueGuard> inserted_;
  std::optional<ValueGuard> old_value_;
  std::optional<ValueGuard> removed_;
  // The caller's append path, and what the running descent learns for it.
  std::optional<AppendPath>* append_path_ = nullptr;
  AppendTrace trace_;
};

}  // namespace vorn
