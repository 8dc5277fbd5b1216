#pragma once

// A double-ended scan over the entries of one tree whose keys lie between two bounds:
// next() in ascending key order from the front, next_back() in descending order from the
// back, in any mix; every entry of the range comes out exactly once. The two cursors are
// compared only when both stand on the same leaf, and each may move onto the other's
// entry only while that entry is still due at the other end.
//
// With an unbounded end the back cursor is built at the first next_back(), so a forward
// scan never descends the right edge. A range reads pages only: it takes no lock and does
// not keep its transaction registered (its owner does). It holds the page manager and the
// pages under its cursors, so those stay valid while it lives. Every page it reads from
// storage is checked against the checksum its reference holds, as a TreeView's are.
//
// Errors: a page read that fails in next() or next_back(), a damaged page's Corrupt error
// included, is reported and leaves that side where it was; the next call on that side
// tries the same step again, so a scan never ends silently after an error. Damage the
// checks cannot see (pages of the running transaction) is an internal failure.

#include <memory>
#include <optional>
#include <type_traits>

#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/btree_base/leaf_view.h"
#include "engine/tree_store/btree_base/tree_shape.h"
#include "engine/tree_store/btree_iters/key_bound.h"
#include "engine/tree_store/btree_iters/range_cursor.h"
#include "engine/tree_store/btree_iters/range_entry.h"
#include "engine/tree_store/page_store/cache_hint.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "engine/tree_store/page_store/page_number.h"
#include "engine/tree_store/page_store/tree_root.h"

namespace vorn {

class TreeRange {
 public:
  // A range over the tree rooted at `root` (none for an empty tree). The range is empty,
  // and reads no page, when the start key lies after the end key, or when they are equal
  // and either bound is excluded. Errors: the page reads of the first descents.
  static Result<TreeRange, EngineError> create(std::optional<TreeRoot> root, KeyBound start, KeyBound end,
                                               std::shared_ptr<PageManager> mem, CacheHint hint,
                                               const TreeShape& shape);

  TreeRange(TreeRange&&) noexcept = default;
  TreeRange& operator=(TreeRange&&) noexcept = default;

  // The next entry from the front; none once the range is exhausted (then always none).
  // Flattened, like the other steps: the compiler left the entry's page handle moves as
  // calls.
  [[gnu::flatten]] Result<std::optional<RangeEntry>, EngineError> next();
  // The next entry from the back.
  [[gnu::flatten]] Result<std::optional<RangeEntry>, EngineError> next_back();
  // next() and next_back() with the entry borrowed (range_entry.h): the same entries in
  // the same order, with no reference to the leaf taken or dropped per entry. Owning and
  // borrowed steps mix freely; each step ends the borrowed entry before it.
  [[gnu::flatten]] Result<std::optional<BorrowedEntry>, EngineError> next_borrowed();
  [[gnu::flatten]] Result<std::optional<BorrowedEntry>, EngineError> next_back_borrowed();

  // Whether the back cursor has been built.
  bool has_back_cursor() const { return back_.exists(); }
  CacheHint hint() const { return hint_; }

 private:
  TreeRange(std::shared_ptr<PageManager> mem, CacheHint hint, const TreeShape& shape)
      : mem_(std::move(mem)), hint_(hint), shape_(shape) {}

