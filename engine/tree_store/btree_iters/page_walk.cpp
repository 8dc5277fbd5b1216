/*
 * Walks a tree depth first with an explicit stack of branch frames. start() reads the root and
 * passes it to enter(), which stacks a branch and drops a leaf. After the root's number is
 * returned, next_page() reads the top branch's next child and enters it before returning its
 * number.
 */
#include "engine/tree_store/btree_iters/page_walk.h"

#include <utility>

#include "engine/base/internal_failure.h"
#include "engine/base/required.h"
#include "engine/tree_store/btree_base/branch_view.h"
#include "engine/tree_store/btree_base/page_type.h"
#include "engine/tree_store/btree_base/tree_depth.h"
#include "engine/tree_store/btree_base/tree_page_read.h"

namespace vorn {

Result<PageWalk, EngineError> PageWalk::start(const TreeRoot& root, const TreeShape& shape,
                                              std::shared_ptr<PageManager> mem, CacheHint hint) {
  PageRef page = VORN_TRY(read_tree_page(*mem, root.root, root.checksum, shape, hint));
  PageWalk walk(std::move(mem), hint, shape, root.root);
  walk.enter(std::move(page));
  return walk;
}

void PageWalk::enter(PageRef page) {
  const uint8_t type = page_type_of(page.memory());
  if (type == PAGE_TYPE_LEAF) return;
  VORN_CHECK(type == PAGE_TYPE_BRANCH, UNREACHABLE_TEXT);
  check_tree_depth(frames_.size() + 1);
  const size_t num_keys = BranchView(page.memory(), shape_).num_keys();
  frames_.push_back(Frame{std::move(page), 0, num_keys});
}

Result<std::optional<PageNumber>, EngineError> PageWalk::next_page() {
  if (root_.has_value()) {
    const PageNumber root = *root_;
    root_.reset();
    return std::optional<PageNumber>(root);
  }
  while (!frames_.empty()) {
    Frame& top = frames_.back();
    // A branch has one child more than keys: with 2 keys, slots 0, 1 and 2 are visited and next ==
    // 3 pops the frame.
    if (top.next > top.num_keys) {
      frames_.pop_back();
      continue;
    }
    const BranchView branch(top.page.memory(), shape_);
    const PageNumber child = required(branch.child_at(top.next));
    const Checksum checksum = branch.child_checksum(top.next);
    // Must precede enter(), whose push_back may reallocate frames_ and leave top dangling.
    ++top.next;
    Result<PageRef, EngineError> page = read_tree_page(*mem_, child, checksum, shape_, hint_);
    if (page.is_err()) {
      // root_ is already empty here, so clearing the stack makes later calls report the end.
      frames_.clear();
      return Err{page.take_error()};
    }
    enter(page.take_value());
    return std::optional<PageNumber>(child);
  }
  return std::optional<PageNumber>();
}

}  // namespace vorn
