// The delete of TreeMutation: the leaf step with its deferred removal, the branch step
// with its merges and re-splits, and the root that takes what comes up.

#include <algorithm>
#include <utility>

#include "engine/base/internal_failure.h"
#include "engine/base/required.h"
#include "engine/tree_store/btree_base/branch_editor.h"
#include "engine/tree_store/btree_base/branch_page_builder.h"
#include "engine/tree_store/btree_base/branch_view.h"
#include "engine/tree_store/btree_base/leaf_page_builder.h"
#include "engine/tree_store/btree_base/leaf_view.h"
#include "engine/tree_store/btree_base/page_type.h"
#include "engine/tree_store/btree_base/split_rules.h"
#include "engine/tree_store/btree_base/tree_depth.h"
#include "engine/tree_store/btree_mutator/btree_mutator.h"
#include "engine/tree_store/page_store/cache_hint.h"

namespace vorn {

namespace {

// The size of the leaf without entry i: the leaf size rule over the other n - 1 entries,
// counting the key and value bytes of every entry, not the page's data length.
uint64_t remaining_size(const LeafView& leaf, const TreeShape& shape, size_t i) {
  const size_t n = leaf.num_pairs();
  const uint64_t all_keys = leaf.key_bytes_between(0, n);
  const uint64_t all_values = leaf.pair_bytes_between(0, n) - all_keys;
  const LeafEntry removed = required(leaf.entry_at(i));
  return leaf_size(shape, n - 1, all_keys - removed.key.size(), all_values - removed.value.size());
}

// What a merge wrote in place of two neighbouring children: one page, or two with the
// key between them.
struct MergedPages {
  PageNumber left;
  std::optional<PageNumber> right;
  std::vector<uint8_t> separator;
};

template <class Builder>
Result<MergedPages, EngineError> write_merged(Builder&& builder) {
  if (builder.needs_split()) {
    SplitPages halves = VORN_TRY(std::move(builder).write_split_pages());
    MergedPages merged{halves.left.page_number(), halves.right.page_number(),
                       std::vector<uint8_t>(halves.separator.begin(), halves.separator.end())};
    halves.left.release();
    halves.right.release();
    return merged;
  }
  WritablePage page = VORN_TRY(std::move(builder).write_page());
  MergedPages merged{page.page_number(), std::nullopt, {}};
  page.release();
  return merged;
}

}  // namespace

Result<std::optional<ValueGuard>, EngineError> TreeMutation::delete_key(std::span<const uint8_t> key) {
  if (!tree_root_.has_value()) return std::optional<ValueGuard>();
  const TreeRoot old_root = *tree_root_;
  PageRef root = VORN_TRY(mem_->read_page(old_root.root, CacheHint::MayBeDirty));
  DeleteStep step = VORN_TRY(delete_from_subtree(std::move(root), old_root.checksum, key, 0));
  const uint64_t length = old_root.length - (step.removed.has_value() ? 1 : 0);

  std::optional<TreeRoot> new_root;
  if (const auto* replaced = std::get_if<DeleteOutcome::Replaced>(&step.outcome.value)) {
    new_root = TreeRoot{replaced->page, replaced->checksum, length};
  } else if (const auto* collapsed = std::get_if<DeleteOutcome::BranchCollapsed>(&step.outcome.value)) {
    new_root = TreeRoot{collapsed->page, collapsed->checksum, length};
  } else if (const auto* underfull = std::get_if<DeleteOutcome::LeafUnderfull>(&step.outcome.value)) {
    // A root leaf may hold a single entry: what is left is written whatever its size.
    const LeafView leaf(underfull->leaf.bytes(), shape_);
    LeafPageBuilder builder(*mem_, leaf.num_pairs() - 1, shape_, *allocated_pages_);
    builder.add_all_from(leaf, underfull->removed_index);
    WritablePage page = VORN_TRY(std::move(builder).write_page());
    VORN_CHECK_EQ(length, uint64_t{leaf.num_pairs() - 1});
    new_root = TreeRoot{page.page_number(), CHECKSUM_PENDING, length};
    page.release();
  } else if (auto* branch = std::get_if<DeleteOutcome::BranchUnderfull>(&step.outcome.value)) {
    BranchPageBuilder builder(*mem_, branch->children.size(), shape_, *allocated_pages_);
    for (const BranchChild& child : branch->children) builder.add_child(child.page, child.checksum);
    for (const std::vector<uint8_t>& separator : branch->keys) builder.add_key(separator);
    WritablePage page = VORN_TRY(std::move(builder).write_page());
    new_root = TreeRoot{page.page_number(), CHECKSUM_PENDING, length};
    page.release();
  }
  tree_root_ = new_root;
  return std::move(step.removed);
}

Result<TreeMutation::DeleteStep, EngineError> TreeMutation::delete_from_subtree(PageRef page,
                                                                                const Checksum& checksum,
                                                                                std::span<const uint8_t> key,
                                                                                size_t depth) {
  check_tree_depth(depth + 1);
  const uint8_t type = page_type_of(page.memory());
  if (type == PAGE_TYPE_LEAF) return delete_from_leaf(std::move(page), checksum, key);
  VORN_CHECK(type == PAGE_TYPE_BRANCH, "internal error: entered unreachable code");
  return delete_from_branch(std::move(page), checksum, key, depth);
}

Result<TreeMutation::DeleteStep, EngineError> TreeMutation::delete_from_leaf(PageRef page, const Checksum& checksum,
                                                                             std::span<const uint8_t> key) {
  const PageNumber number = page.page_number();
  const LeafView leaf(page.memory(), shape_);
  const size_t n = leaf.num_pairs();
  const KeySearch search = leaf.find_key(key);
  if (!search.found) return DeleteStep{DeleteOutcome{DeleteOutcome::Replaced{number, checksum}}, std::nullopt};

  const size_t i = search.index;
  const uint64_t remaining = remaining_size(leaf, shape_, i);
  const bool own = own_page(number);
  const uint64_t threshold = page_size() / 3;
  const PageRange span = required(leaf.value_span(i));

  if (own && n != 1 && remaining >= threshold) {
    // The entry stays until the guard goes: removing it in place now would move bytes
    // the guard has to hand out.
    drop_now(std::move(page));
    WritablePage writable = VORN_TRY(mem_->write_page(number));
    ValueGuard removed = ValueGuard::remove_on_drop(std::move(writable), span.start, span.length(),
                                                    RemoveEntry{shape_.fixed_key_width, shape_.fixed_value_width, i});
    return DeleteStep{DeleteOutcome{DeleteOutcome::Replaced{number, CHECKSUM_PENDING}}, std::move(removed)};
  }

  DeleteOutcome outcome;
  if (n == 1) {
    outcome.value = DeleteOutcome::LeafEmptied{};
  } else if (remaining < threshold) {
    outcome.value = DeleteOutcome::LeafUnderfull{page.buffer(), i};
  } else {
    LeafPageBuilder builder(*mem_, n - 1, shape_, *allocated_pages_);
    builder.add_all_from(leaf, i);
    WritablePage written = VORN_TRY(std::move(builder).write_page());
    outcome.value = DeleteOutcome::Replaced{written.page_number(), CHECKSUM_PENDING};
    written.release();
  }
  ValueGuard removed = give_up_leaf(std::move(page), span.start, span.end);
  return DeleteStep{std::move(outcome), std::move(removed)};
}

Result<TreeMutation::DeleteStep, EngineError> TreeMutation::delete_from_branch(PageRef page, const Checksum& checksum,
                                                                               std::span<const uint8_t> key,
                                                                               size_t depth) {
  const PageNumber number = page.page_number();
  const BranchView branch(page.memory(), shape_);
  const size_t n = branch.num_keys();
  const ChildSearch child = branch.find_child(key);
  VORN_CHECK(child.index <= n, NONE_UNWRAP_TEXT);
  const Checksum stored = branch.child_checksum(child.index);
  PageRef child_page = VORN_TRY(mem_->read_page(child.page, CacheHint::MayBeDirty));
  DeleteStep below = VORN_TRY(delete_from_subtree(std::move(child_page), stored, key, depth + 1));
  if (!below.removed.has_value()) return DeleteStep{DeleteOutcome{DeleteOutcome::Replaced{number, checksum}}, {}};

  // From here on an error drops `below`, whose guard then carries out a deferred removal.
  if (const auto* replaced = std::get_if<DeleteOutcome::Replaced>(&below.outcome.value)) {
    const PageNumber p = replaced->page;
    const Checksum k = replaced->checksum;
    if (p == child.page && k == stored) {
      below.outcome.value = DeleteOutcome::Replaced{number, checksum};
      return below;
    }
    if (own_page(number)) {
      drop_now(std::move(page));
      WritablePage writable = VORN_TRY(mem_->write_page(number));
      BranchEditor(writable.memory_mut()).set_child(child.index, p, k);
      writable.release();
      below.outcome.value = DeleteOutcome::Replaced{number, CHECKSUM_PENDING};
      return below;
    }
    BranchPageBuilder builder(*mem_, n + 1, shape_, *allocated_pages_);
    const BranchChild replacement{p, k};
    builder.add_all_replacing(branch, child.index, 1, {&replacement, 1}, {});
    WritablePage written = VORN_TRY(std::move(builder).write_page());
    below.outcome.value = DeleteOutcome::Replaced{written.page_number(), CHECKSUM_PENDING};
    drop_now(std::move(page));
    release_page(number);
    written.release();
    return below;
  }

  below.outcome = VORN_TRY(rebuild_after_child(std::move(page), child.index, std::move(below.outcome)));
  return below;
}

Result<DeleteOutcome, EngineError> TreeMutation::rebuild_after_child(PageRef page, size_t c,
                                                                     DeleteOutcome child_outcome) {
  const PageNumber number = page.page_number();
  const BranchView branch(page.memory(), shape_);
  const size_t n = branch.num_keys();
  VORN_CHECK(!std::holds_alternative<DeleteOutcome::Replaced>(child_outcome.value),
             "internal error: entered unreachable code");
  const size_t m = c == 0 ? 1 : c - 1;
  const size_t lo = std::min(c, m);
  auto key_at = [&](size_t i) {
    return required(branch.key_at(i));
  };
  auto child_at = [&](size_t i) { return BranchChild{required(branch.child_at(i)), branch.child_checksum(i)}; };

  BranchPageBuilder rebuilt(*mem_, n + 1, shape_, *allocated_pages_);
  // Set when a merge consumed the neighbour, which is given up after the finish.
  std::optional<PageRef> neighbour;
  std::optional<MergedPages> merged;

  if (std::holds_alternative<DeleteOutcome::LeafEmptied>(child_outcome.value)) {
    rebuilt.add_all_replacing(branch, c, 1, {}, {});
  } else if (auto* leaf_underfull = std::get_if<DeleteOutcome::LeafUnderfull>(&child_outcome.value)) {
    const LeafView old_leaf(leaf_underfull->leaf.bytes(), shape_);
    const size_t d = leaf_underfull->removed_index;
    PageRef next_to = VORN_TRY(mem_->read_page(child_at(m).page, CacheHint::MayBeDirty));
    VORN_CHECK(page_type_of(next_to.memory()) == PAGE_TYPE_LEAF, "internal error: entered unreachable code");
    const LeafView other(next_to.memory(), shape_);
    if (other.num_pairs() == 1 && other.total_length() >= page_size()) {
      // A neighbour that is one large value is never copied: the leaf is rewritten alone.
      LeafPageBuilder alone(*mem_, old_leaf.num_pairs() - 1, shape_, *allocated_pages_);
      alone.add_all_from(old_leaf, d);
      WritablePage written = VORN_TRY(std::move(alone).write_page());
      const BranchChild rewritten{written.page_number(), CHECKSUM_PENDING};
      rebuilt.add_all_replacing(branch, c, 1, {&rewritten, 1}, {});
      written.release();
    } else {
      LeafPageBuilder joined(*mem_, old_leaf.num_pairs() - 1 + other.num_pairs(), shape_, *allocated_pages_);
      if (c < m) {
        joined.add_all_from(old_leaf, d);
        joined.add_all_from(other);
      } else {
        joined.add_all_from(other);
        joined.add_all_from(old_leaf, d);
      }
      merged = VORN_TRY(write_merged(std::move(joined)));
      neighbour.emplace(std::move(next_to));
    }
  } else {
    PageRef next_to = VORN_TRY(mem_->read_page(child_at(m).page, CacheHint::MayBeDirty));
    VORN_CHECK(page_type_of(next_to.memory()) == PAGE_TYPE_BRANCH, "internal error: entered unreachable code");
    const BranchView other(next_to.memory(), shape_);
    // The carried part: an underfull branch's children and keys, or a collapsed
    // branch's one child.
    std::vector<BranchChild> carried_children;
    const std::vector<std::vector<uint8_t>>* carried_keys = nullptr;
    if (auto* underfull = std::get_if<DeleteOutcome::BranchUnderfull>(&child_outcome.value)) {
      carried_children = underfull->children;
      carried_keys = &underfull->keys;
    } else {
      const auto& collapsed = std::get<DeleteOutcome::BranchCollapsed>(child_outcome.value);
      carried_children.push_back(BranchChild{collapsed.page, collapsed.checksum});
    }
    const size_t capacity = other.num_keys() + carried_children.size() + 1;
    BranchPageBuilder joined(*mem_, capacity, shape_, *allocated_pages_);
    auto add_carried = [&] {
      for (const BranchChild& carried : carried_children) joined.add_child(carried.page, carried.checksum);
      if (carried_keys != nullptr) {
        for (const std::vector<uint8_t>& carried : *carried_keys) joined.add_key(carried);
      }
    };
    if (c < m) {
      add_carried();
      joined.add_key(key_at(lo));
      joined.add_all_from(other);
    } else {
      joined.add_all_from(other);
      joined.add_key(key_at(lo));
      add_carried();
    }
    merged = VORN_TRY(write_merged(std::move(joined)));
    neighbour.emplace(std::move(next_to));
  }

  if (merged.has_value()) {
    // Children lo and lo + 1 become the merged pages; key[lo] went down into them (or
    // vanished, for leaves).
    std::vector<BranchChild> pages{BranchChild{merged->left, CHECKSUM_PENDING}};
    std::vector<std::span<const uint8_t>> separators;
    if (merged->right.has_value()) {
      pages.push_back(BranchChild{*merged->right, CHECKSUM_PENDING});
      separators.push_back(merged->separator);
    }
    rebuilt.add_all_replacing(branch, lo, 2, pages, separators);
  }

  DeleteOutcome finished = VORN_TRY(into_delete_outcome(std::move(rebuilt), mem_->page_size_of()));
  if (neighbour.has_value()) {
    const PageNumber consumed = neighbour->page_number();
    neighbour.reset();
    release_page(consumed);
  }
  drop_now(std::move(page));
  release_page(number);
  return finished;
}

}  // namespace vorn
