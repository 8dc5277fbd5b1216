#include "engine/tree_store/btree_iters/range_cursor.h"

#include "engine/base/internal_failure.h"
#include "engine/base/required.h"
#include "engine/tree_store/btree_base/branch_view.h"
#include "engine/tree_store/btree_base/leaf_view.h"
#include "engine/tree_store/btree_base/page_bytes.h"
#include "engine/tree_store/btree_base/page_type.h"
#include "engine/tree_store/btree_base/tree_depth.h"
#include "engine/tree_store/btree_base/tree_page_read.h"

namespace vorn {
namespace {

// Frames reserved up front: enough for any tree short of billions of entries, so a
// step never has to grow the stacks.
constexpr size_t RESERVED_FRAMES = 16;

bool is_leaf(const PageRef& page) {
  const uint8_t type = page_type_of(page.memory());
  VORN_CHECK(type == PAGE_TYPE_LEAF || type == PAGE_TYPE_BRANCH, UNREACHABLE_TEXT);
  return type == PAGE_TYPE_LEAF;
}

Result<PageRef, EngineError> read_child(PageManager& mem, const TreeShape& shape, const PageRef& branch,
                                        uint64_t index, uint32_t child_level, CacheHint hint) {
  check_tree_depth(child_level);
  const BranchView view(branch.memory(), shape);
  return read_tree_page(mem, required(view.child_at(index)), view.child_checksum(index), shape, hint);
}

// A scan reads every entry of the leaf it steps into, slots, keys and values spread over
// the page, in either direction; loading the page's first lines at once saves waiting
// for them one by one (the processor's own next-line prefetch runs forwards only).
constexpr uint64_t LEAF_PREFETCH_BYTES = 4096;

// The leaf's first (forwards) or last entry; 0 for an empty leaf.
uint64_t edge_index(uint64_t count, bool reverse) { return reverse && count > 0 ? count - 1 : 0; }

}  // namespace

void RangeCursor::clear() {
  frames_.clear();
  scratch_.clear();
  leaf_ = LeafView();
  leaf_index_ = 0;
}

Result<SeekResult, EngineError> RangeCursor::seek(PageManager& mem, const TreeShape& shape, PageRef root,
                                                  std::span<const uint8_t> key, bool included, bool upper,
                                                  CacheHint hint) {
  clear();
  frames_.reserve(RESERVED_FRAMES);
  scratch_.reserve(RESERVED_FRAMES);
  PageRef page = std::move(root);
  uint32_t level = 1;
  while (!is_leaf(page)) {
    const BranchView branch(page.memory(), shape);
    const size_t child = branch.find_child(key).index;
    PageRef next = VORN_TRY(read_child(mem, shape, page, child, level + 1, hint));
    // Keep this branch only while it has a child left beyond the one descended into.
    if (!upper && child < branch.num_keys()) {
      frames_.push_back(CursorFrame{std::move(page), child + 1, branch.num_keys(), level, false});
    } else if (upper && child > 0) {
      frames_.push_back(CursorFrame{std::move(page), child - 1, branch.num_keys(), level, false});
    }
    page = std::move(next);
    ++level;
  }
  const LeafView leaf(page.memory(), shape);
  const KeySearch search = leaf.find_key(key);
  const uint64_t count = leaf.num_pairs();
  const bool inside = search.index < count;
  const uint64_t index = inside ? search.index : edge_index(count, true);
  const bool due = upper ? (included && search.found) || !inside : inside && (included || !search.found);
  frames_.push_back(CursorFrame{std::move(page), index, count, level, true});
  leaf_ = leaf;
  leaf_index_ = index;
  return SeekResult{due};
}

Result<void, EngineError> RangeCursor::seek_edge(PageManager& mem, const TreeShape& shape, PageRef root,
                                                 bool reverse, CacheHint hint) {
  clear();
  frames_.reserve(RESERVED_FRAMES);
  scratch_.reserve(RESERVED_FRAMES);
  VORN_TRY(descend_edge(mem, shape, std::move(root), 1, reverse, hint, frames_));
  view_leaf(shape);
  return ok();
}

Result<void, EngineError> RangeCursor::descend_edge(PageManager& mem, const TreeShape& shape, PageRef page,
                                                    uint32_t level, bool reverse, CacheHint hint,
                                                    std::vector<CursorFrame>& frames) {
  check_tree_depth(level);
  while (!is_leaf(page)) {
    const uint64_t num_keys = BranchView(page.memory(), shape).num_keys();
    const uint64_t child = reverse ? num_keys : 0;
    PageRef next = VORN_TRY(read_child(mem, shape, page, child, level + 1, hint));
    if (num_keys > 0) frames.push_back(CursorFrame{std::move(page), reverse ? num_keys - 1 : 1, num_keys, level, false});
    page = std::move(next);
    ++level;
  }
  prefetch_lines(page.memory(), 0, LEAF_PREFETCH_BYTES);
  const uint64_t count = LeafView(page.memory(), shape).num_pairs();
  frames.push_back(CursorFrame{std::move(page), edge_index(count, reverse), count, level, true});
  return ok();
}

Result<bool, EngineError> RangeCursor::step_leaf(PageManager& mem, const TreeShape& shape, bool reverse,
                                                 CacheHint hint) {
  if (frames_.size() == 1) {
    clear();
    return false;
  }
  // The whole way down to the next leaf is read before the stack changes, so a failed
  // read leaves the cursor on the entry it stood on.
  CursorFrame& parent = frames_[frames_.size() - 2];
  scratch_.clear();
  PageRef child = VORN_TRY(read_child(mem, shape, parent.page, parent.index, parent.level + 1, hint));
  VORN_TRY(descend_edge(mem, shape, std::move(child), parent.level + 1, reverse, hint, scratch_));
  frames_.pop_back();
  CursorFrame& branch = frames_.back();
  if (!reverse && branch.index < branch.count) {
    ++branch.index;
  } else if (reverse && branch.index > 0) {
    --branch.index;
  } else {
    frames_.pop_back();
  }
  for (CursorFrame& frame : scratch_) frames_.push_back(std::move(frame));
  scratch_.clear();
  view_leaf(shape);
  return true;
}

}  // namespace vorn
