// The delete of TreeMutation: the leaf step with its deferred removal, the branch step
// with its merges and re-splits, and the root that takes what comes up.

#include <algorithm>
#include <utility>

#include "engine/base/internal_failure.h"
#include "engine/base/required.h"
#include "engine/tree_store/btree_base/branch_page_builder.h"
#include "engine/tree_store/btree_base/branch_view.h"
#include "engine/tree_store/btree_base/leaf_page_builder.h"
#include "engine/tree_store/btree_base/leaf_view.h"
#include "engine/tree_store/btree_base/page_type.h"
#include "engine/tree_store/btree_base/split_rules.h"
#include "engine/tree_store/btree_base/tree_depth.h"
#include "engine/tree_store/btree_base/tree_page_read.h"
#include "engine/tree_store/btree_mutator/btree_mutator.h"
#include "engine/tree_store/page_store/cache_hint.h"

namespace vorn {

namespace {

// The size of the leaf without entry i: the leaf size rule over the other n - 1 entries,
// counting the key and value bytes of every entry, not the page's data length.
uint64_t remaining_size(const LeafView& leaf, const TreeShape& shape, size_t i) {
  // Three entries of 10 key bytes and 20 value bytes give all_keys 30 and all_values 90 - 30 = 60,
  // so removing one asks for the size of 2 entries with 20 key and 40 value bytes.
  const size_t n = leaf.num_pairs();
  const uint64_t all_keys = leaf.key_bytes_between(0, n);
  const uint64_t all_values = leaf.pair_bytes_between(0, n) - all_keys;
  const LeafEntry removed = required(leaf.entry_at(i));
  return leaf_size(shape, n - 1, all_keys - removed.key.size(), all_values - removed.value.size());
}

// The neighbour a child merges with: the one before it, or for the first child the one
// after it.
size_t neighbour_of(size_t child) { return child == 0 ? 1 : child - 1; }

}  // namespace

// The outcome of the descent becomes the new root, while the removed value travels separately in
// `removed_`, which the leaf step fills. An empty tree and a key that is not there both return an
// empty optional.
Result<std::optional<ValueGuard>, EngineError> TreeMutation::delete_key(std::span<const uint8_t> key) {
  if (!tree_root_.has_value()) return std::optional<ValueGuard>();
  const TreeRoot old_root = *tree_root_;
  PageRef root = VORN_TRY(read_tree_page(*mem_, old_root.root, old_root.checksum, shape_, CacheHint::MayBeDirty));
  DeleteStep step = VORN_TRY(delete_from_subtree(std::move(root), old_root.checksum, key, 0));
  // The length below follows `found` and the returned guard comes from `removed_`, so the two have
  // to agree.
  VORN_CHECK(step.found == removed_.has_value(), UNREACHABLE_TEXT);
  const uint64_t length = old_root.length - (step.found ? 1 : 0);

  // LeafEmptied matches no case below, so the root stays empty and the tree has no page left.
  std::optional<TreeRoot> new_root;
  if (const auto* replaced = std::get_if<DeleteOutcome::Replaced>(&step.outcome.value)) {
    new_root = TreeRoot{replaced->page, replaced->checksum, length};
  } else if (const auto* collapsed = std::get_if<DeleteOutcome::BranchCollapsed>(&step.outcome.value)) {
    // A root branch left with one child hands its place to that child, which makes the tree one
    // level shorter.
    new_root = TreeRoot{collapsed->page, collapsed->checksum, length};
  } else if (const auto* underfull = std::get_if<DeleteOutcome::LeafUnderfull>(&step.outcome.value)) {
    // A root leaf may hold a single entry: what is left is written whatever its size.
    const LeafView leaf(underfull->leaf.bytes(), shape_);
    // At least one entry remains here, since the leaf step reports a leaf of one entry as
    // LeafEmptied before it looks at the size.
    LeafPageBuilder builder(*mem_, leaf.num_pairs() - 1, shape_, *allocated_pages_);
    builder.add_all_from(leaf, underfull->removed_index);
    WritablePage page = VORN_TRY(std::move(builder).write_page());
    VORN_CHECK_EQ(length, uint64_t{leaf.num_pairs() - 1});
    new_root = TreeRoot{page.page_number(), CHECKSUM_PENDING, length};
    page.release();
  } else if (auto* branch = std::get_if<DeleteOutcome::BranchUnderfull>(&step.outcome.value)) {
    // A root has no neighbour to merge with, so the parts that came up unwritten get a page of
    // their own, however small.
    BranchPageBuilder builder(*mem_, branch->children.size(), shape_, *allocated_pages_);
    for (const BranchChild& child : branch->children) builder.add_child(child.page, child.checksum);
    for (const std::vector<uint8_t>& separator : branch->keys) builder.add_key(separator);
    WritablePage page = VORN_TRY(std::move(builder).write_page());
    new_root = TreeRoot{page.page_number(), CHECKSUM_PENDING, length};
    page.release();
  }
  // Assigned only after the writes above have succeeded: an error on the way returns with
  // tree_root_ still naming the old root.
  tree_root_ = new_root;
  // The exchange leaves `removed_` empty, as the check of the next call needs it when that call
  // finds nothing.
  return std::exchange(removed_, std::nullopt);
}

Result<TreeMutation::DeleteStep, EngineError> TreeMutation::delete_from_subtree(PageRef page,
                                                                                const Checksum& checksum,
                                                                                std::span<const uint8_t> key,
                                                                                size_t depth) {
  // The root comes in at depth 0 and counts as level 1. Checking before the page type is looked at
  // bounds the recursion through delete_from_branch.
  check_tree_depth(depth + 1);
  const uint8_t type = page_type_of(page.memory());
  if (type == PAGE_TYPE_LEAF) return delete_from_leaf(std::move(page), checksum, key);
  VORN_CHECK(type == PAGE_TYPE_BRANCH, UNREACHABLE_TEXT);
  return delete_from_branch(std::move(page), checksum, key, depth);
}

// Picks between editing the page in place, copying it without the entry, and handing the problem
// to the parent. With a page size of 4096 the threshold is 1365: a remaining size of 1365 stays a
// leaf of its own, 1364 goes up as LeafUnderfull.
Result<TreeMutation::DeleteStep, EngineError> TreeMutation::delete_from_leaf(PageRef page, const Checksum& checksum,
                                                                             std::span<const uint8_t> key) {
  const PageNumber number = page.page_number();
  const LeafView leaf(page.memory(), shape_);
  const size_t n = leaf.num_pairs();
  const KeySearch search = leaf.find_key(key);
  // Nothing has been written or given up yet, so the caller gets back the very number and checksum
  // it passed in.
  if (!search.found) return DeleteStep{DeleteOutcome{DeleteOutcome::Replaced{number, checksum}}, false};

  const size_t i = search.index;
  const uint64_t remaining = remaining_size(leaf, shape_, i);
  const bool own = own_page(number);
  const uint64_t threshold = page_size() / 3;
  // Taken while the page is still referenced; both the deferred removal and give_up_leaf need the
  // value's position after `page` has been moved away.
  const PageRange span = required(leaf.value_span(i));

  if (own && n != 1 && remaining >= threshold) {
    // The entry stays until the guard goes: removing it in place now would move bytes
    // the guard has to hand out.
    drop_now(std::move(page));
    WritablePage writable = VORN_TRY(mem_->write_page(number));
    // The guard takes over the writable page along with what it needs to remove entry i later: the
    // fixed widths and the index. The page keeps its number, but its bytes will still change,
    // hence the pending checksum below.
    removed_.emplace(ValueGuard::remove_on_drop(std::move(writable), span.start, span.length(),
                                                RemoveEntry{shape_.fixed_key_width, shape_.fixed_value_width, i}));
    return DeleteStep{DeleteOutcome{DeleteOutcome::Replaced{number, CHECKSUM_PENDING}}, true};
  }

  DeleteOutcome outcome;
  if (n == 1) {
    outcome.value = DeleteOutcome::LeafEmptied{};
  } else if (remaining < threshold) {
    // The buffer is shared before give_up_leaf takes the page, because the parent still has to
    // copy the other entries out of it. Index i tells it which one to skip.
    outcome.value = DeleteOutcome::LeafUnderfull{page.buffer(), i};
  } else {
    // Only a page that is not our own gets here with enough left, so the remaining entries go to a
    // new page and the old one keeps its bytes.
    LeafPageBuilder builder(*mem_, n - 1, shape_, *allocated_pages_);
    builder.add_all_from(leaf, i);
    WritablePage written = VORN_TRY(std::move(builder).write_page());
    outcome.value = DeleteOutcome::Replaced{written.page_number(), CHECKSUM_PENDING};
    written.release();
  }
  // The leaf is given up last: the builder and the shared buffer above both need it, and a failed
  // write returns before this point with the leaf still in place.
  removed_.emplace(give_up_leaf(std::move(page), span.start, span.end));
  return DeleteStep{std::move(outcome), true};
}

// Recurses into the one child that can hold the key, then mends this branch according to what came
// back: nothing to do, a new value in one slot, or a rebuild around a child that is gone or too
// small.
Result<TreeMutation::DeleteStep, EngineError> TreeMutation::delete_from_branch(PageRef page, const Checksum& checksum,
                                                                               std::span<const uint8_t> key,
                                                                               size_t depth) {
  const PageNumber number = page.page_number();
  const BranchView branch(page.memory(), shape_);
  const size_t n = branch.num_keys();
  const ChildSearch child = branch.find_child(key);
  // n keys separate n + 1 children, so an index equal to n is the last child and still valid.
  VORN_CHECK(child.index <= n, NONE_UNWRAP_TEXT);
  // Used twice: to read the child, and afterwards to tell whether its slot has to change.
  const Checksum stored = branch.child_checksum(child.index);
  PageRef child_page = VORN_TRY(read_tree_page(*mem_, child.page, stored, shape_, CacheHint::MayBeDirty));
  DeleteStep below = VORN_TRY(delete_from_subtree(std::move(child_page), stored, key, depth + 1));
  if (!below.found) return DeleteStep{DeleteOutcome{DeleteOutcome::Replaced{number, checksum}}, false};

  // From here on an error leaves the guard in `removed_`, and its drop with the mutation
  // carries out a deferred removal.
  if (const auto* replaced = std::get_if<DeleteOutcome::Replaced>(&below.outcome.value)) {
    const PageNumber p = replaced->page;
    const Checksum k = replaced->checksum;
    // This holds when the slot already carried CHECKSUM_PENDING and the child was edited in place
    // again. The slot is right as it is, so this branch and those above it need no write for it.
    if (p == child.page && k == stored) {
      below.outcome.value = DeleteOutcome::Replaced{number, checksum};
      return below;
    }
    // On our own page only the slot changes and the number stays, so the parent sees no more than
    // a pending checksum.
    if (own_page(number)) {
      VORN_TRY(set_child_in_place(std::move(page), child.index, BranchChild{p, k}));
      below.outcome.value = DeleteOutcome::Replaced{number, CHECKSUM_PENDING};
      return below;
    }
    // One child takes the place of one, so the copy has the same n + 1 children and the same keys,
    // and no separator is passed.
    BranchPageBuilder builder(*mem_, n + 1, shape_, *allocated_pages_);
    const BranchChild replacement{p, k};
    builder.add_all_replacing(branch, child.index, 1, {&replacement, 1}, {});
    WritablePage written = VORN_TRY(std::move(builder).write_page());
    below.outcome.value = DeleteOutcome::Replaced{written.page_number(), CHECKSUM_PENDING};
    // `branch` reads from this page, so it is dropped only after the copy is written, and its
    // number is released only after the reference is gone. A failed write returns with the page
    // unreleased.
    drop_now(std::move(page));
    release_page(number);
    written.release();
    return below;
  }

  // Only the outcome is replaced; `found` stays true for the levels above.
  below.outcome = VORN_TRY(rebuild_after_child(std::move(page), child.index, std::move(below.outcome)));
  return below;
}

// The case table of a child that came back other than Replaced. Each case says what
// stands in the child's place (and, after a merge, its neighbour's); the finish copies
// the parent around that.
Result<DeleteOutcome, EngineError> TreeMutation::rebuild_after_child(PageRef page, size_t child,
                                                                     DeleteOutcome child_outcome) {
  VORN_CHECK(!std::holds_alternative<DeleteOutcome::Replaced>(child_outcome.value),
             UNREACHABLE_TEXT);
  const BranchView parent(page.memory(), shape_);
  // Child 0 pairs with child 1, child 3 with child 2. There is a neighbour to read because
  // into_delete_outcome never writes a branch with a single child.
  const size_t neighbour = neighbour_of(child);
  ChildRebuild rebuild;
  if (std::holds_alternative<DeleteOutcome::LeafEmptied>(child_outcome.value)) {
    rebuild = drop_emptied_leaf(child);
  } else if (const auto* leaf = std::get_if<DeleteOutcome::LeafUnderfull>(&child_outcome.value)) {
    PageRef next_to = VORN_TRY(read_neighbour(parent, neighbour, PAGE_TYPE_LEAF));
    // A neighbour that fills a page by itself is left alone, and the small leaf is rewritten below
    // the threshold instead of being joined to it.
    if (is_one_large_value(next_to)) {
      rebuild = VORN_TRY(rewrite_leaf_alone(child, *leaf));
    } else {
      rebuild = VORN_TRY(merge_leaves(child, *leaf, std::move(next_to)));
    }
  } else {
    // What is left is BranchUnderfull or BranchCollapsed. The collapsed branch's child lies one
    // level deeper than this parent's children, so it is hung into the neighbouring branch; put
    // straight into the parent it would make the tree uneven.
    PageRef next_to = VORN_TRY(read_neighbour(parent, neighbour, PAGE_TYPE_BRANCH));
    rebuild = VORN_TRY(merge_branches(parent, child, child_outcome, std::move(next_to)));
  }
  return finish_rebuild(std::move(page), std::move(rebuild));
}

Result<PageRef, EngineError> TreeMutation::read_neighbour(const BranchView& parent, size_t neighbour,
                                                          uint8_t expected_type) {
  PageRef next_to = VORN_TRY(read_tree_page(*mem_, required(parent.child_at(neighbour)),
                                            parent.child_checksum(neighbour), shape_, CacheHint::MayBeDirty));
  // Siblings sit at the same level, so a leaf has leaves beside it and a branch has branches. The
  // merge reads the page through the matching view and relies on this.
  VORN_CHECK(page_type_of(next_to.memory()) == expected_type, UNREACHABLE_TEXT);
  return next_to;
}

// With a page size of 4096, one entry in a leaf of 5000 bytes qualifies; two entries of that total
// do not, since they can be split apart again.
bool TreeMutation::is_one_large_value(const PageRef& leaf) const {
  const LeafView view(leaf.memory(), shape_);
  return view.num_pairs() == 1 && view.total_length() >= page_size();
}

// One slot is replaced by no page, and with no neighbour set finish_rebuild releases only the
// parent.
TreeMutation::ChildRebuild TreeMutation::drop_emptied_leaf(size_t child) { return ChildRebuild{child, 1, {}, {}, {}}; }

Result<TreeMutation::ChildRebuild, EngineError> TreeMutation::rewrite_leaf_alone(
    size_t child, const DeleteOutcome::LeafUnderfull& leaf) {
  const LeafView old_leaf(leaf.leaf.bytes(), shape_);
  LeafPageBuilder alone(*mem_, old_leaf.num_pairs() - 1, shape_, *allocated_pages_);
  // Skipping removed_index is what carries out the removal, since the shared buffer still holds
  // every entry. The new page takes the same slot, so the parent's separators stay as they are.
  alone.add_all_from(old_leaf, leaf.removed_index);
  WritablePage written = VORN_TRY(std::move(alone).write_page());
  ChildRebuild rebuild{child, 1, {BranchChild{written.page_number(), CHECKSUM_PENDING}}, {}, {}};
  written.release();
  return rebuild;
}

Result<TreeMutation::ChildRebuild, EngineError> TreeMutation::merge_leaves(size_t child,
                                                                           const DeleteOutcome::LeafUnderfull& leaf,
                                                                           PageRef next_to) {
  const LeafView old_leaf(leaf.leaf.bytes(), shape_);
  const LeafView other(next_to.memory(), shape_);
  // A leaf of 3 entries losing one, joined to a neighbour of 5, needs room for 7.
  LeafPageBuilder joined(*mem_, old_leaf.num_pairs() - 1 + other.num_pairs(), shape_, *allocated_pages_);
  // Entries have to go in by ascending key. The first child's neighbour lies to its right and
  // comes second; any other child's neighbour lies to its left and comes first.
  if (child == 0) {
    joined.add_all_from(old_leaf, leaf.removed_index);
    joined.add_all_from(other);
  } else {
    joined.add_all_from(other);
    joined.add_all_from(old_leaf, leaf.removed_index);
  }
  // The neighbour's page moves into the rebuild and stays referenced until finish_rebuild has
  // written the parent.
  return write_merged(std::move(joined), child, std::move(next_to));
}

Result<TreeMutation::ChildRebuild, EngineError> TreeMutation::merge_branches(const BranchView& parent, size_t child,
                                                                             const DeleteOutcome& child_outcome,
                                                                             PageRef next_to) {
  const BranchView other(next_to.memory(), shape_);
  // What the child carries: an underfull branch's children and keys, or a collapsed
  // branch's one child.
  std::vector<BranchChild> carried_children;
  const std::vector<std::vector<uint8_t>>* carried_keys = nullptr;
  if (const auto* underfull = std::get_if<DeleteOutcome::BranchUnderfull>(&child_outcome.value)) {
    carried_children = underfull->children;
    carried_keys = &underfull->keys;
  } else {
    const auto& collapsed = std::get<DeleteOutcome::BranchCollapsed>(child_outcome.value);
    carried_children.push_back(BranchChild{collapsed.page, collapsed.checksum});
  }
  // The neighbour has one child more than it has keys: 4 keys and 2 carried children make 4 + 2 +
  // 1 = 7.
  const size_t capacity = other.num_keys() + carried_children.size() + 1;
  BranchPageBuilder joined(*mem_, capacity, shape_, *allocated_pages_);
  auto add_carried = [&] {
    for (const BranchChild& carried : carried_children) joined.add_child(carried.page, carried.checksum);
    if (carried_keys != nullptr) {
      for (const std::vector<uint8_t>& carried : *carried_keys) joined.add_key(carried);
    }
  };
  // The parent's key between the two comes down between their children.
  const std::span<const uint8_t> between = required(parent.key_at(std::min(child, neighbour_of(child))));
  // As with leaves, the left part goes in first. The counts work out with the key in between: 2
  // carried children with 1 key and 5 others with 4 keys give 7 children and 6 keys.
  if (child == 0) {
    add_carried();
    joined.add_key(between);
    joined.add_all_from(other);
  } else {
    joined.add_all_from(other);
    joined.add_key(between);
    add_carried();
  }
  return write_merged(std::move(joined), child, std::move(next_to));
}

template <class Builder>
Result<TreeMutation::ChildRebuild, EngineError> TreeMutation::write_merged(Builder&& builder, size_t child,
                                                                           PageRef next_to) {
  // The pair is replaced as a whole: for child 3 that is two slots starting at slot 2.
  ChildRebuild rebuild{std::min(child, neighbour_of(child)), 2, {}, {}, std::move(next_to)};
  // A small child joined to a well filled neighbour can outgrow one page. The parent then keeps
  // two children, with a new separator between them.
  if (builder.needs_split()) {
    SplitPages halves = VORN_TRY(std::move(builder).write_split_pages());
    rebuild.pages = {BranchChild{halves.left.page_number(), CHECKSUM_PENDING},
                     BranchChild{halves.right.page_number(), CHECKSUM_PENDING}};
    // Copied into the rebuild, because `halves` ends with this block while the parent is built
    // later.
    rebuild.separator.assign(halves.separator.begin(), halves.separator.end());
    halves.left.release();
    halves.right.release();
    return rebuild;
  }
  WritablePage page = VORN_TRY(std::move(builder).write_page());
  rebuild.pages = {BranchChild{page.page_number(), CHECKSUM_PENDING}};
  page.release();
  return rebuild;
}

// Replaces the affected slots in a copy of the parent, lets into_delete_outcome decide what
// becomes of it, and only then gives up the pages it replaces.
Result<DeleteOutcome, EngineError> TreeMutation::finish_rebuild(PageRef page, ChildRebuild rebuild) {
  const PageNumber number = page.page_number();
  const BranchView parent(page.memory(), shape_);
  // The parent's present child count is enough, since no rebuild puts in more pages than it takes
  // out: 1 to 0, 1 to 1, 2 to 1 or 2 to 2.
  BranchPageBuilder rebuilt(*mem_, parent.num_keys() + 1, shape_, *allocated_pages_);
  std::vector<std::span<const uint8_t>> separators;
  // Two pages need one key between them; one page or none needs no new key. The span points into
  // `rebuild.separator`, which has to stay unchanged until the parent is copied.
  if (rebuild.pages.size() == 2) separators.push_back(rebuild.separator);
  rebuilt.add_all_replacing(parent, rebuild.first, rebuild.count, rebuild.pages, separators);
  DeleteOutcome finished = VORN_TRY(into_delete_outcome(std::move(rebuilt), mem_->page_size_of()));
  // Set only after a merge, when the neighbour's contents live on in the new pages. An error above
  // returns before either old page is released.
  if (rebuild.neighbour.has_value()) {
    const PageNumber consumed = rebuild.neighbour->page_number();
    drop_now(std::move(*rebuild.neighbour));
    release_page(consumed);
  }
  drop_now(std::move(page));
  release_page(number);
  return finished;
}

}  // namespace vorn