  // The cursors stand on the same leaf and have passed each other, or stand on the same
  // entry when `may_share_entry` is false.
  bool crossed(bool may_share_entry) const;
  // Both cursors stand on the same leaf.
  bool share_leaf() const {
    return front_.exists() && back_.exists() &&
           front_.current().page.page_number() == back_.current().page.page_number();
  }
  // Where the entry under a cursor lies, if its leaf can give it. Forced inline: the
  // compiler kept it out of line, and the call cost a scan more than the code it
  // duplicates.
  [[gnu::always_inline]] static std::optional<EntrySpans> spans_at(const RangeCursor& cursor) {
    return cursor.leaf().entry_spans(cursor.leaf_index());
  }
  // The entry at `spans` of the cursor's leaf, in either form.
  template <class Entry>
  [[gnu::always_inline]] static Entry entry_of(const RangeCursor& cursor, const EntrySpans& spans) {
    if constexpr (std::is_same_v<Entry, RangeEntry>) {
      return RangeEntry{cursor.current().page, spans.key, spans.value};
    } else {
      // The spans were checked against the leaf when the cursor gave them.
      const uint8_t* page = cursor.leaf().page().data();
      return BorrowedEntry{{page + spans.key.start, spans.key.length()},
                           {page + spans.value.start, spans.value.length()}};
    }
  }
  // One step from the front (the back) in the entry form asked for.
  template <class Entry>
  Result<std::optional<Entry>, EngineError> front_entry();
  template <class Entry>
  Result<std::optional<Entry>, EngineError> back_entry();
  // An internal failure when the cursor stands on an entry its leaf cannot give.
  static void check_no_entry_missing(const RangeCursor& cursor);
  // The steps in full, for every step the inline part leaves: the spans of the entry the
  // cursor then stands on, none at the end. They end in refresh_fast(), whatever the
  // outcome.
  Result<std::optional<EntrySpans>, EngineError> next_slow();
  Result<std::optional<EntrySpans>, EngineError> next_back_slow();
  Result<std::optional<EntrySpans>, EngineError> front_step();
  Result<std::optional<EntrySpans>, EngineError> back_step();
  void finish();
  // Sets front_fast_ and back_fast_ from where the cursors stand.
  void refresh_fast() {
    const bool shared = share_leaf();
    front_fast_ = !front_due_ && front_.exists() && !shared;
    back_fast_ = !back_due_ && back_.exists() && !shared;
  }

  RangeCursor front_;
  RangeCursor back_;
  // Kept while the back cursor is still to be built.
  std::optional<TreeRoot> back_root_;
  std::shared_ptr<PageManager> mem_;
  bool front_due_ = false;
  bool back_due_ = false;
  // Whether next() (next_back()) may take the inline step: that cursor stands on an
  // entry already returned, in a leaf the other cursor is not on. Only the slow paths
  // move a cursor onto another leaf or change what is due, and they refresh these, so
  // the inline step tests one flag instead of comparing the cursors' leaves per entry.
  bool front_fast_ = false;
  bool back_fast_ = false;
  CacheHint hint_;
  TreeShape shape_;
};

// The usual step is inline: one entry on inside a leaf the other cursor is not on, where
// the cursors cannot meet. Every other step, and an entry the leaf cannot give, goes the
// whole way.

template <class Entry>
inline Result<std::optional<Entry>, EngineError> TreeRange::front_entry() {
  if (front_fast_ && front_.step_in_leaf(false)) {
    const std::optional<EntrySpans> spans = spans_at(front_);
    if (spans.has_value()) return std::optional<Entry>(entry_of<Entry>(front_, *spans));
  }
  const std::optional<EntrySpans> spans = VORN_TRY(next_slow());
  if (!spans.has_value()) return std::optional<Entry>();
  return std::optional<Entry>(entry_of<Entry>(front_, *spans));
}

template <class Entry>
inline Result<std::optional<Entry>, EngineError> TreeRange::back_entry() {
  if (back_fast_ && back_.step_in_leaf(true)) {
    const std::optional<EntrySpans> spans = spans_at(back_);
    if (spans.has_value()) return std::optional<Entry>(entry_of<Entry>(back_, *spans));
  }
  const std::optional<EntrySpans> spans = VORN_TRY(next_back_slow());
  if (!spans.has_value()) return std::optional<Entry>();
  return std::optional<Entry>(entry_of<Entry>(back_, *spans));
}

inline Result<std::optional<RangeEntry>, EngineError> TreeRange::next() { return front_entry<RangeEntry>(); }

inline Result<std::optional<RangeEntry>, EngineError> TreeRange::next_back() { return back_entry<RangeEntry>(); }

inline Result<std::optional<BorrowedEntry>, EngineError> TreeRange::next_borrowed() {
  return front_entry<BorrowedEntry>();
}

inline Result<std::optional<BorrowedEntry>, EngineError> TreeRange::next_back_borrowed() {
  return back_entry<BorrowedEntry>();
}

}  // namespace vorn
