/*
 * Drives two cursors towards each other over one tree and stops the scan when they meet. Creation
 * places the front cursor, and the back one too if the end is bounded; each side's due flag says
 * that its cursor stands on an entry not yet returned. A step moves its cursor unless it is due,
 * tests for a crossing, then clears the flag and yields the entry's spans. Either side reaching
 * the end finishes both.
 */
#include "engine/tree_store/btree_iters/tree_range.h"

#include "engine/base/internal_failure.h"
#include "engine/tree_store/btree_base/tree_page_read.h"

namespace vorn {
namespace {

// Equal keys leave one possible entry, so 5 to 5 is empty unless both bounds are included; 7 to 5
// is always empty.
bool is_empty_range(const KeyBound& start, const KeyBound& end, const TreeShape& shape) {
  if (start.is_unbounded() || end.is_unbounded()) return false;
  VORN_CHECK(shape.compare != nullptr, NONE_UNWRAP_TEXT);
  const std::strong_ordering order = shape.order(start.key(), end.key());
  if (order > 0) return true;
  return order == 0 && (!start.is_included() || !end.is_included());
}

}  // namespace

Result<TreeRange, EngineError> TreeRange::create(std::optional<TreeRoot> root, KeyBound start, KeyBound end,
                                                 std::shared_ptr<PageManager> mem, CacheHint hint,
                                                 const TreeShape& shape) {
  TreeRange range(std::move(mem), hint, shape);
  if (!root.has_value() || is_empty_range(start, end, shape)) return range;
  PageManager& pages = *range.mem_;
  PageRef root_page = VORN_TRY(read_tree_page(pages, root->root, root->checksum, shape, hint));
  if (start.is_unbounded()) {
    VORN_TRY(range.front_.seek_edge(pages, shape, root_page, false, hint));
    range.front_due_ = true;
  } else {
    const SeekResult seek = VORN_TRY(range.front_.seek(pages, shape, root_page, start.key(), start.is_included(),
                                                       false, hint));
    range.front_due_ = seek.due;
  }
  if (end.is_unbounded()) {
    // The root is only remembered here, and back_due_ is set in advance, so the cursor built later
    // returns the entry it lands on instead of stepping past it.
    range.back_root_ = root;
    range.back_due_ = true;
  } else {
    const SeekResult seek = VORN_TRY(range.back_.seek(pages, shape, std::move(root_page), end.key(),
                                                      end.is_included(), true, hint));
    range.back_due_ = seek.due;
  }
  range.refresh_fast();
  return range;
}

// Cursors on different leaves count as not crossed, whatever their order, so callers must test
// before a step can carry a cursor off the shared leaf.
bool TreeRange::crossed(bool may_share_entry) const {
  if (!front_.exists() || !back_.exists()) return false;
  const CursorFrame& front = front_.current();
  const CursorFrame& back = back_.current();
  if (!(front.page.page_number() == back.page.page_number())) return false;
  return front.index > back.index || (front.index == back.index && !may_share_entry);
}

// Dropping back_root_ matters too: otherwise a backward call after an exhausted forward scan would
// build a new cursor and return entries again.
void TreeRange::finish() {
  front_.clear();
  back_.clear();
  back_root_.reset();
  front_due_ = false;
  back_due_ = false;
}

Result<std::optional<EntrySpans>, EngineError> TreeRange::next_slow() {
  // The step returns early on errors and at the end, so the flags are refreshed out here, where no
  // exit can skip it.
  Result<std::optional<EntrySpans>, EngineError> entry = front_step();
  refresh_fast();
  return entry;
}

Result<std::optional<EntrySpans>, EngineError> TreeRange::next_back_slow() {
  Result<std::optional<EntrySpans>, EngineError> entry = back_step();
  refresh_fast();
  return entry;
}

void TreeRange::check_no_entry_missing(const RangeCursor& cursor) {
  // Only an empty leaf stands on no entry; an entry of a damaged leaf whose offset slots
  // run off the page must not be passed over as if the scan had returned it.
  VORN_CHECK(cursor.leaf_index() >= cursor.leaf().num_pairs(), NONE_UNWRAP_TEXT);
}

Result<std::optional<EntrySpans>, EngineError> TreeRange::front_step() {
  if (!front_.exists()) return std::optional<EntrySpans>();
  // With both cursors at index 5 and both due, the entry is still returned once; the next call
  // finds them equal with the front no longer due, and finishes.
  if (crossed(front_due_ && back_due_)) {
    finish();
    return std::optional<EntrySpans>();
  }
  while (true) {
    if (!front_due_) {
      // A failed step returns with front_due_ still false, so the next call repeats the move.
      if (!VORN_TRY(front_.step(*mem_, shape_, false, hint_))) {
        finish();
        return std::optional<EntrySpans>();
      }
    }
    if (crossed(back_due_)) {
      finish();
      return std::optional<EntrySpans>();
    }
    front_due_ = false;
    const std::optional<EntrySpans> spans = spans_at(front_);
    if (spans.has_value()) return spans;
    check_no_entry_missing(front_);
  }
}

Result<std::optional<EntrySpans>, EngineError> TreeRange::back_step() {
  if (back_root_.has_value()) {
    // Built at the first backward step; a failed read keeps the root for the next try.
    PageRef root_page = VORN_TRY(read_tree_page(*mem_, back_root_->root, back_root_->checksum, shape_, hint_));
    VORN_TRY(back_.seek_edge(*mem_, shape_, std::move(root_page), true, hint_));
    back_root_.reset();
  }
  if (!back_.exists()) return std::optional<EntrySpans>();
  // Also catches a back cursor just built on the last entry when the front has already returned
  // it.
  if (crossed(front_due_ && back_due_)) {
    finish();
    return std::optional<EntrySpans>();
  }
  while (true) {
    if (!back_due_) {
      if (!VORN_TRY(back_.step(*mem_, shape_, true, hint_))) {
        finish();
        return std::optional<EntrySpans>();
      }
    }
    if (crossed(front_due_)) {
      finish();
      return std::optional<EntrySpans>();
    }
    back_due_ = false;
    const std::optional<EntrySpans> spans = spans_at(back_);
    if (spans.has_value()) return spans;
    check_no_entry_missing(back_);
  }
}

}  // namespace vorn
