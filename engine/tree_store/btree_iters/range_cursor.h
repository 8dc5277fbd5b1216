#pragma once

// One end of a range scan: the path from the root down to the cursor's current leaf
// entry, kept as a stack of frames. Below the current leaf frame lie only branch frames
// that still have a child to visit in the cursor's direction, nearest ancestor on top,
// so the cursor has passed its last entry exactly when it stands at the edge of its leaf
// with no branch frame left.
//
// Frames share their pages' buffers with the cache. The stack and a scratch stack for
// the next descent are sized at the first descent; a step then allocates nothing. A
// child that comes from storage is checked against the checksum its parent's slot holds
// (tree_page_read.h). A step that fails to read a page, a damaged page included, changes
// nothing, so the same step can be tried again.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/base/internal_failure.h"
#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/btree_base/leaf_view.h"
#include "engine/tree_store/btree_base/tree_shape.h"
#include "engine/tree_store/page_store/cache_hint.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "engine/tree_store/page_store/page_ref.h"

namespace vorn {

struct CursorFrame {
  PageRef page;
  // Leaf: the current entry. Branch: the next child to descend into, in 0 ..= count.
  uint64_t index;
  // Entries of a leaf, keys of a branch.
  uint64_t count;
  // The root is at level 1.
  uint32_t level;
  bool leaf;
};

// Where a bounded seek left the cursor: `due` when the entry it stands on lies inside
// the range and is still to be returned.
struct SeekResult {
  bool due;
};

class RangeCursor {
 public:
  RangeCursor() = default;

  // Descends from `root` to the leaf where `key` belongs. A start bound (`upper` false)
  // stands on the first key not below `key`, due unless it equals an excluded key or no
  // such key is in the leaf; an end bound (`upper` true) stands on the first key not
  // below `key` (or the leaf's last), due when it equals an included key or every key
  // of the leaf is below `key`.
  Result<SeekResult, EngineError> seek(PageManager& mem, const TreeShape& shape, PageRef root,
                                       std::span<const uint8_t> key, bool included, bool upper, CacheHint hint);
  // Descends from `root` to the first (forwards) or last (`reverse`) entry.
  Result<void, EngineError> seek_edge(PageManager& mem, const TreeShape& shape, PageRef root, bool reverse,
                                      CacheHint hint);

  // Moves one entry on, into the next leaf when the current one is done. False when
  // the cursor has passed its last entry (it is then empty). On an error the cursor
  // stays where it was.
  // Inline, since a scan passes here for every entry; moving to the next leaf is out of
  // line.
  Result<bool, EngineError> step(PageManager& mem, const TreeShape& shape, bool reverse, CacheHint hint) {
    VORN_CHECK(exists(), NONE_UNWRAP_TEXT);
    if (step_in_leaf(reverse)) return true;
    return step_leaf(mem, shape, reverse, hint);
  }
  // The part of step() that stays in the current leaf: false, changing nothing, at its
  // edge. REQUIRES: exists().
  bool step_in_leaf(bool reverse) {
    if (!reverse && leaf_index_ + 1 < leaf_.num_pairs()) {
      frames_.back().index = ++leaf_index_;
      return true;
    }
    if (reverse && leaf_index_ > 0) {
      frames_.back().index = --leaf_index_;
      return true;
    }
    return false;
  }

  bool exists() const { return !frames_.empty(); }
  // The current leaf frame. REQUIRES: exists().
  const CursorFrame& current() const { return frames_.back(); }
  // A view of the current leaf, made when the cursor stepped into it, so that a scan does
  // not decode the leaf's header again for every entry; a view of no page while the
  // cursor is empty.
  const LeafView& leaf() const { return leaf_; }
  // The index of the current leaf frame, kept beside the view as well, so that the step
  // reads it without going through the stack of frames. REQUIRES: exists().
  uint64_t leaf_index() const { return leaf_index_; }
  void clear();

 private:
  // step() past the edge of the current leaf.
  Result<bool, EngineError> step_leaf(PageManager& mem, const TreeShape& shape, bool reverse, CacheHint hint);
  // Pushes frames for `page` and the edge path below it onto `frames`.
  Result<void, EngineError> descend_edge(PageManager& mem, const TreeShape& shape, PageRef page,
                                         uint32_t level, bool reverse, CacheHint hint,
                                         std::vector<CursorFrame>& frames);
  // Makes leaf_ over the leaf on top of the stack. REQUIRES: exists().
  void view_leaf(const TreeShape& shape) {
    leaf_ = LeafView(frames_.back().page.memory(), shape);
    leaf_index_ = frames_.back().index;
  }

  std::vector<CursorFrame> frames_;
  std::vector<CursorFrame> scratch_;
  LeafView leaf_;
  uint64_t leaf_index_ = 0;
};

}  // namespace vorn
