#include "engine/tree_store/btree_mutator/btree_mutator.h"

#include <array>
#include <type_traits>
#include <utility>

#include "engine/base/internal_failure.h"
#include "engine/base/required.h"
#include "engine/tree_store/btree_base/branch_editor.h"
#include "engine/tree_store/btree_base/branch_page_builder.h"
#include "engine/tree_store/btree_base/branch_view.h"
#include "engine/tree_store/btree_base/leaf_editor.h"
#include "engine/tree_store/btree_base/leaf_page_builder.h"
#include "engine/tree_store/btree_base/leaf_view.h"
#include "engine/tree_store/btree_base/page_holder.h"
#include "engine/tree_store/btree_base/page_type.h"
#include "engine/tree_store/btree_base/split_rules.h"
#include "engine/tree_store/btree_base/tree_depth.h"
#include "engine/tree_store/btree_base/tree_page_read.h"
#include "engine/tree_store/page_store/cache_hint.h"

namespace vorn {

namespace {

std::vector<uint8_t> copy_of(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// Whether a buffered page is taken for writing: only a leaf is. It runs under the write
// buffer's lock, so it must not throw: a buffered page is never empty, and an empty one
// is left to the read path's checks.
bool is_leaf(std::span<const uint8_t> bytes) { return !bytes.empty() && bytes[0] == PAGE_TYPE_LEAF; }

// The page, or the two pages, a builder wrote. A split's separator is copied at once: it
// may lie in a page the caller gives up next.
struct BuiltPages {
  std::optional<WritablePage> single;
  std::optional<SplitPages> halves;
  std::vector<uint8_t> separator;
};

template <class Builder>
Result<BuiltPages, EngineError> write_built(Builder&& builder) {
  BuiltPages built;
  if (builder.needs_split()) {
    built.halves.emplace(VORN_TRY(std::move(builder).write_split_pages()));
    built.separator = copy_of(built.halves->separator);
  } else {
    built.single.emplace(VORN_TRY(std::move(builder).write_page()));
  }
  return built;
}

// Offset bytes one more entry takes: a u32 end offset per variable-width column.
uint64_t entry_growth(const TreeShape& shape) {
  return (shape.keys_variable() ? 4 : 0) + (shape.values_variable() ? 4 : 0);
}

// The key's place in the leaf. Keys inserted in order land past the last key, so that
// one comparison comes before the search; a shape without an order is left to the
// search, which reports it.
KeySearch place_in_leaf(const LeafView& leaf, const TreeShape& shape, std::span<const uint8_t> key) {
  const size_t n = leaf.num_pairs();
  if (n > 0 && shape.compare != nullptr && shape.order(key, leaf.key_at(n - 1)) > 0) return KeySearch{false, n};
  return leaf.find_key(key);
}

// The child that holds the key's place. As in a leaf, a key past the last separator
// takes the last child after one comparison; anything else is searched.
ChildSearch place_in_branch(const BranchView& branch, const TreeShape& shape, std::span<const uint8_t> key) {
  const size_t n = branch.num_keys();
  if (n > 0 && shape.compare != nullptr) {
    const std::optional<std::span<const uint8_t>> last = branch.key_at(n - 1);
    if (last.has_value() && shape.order(key, *last) > 0) return ChildSearch{n, required(branch.child_at(n))};
  }
  return branch.find_child(key);
}

// Write access to the value of entry i of a leaf just written or edited.
WritableValueGuard guard_on_value(WritablePage page, const TreeShape& shape, size_t i, size_t length) {
  const size_t offset = required(LeafView(page.memory(), shape).value_offset(i));
  return WritableValueGuard(std::move(page), offset, length);
}

// A leaf of one entry of a page or more: it is never copied, and a new key goes beside it.
bool lone_large_value(const LeafView& leaf, const KeySearch& search, uint64_t page_size) {
  return leaf.num_pairs() == 1 && !search.found && leaf.total_length() >= page_size;
}

// A copy made by whole runs of the branch's bytes exists and stays one page.
template <class Copy>
bool stays_one_page(const std::optional<Copy>& copy, uint64_t page_size) {
  return copy.has_value() && !branch_needs_split(copy->num_keys(), copy->size(), page_size);
}

// The branch with child `index` replaced by what the child became (its left half, the
// separator and its right half after a split), through the builder, as one page or two.
Result<BuiltPages, EngineError> build_branch_replacing(PageManager& mem, Poisonable<PageTracker>& allocated_pages,
                                                       const TreeShape& shape, const BranchView& branch,
                                                       size_t index, const InsertOutcome& below) {
  // The copies refuse a damaged branch; an unreadable separator fails here, as the
  // branch step's own failure, before anything is written.
  for (size_t k = 0; k < branch.num_keys(); ++k) {
    VORN_CHECK(branch.key_at(k).has_value(), UNREACHABLE_TEXT);
  }
  const size_t count = below.split.has_value() ? 2 : 1;
  const BranchChild left{below.page, below.checksum};
  const std::array<BranchChild, 2> children{
      left, below.split.has_value() ? BranchChild{below.split->page, below.split->checksum} : left};
  const std::array<std::span<const uint8_t>, 1> separators{
      below.split.has_value() ? std::span<const uint8_t>(below.split->separator) : std::span<const uint8_t>()};
  BranchPageBuilder builder(mem, branch.num_keys() + 2, shape, allocated_pages);
  builder.add_all_replacing(branch, index, 1, std::span(children).first(count),
                            std::span(separators).first(count - 1));
  return write_built(std::move(builder));
}

// What a rebuilt leaf hands its parent, with the guard on the value of entry i of the
// rebuilt entries put into `inserted`; the other half of a split goes back to the write
// buffer.
InsertOutcome leaf_outcome(BuiltPages& built, const TreeShape& shape, size_t i, size_t value_length,
                           std::optional<WritableValueGuard>& inserted) {
  if (built.single.has_value()) {
    const PageNumber written = built.single->page_number();
    inserted.emplace(guard_on_value(std::move(*built.single), shape, i, value_length));
    return InsertOutcome{written, CHECKSUM_PENDING, std::nullopt};
  }
  const PageNumber left = built.halves->left.page_number();
  const PageNumber right = built.halves->right.page_number();
  const size_t left_pairs = LeafView(built.halves->left.memory(), shape).num_pairs();
  if (i < left_pairs) {
    built.halves->right.release();
    inserted.emplace(guard_on_value(std::move(built.halves->left), shape, i, value_length));
  } else {
    built.halves->left.release();
    inserted.emplace(guard_on_value(std::move(built.halves->right), shape, i - left_pairs, value_length));
  }
  return InsertOutcome{left, CHECKSUM_PENDING, SplitSibling{std::move(built.separator), right, CHECKSUM_PENDING}};
}

// What a rebuilt branch hands its parent: its page, or its left half with the right one
// as the split. The new pages go back to the write buffer.
InsertOutcome branch_outcome(BuiltPages& built) {
  if (built.single.has_value()) {
    const InsertOutcome outcome{built.single->page_number(), CHECKSUM_PENDING, std::nullopt};
    built.single->release();
    return outcome;
  }
  InsertOutcome outcome{built.halves->left.page_number(), CHECKSUM_PENDING,
                        SplitSibling{std::move(built.separator), built.halves->right.page_number(), CHECKSUM_PENDING}};
  built.halves->left.release();
  built.halves->right.release();
  return outcome;
}

}  // namespace

TreeMutation::TreeMutation(std::optional<TreeRoot>& tree_root, const std::shared_ptr<PageManager>& mem,
                           std::vector<PageNumber>& freed_pages, const SharedPageTracker& allocated_pages,
                           bool modify_uncommitted, const TreeShape& shape)
    : tree_root_(tree_root),
      mem_(mem),
      freed_pages_(freed_pages),
      allocated_pages_(allocated_pages),
      modify_uncommitted_(modify_uncommitted),
      shape_(shape) {}

bool TreeMutation::own_page(PageNumber page) { return modify_uncommitted_ && mem_->uncommitted(page); }

void TreeMutation::release_page(PageNumber page) {
  if (!modify_uncommitted_) {
    freed_pages_.push_back(page);
    return;
  }
  bool freed = false;
  {
    auto tracker = lock_or_fail(*allocated_pages_);
    freed = mem_->free_if_own(page, *tracker);
  }
  // With the tracker let go: a std::bad_alloc from the list must not poison it.
  if (!freed) freed_pages_.push_back(page);
}

ValueGuard TreeMutation::give_up_leaf(PageRef page, size_t start, size_t end) {
  const PageNumber number = page.page_number();
  if (own_page(number)) {
    // The value must outlive the page's place in the tree, which may be handed out
    // again at once: keep only the buffer.
    SharedPageBuffer buffer = page.buffer();
    drop_now(std::move(page));
    {
      auto tracker = lock_or_fail(*allocated_pages_);
      mem_->free(number, *tracker);
    }
    return ValueGuard(PageHolder(PageHolder::Detached{std::move(buffer)}), start, end - start);
  }
  freed_pages_.push_back(number);
  return ValueGuard::cached(std::move(page), start, end - start);
}

Result<InsertResult, EngineError> TreeMutation::insert(std::span<const uint8_t> key, std::span<const uint8_t> value) {
  // Taken out at once: an error or a descent that learns nothing leaves no path behind.
  std::optional<AppendPath> path;
  if (append_path_ != nullptr) path = std::exchange(*append_path_, std::nullopt);
  if (!tree_root_.has_value()) return insert_into_empty(key, value);
  const TreeRoot old_root = *tree_root_;
  if (append_path_ != nullptr) {
    if (path.has_value() && modify_uncommitted_ && path->root == old_root.root &&
        append_along_path(*path, key, value)) {
      InsertResult result{required(std::move(inserted_)), std::nullopt};
      inserted_.reset();
      tree_root_ = TreeRoot{old_root.root, old_root.checksum, old_root.length + 1};
      *append_path_ = path;
      return result;
    }
    trace_.start();
  }
  const InsertOutcome outcome = VORN_TRY(insert_at(old_root.root, old_root.checksum, key, value, 0));
  if (append_path_ != nullptr && modify_uncommitted_ && !outcome.split.has_value() && outcome.page == old_root.root) {
    if (const std::optional<AppendPath> learnt = trace_.path(old_root.root)) *append_path_ = learnt;
  }
  TreeRoot new_root{outcome.page, outcome.checksum, old_root.length + (old_value_.has_value() ? 0 : 1)};
  if (outcome.split.has_value()) {
    new_root.root = VORN_TRY(write_root_over_split(outcome));
    new_root.checksum = CHECKSUM_PENDING;
  }
  InsertResult result{required(std::move(inserted_)), std::exchange(old_value_, std::nullopt)};
  inserted_.reset();
  tree_root_ = new_root;
  return result;
}

Result<InsertResult, EngineError> TreeMutation::insert_into_empty(std::span<const uint8_t> key,
                                                                  std::span<const uint8_t> value) {
  LeafPageBuilder builder(*mem_, 1, shape_, *allocated_pages_);
  builder.add_pair(key, value);
  WritablePage page = VORN_TRY(std::move(builder).write_page());
  const PageNumber number = page.page_number();
  WritableValueGuard inserted = guard_on_value(std::move(page), shape_, 0, value.size());
  tree_root_ = TreeRoot{number, CHECKSUM_PENDING, 1};
  return InsertResult{std::move(inserted), std::nullopt};
}

Result<PageNumber, EngineError> TreeMutation::write_root_over_split(const InsertOutcome& outcome) {
  BranchPageBuilder builder(*mem_, 2, shape_, *allocated_pages_);
  builder.add_child(outcome.page, outcome.checksum);
  builder.add_key(outcome.split->separator);
  builder.add_child(outcome.split->page, outcome.split->checksum);
  WritablePage branch = VORN_TRY(std::move(builder).write_page());
  const PageNumber root = branch.page_number();
  branch.release();
  return root;
}

bool TreeMutation::append_along_path(const AppendPath& path, std::span<const uint8_t> key,
                                     std::span<const uint8_t> value) {
  if (shape_.compare == nullptr) return false;
  // A read that fails is left to the descent, which reports it. Unchecked: only a parent
  // of this transaction's own (referring to the leaf with CHECKSUM_PENDING, which no
  // committed page holds) is used, and anything else goes to the checked descent.
  {
    Result<PageRef, EngineError> read_parent = mem_->read_page(path.parent, CacheHint::MayBeDirty);
    if (read_parent.is_err()) return false;
    const PageRef parent = read_parent.take_value();
    if (page_type_of(parent.memory()) != PAGE_TYPE_BRANCH) return false;
    const BranchView branch(parent.memory(), shape_);
    const size_t n = branch.num_keys();
    if (branch.child_at(n) != path.leaf || branch.child_checksum(n) != CHECKSUM_PENDING) return false;
  }
  std::optional<PageRef> read;
  std::optional<WritablePage> taken;
  if (mem_->read_or_take_page(path.leaf, is_leaf, read, taken).is_err() || !taken.has_value()) return false;
  const LeafView leaf(taken->memory(), shape_);
  const size_t n = leaf.num_pairs();
  // Past the leaf's last key is past every separator above it, the leaf being the last
  // child at every level.
  if (n == 0 || shape_.order(key, leaf.key_at(n - 1)) <= 0) {
    taken->release();
    return false;
  }
  const KeySearch search{false, n};
  InPlaceEdit edit = plan_in_place(leaf, search, path.leaf, taken->length(), key, value);
  if (!edit.fits) {
    taken->release();
    return false;
  }
  edit_in_place(std::move(*taken), search, key, value, std::nullopt);
  return true;
}

Result<InsertOutcome, EngineError> TreeMutation::insert_at(PageNumber page, const Checksum& checksum,
                                                           std::span<const uint8_t> key,
                                                           std::span<const uint8_t> value, size_t depth) {
  if (!modify_uncommitted_) {
    PageRef read = VORN_TRY(read_tree_page(*mem_, page, checksum, shape_, CacheHint::MayBeDirty));
    return insert_into_subtree(std::move(read), checksum, key, value, depth);
  }
  std::optional<PageRef> read;
  std::optional<WritablePage> taken;
  VORN_TRY(read_or_take_tree_page(*mem_, page, checksum, shape_, is_leaf, read, taken));
  if (taken.has_value()) {
    check_tree_depth(depth + 1);
    return insert_into_taken_leaf(std::move(*taken), checksum, key, value);
  }
  return insert_into_subtree(std::move(*read), checksum, key, value, depth);
}

Result<InsertOutcome, EngineError> TreeMutation::insert_into_subtree(PageRef page, const Checksum& checksum,
                                                                     std::span<const uint8_t> key,
                                                                     std::span<const uint8_t> value, size_t depth) {
  check_tree_depth(depth + 1);
  const uint8_t type = page_type_of(page.memory());
  if (type == PAGE_TYPE_LEAF) return insert_into_leaf(std::move(page), checksum, key, value);
  VORN_CHECK(type == PAGE_TYPE_BRANCH, UNREACHABLE_TEXT);
  return insert_into_branch(std::move(page), checksum, key, value, depth);
}

// The case table of a leaf: a lone large value gets a leaf beside it; the transaction's
// own page takes the pair in place where the in-place rules allow; a new key in a leaf
// that stays one page goes into a copy made by blocks; anything else is rebuilt.
Result<InsertOutcome, EngineError> TreeMutation::insert_into_leaf(PageRef page, const Checksum& checksum,
                                                                  std::span<const uint8_t> key,
                                                                  std::span<const uint8_t> value) {
  const LeafView leaf(page.memory(), shape_);
  const KeySearch search = place_in_leaf(leaf, shape_, key);
  if (lone_large_value(leaf, search, page_size()))
    return insert_beside_large_value(leaf, page.page_number(), checksum, search.index, key, value);
  InPlaceEdit edit = plan_in_place(leaf, search, page.page_number(), page.length(), key, value);
  if (edit.fits) {
    const PageNumber number = page.page_number();
    drop_now(std::move(page));
    WritablePage writable = VORN_TRY(mem_->write_page(number));
    return edit_in_place(std::move(writable), search, key, value, std::move(edit.old_value));
  }
  // A damaged leaf fails the copy's checks and goes through the builder.
  if (!search.found && leaf_fits_with_pair(leaf, page_size(), key.size(), value.size()))
    return copy_leaf_with_pair(std::move(page), leaf, search.index, key, value);
  return rebuild_leaf(std::move(page), leaf, search, key, value);
}

Result<InsertOutcome, EngineError> TreeMutation::insert_beside_large_value(const LeafView& leaf, PageNumber number,
                                                                           const Checksum& checksum, size_t i,
                                                                           std::span<const uint8_t> key,
                                                                           std::span<const uint8_t> value) {
  LeafPageBuilder builder(*mem_, 1, shape_, *allocated_pages_);
  builder.add_pair(key, value);
  WritablePage written = VORN_TRY(std::move(builder).write_page());
  const PageNumber fresh = written.page_number();
  inserted_.emplace(guard_on_value(std::move(written), shape_, 0, value.size()));
  if (i == 0) return InsertOutcome{fresh, CHECKSUM_PENDING, SplitSibling{copy_of(key), number, checksum}};
  std::vector<uint8_t> separator = copy_of(required(leaf.highest_entry()).key);
  return InsertOutcome{number, checksum, SplitSibling{std::move(separator), fresh, CHECKSUM_PENDING}};
}

Result<InsertOutcome, EngineError> TreeMutation::copy_leaf_with_pair(PageRef page, const LeafView& leaf, size_t i,
                                                                     std::span<const uint8_t> key,
                                                                     std::span<const uint8_t> value) {
  const PageNumber number = page.page_number();
  WritablePage written = VORN_TRY(write_leaf_with_pair(*mem_, shape_, *allocated_pages_, leaf, i, key, value));
  drop_now(std::move(page));
  release_page(number);
  old_value_.reset();
  const PageNumber fresh = written.page_number();
  inserted_.emplace(guard_on_value(std::move(written), shape_, i, value.size()));
  return InsertOutcome{fresh, CHECKSUM_PENDING, std::nullopt};
}

Result<InsertOutcome, EngineError> TreeMutation::rebuild_leaf(PageRef page, const LeafView& leaf,
                                                              const KeySearch& search, std::span<const uint8_t> key,
                                                              std::span<const uint8_t> value) {
  const PageNumber number = page.page_number();
  const size_t n = leaf.num_pairs();
  const size_t i = search.index;
  LeafPageBuilder builder(*mem_, n + 1, shape_, *allocated_pages_);
  for (size_t j = 0; j < n; ++j) {
    if (j == i) {
      builder.add_pair(key, value);
      if (search.found) continue;
    }
    const LeafEntry entry = required(leaf.entry_at(j));
    builder.add_pair(entry.key, entry.value);
  }
  if (i == n) builder.add_pair(key, value);
  BuiltPages built = VORN_TRY(write_built(std::move(builder)));

  if (search.found) {
    const PageRange span = required(leaf.value_span(i));
    old_value_ = give_up_leaf(std::move(page), span.start, span.end);
  } else {
    drop_now(std::move(page));
    release_page(number);
    old_value_.reset();
  }
  return leaf_outcome(built, shape_, i, value.size(), inserted_);
}

Result<InsertOutcome, EngineError> TreeMutation::insert_into_taken_leaf(WritablePage page, const Checksum& checksum,
                                                                        std::span<const uint8_t> key,
                                                                        std::span<const uint8_t> value) {
  const PageNumber number = page.page_number();
  const LeafView leaf(page.memory(), shape_);
  const KeySearch search = place_in_leaf(leaf, shape_, key);
  InPlaceEdit edit = plan_in_place(leaf, search, number, page.length(), key, value);
  if (edit.fits) {
    if (!search.found && search.index == leaf.num_pairs()) trace_.appended(number);
    return edit_in_place(std::move(page), search, key, value, std::move(edit.old_value));
  }
  // A rebuild (or another transaction's page): the leaf goes back to the buffer first,
  // since the rebuild may free it, and is read again as any leaf is.
  page.release();
  PageRef read = VORN_TRY(read_tree_page(*mem_, number, checksum, shape_, CacheHint::MayBeDirty));
  return insert_into_leaf(std::move(read), checksum, key, value);
}

TreeMutation::InPlaceEdit TreeMutation::plan_in_place(const LeafView& leaf, const KeySearch& search,
                                                      PageNumber number, uint64_t length,
                                                      std::span<const uint8_t> key, std::span<const uint8_t> value) {
  const size_t n = leaf.num_pairs();
  const size_t i = search.index;
  if (lone_large_value(leaf, search, page_size()) || !own_page(number)) return {};
  InPlaceEdit edit;
  if (search.found) {
    edit.fits = leaf.can_replace_in_place(i, value.size());
    if (edit.fits) edit.old_value = ValueGuard::owned_copy(required(leaf.entry_at(i)).value);
  } else {
    // A full count is never edited: such a leaf is rebuilt, and so split. On a page of
    // a higher order only an append goes in place, so that a large value's page does
    // not keep absorbing keys that belong in front of it.
    const uint64_t free_bytes = length - leaf.total_length();
    edit.fits = n < MAX_PAGE_ENTRIES && (number.page_order == 0 || i == n) &&
                key.size() + value.size() + entry_growth(shape_) <= free_bytes;
  }
  return edit;
}

InsertOutcome TreeMutation::edit_in_place(WritablePage page, const KeySearch& search, std::span<const uint8_t> key,
                                          std::span<const uint8_t> value, std::optional<ValueGuard> old_value) {
  const PageNumber number = page.page_number();
  LeafEditor editor(page.memory_mut(), shape_);
  // The editor knows where the value went; the guard checks it against the page.
  const uint64_t offset =
      search.found ? editor.replace_value(search.index, value) : editor.insert_pair(search.index, key, value);
  inserted_.emplace(std::move(page), offset, value.size());
  old_value_ = std::move(old_value);
  return InsertOutcome{number, CHECKSUM_PENDING, std::nullopt};
}

// The case table of a branch, after the descent: a child whose slot already holds what
// it became leaves the branch as it is; one that came back as one page is patched into
// the slot of the transaction's own branch; anything else, and every split, rebuilds the
// branch around it.
Result<InsertOutcome, EngineError> TreeMutation::insert_into_branch(PageRef page, const Checksum& checksum,
                                                                    std::span<const uint8_t> key,
                                                                    std::span<const uint8_t> value, size_t depth) {
  const PageNumber number = page.page_number();
  const BranchView branch(page.memory(), shape_);
  const ChildSearch child = place_in_branch(branch, shape_, key);
  VORN_CHECK(child.index <= branch.num_keys(), NONE_UNWRAP_TEXT);
  trace_.passed_branch(number, child.index == branch.num_keys());
  const Checksum stored = branch.child_checksum(child.index);
  InsertOutcome below = VORN_TRY(insert_at(child.page, stored, key, value, depth + 1));
  if (!below.split.has_value() && below.page == child.page && below.checksum == stored) {
    below.page = number;
    below.checksum = checksum;
    return below;
  }
  if (!below.split.has_value() && own_page(number)) {
    VORN_TRY(set_child_in_place(std::move(page), child.index, BranchChild{below.page, below.checksum}));
    below.page = number;
    below.checksum = CHECKSUM_PENDING;
    return below;
  }
  trace_.branch_rebuilt();
  return rebuild_branch(std::move(page), branch, child.index, below);
}

Result<InsertOutcome, EngineError> TreeMutation::rebuild_branch(PageRef page, const BranchView& branch, size_t index,
                                                                const InsertOutcome& below) {
  const BranchChild left{below.page, below.checksum};
  if (!below.split.has_value()) {
    const std::optional<ChildCopy> copy = ChildCopy::of(branch, index, left);
    if (stays_one_page(copy, page_size())) return write_branch_copy(std::move(page), *copy);
  } else {
    const BranchChild right{below.split->page, below.split->checksum};
    const std::optional<SplitChildCopy> copy = SplitChildCopy::of(branch, index, left, below.split->separator, right);
    if (stays_one_page(copy, page_size())) return write_branch_copy(std::move(page), *copy);
  }
  BuiltPages built = VORN_TRY(build_branch_replacing(*mem_, *allocated_pages_, shape_, branch, index, below));
  const PageNumber number = page.page_number();
  drop_now(std::move(page));
  release_page(number);
  return branch_outcome(built);
}

template <class Copy>
Result<InsertOutcome, EngineError> TreeMutation::write_branch_copy(PageRef page, const Copy& copy) {
  std::optional<WritablePage> written;
  if constexpr (std::is_same_v<Copy, ChildCopy>) {
    written.emplace(VORN_TRY(write_child_copy(*mem_, *allocated_pages_, copy)));
  } else {
    written.emplace(VORN_TRY(write_split_child_copy(*mem_, *allocated_pages_, copy)));
  }
  const PageNumber number = page.page_number();
  drop_now(std::move(page));
  release_page(number);
  const InsertOutcome outcome{written->page_number(), CHECKSUM_PENDING, std::nullopt};
  written->release();
  return outcome;
}

Result<void, EngineError> TreeMutation::set_child_in_place(PageRef page, size_t index, const BranchChild& child) {
  const PageNumber number = page.page_number();
  drop_now(std::move(page));
  WritablePage writable = VORN_TRY(mem_->write_page(number));
  BranchEditor(writable.memory_mut()).set_child(index, child.page, child.checksum);
  writable.release();
  return ok();
}

Result<void, EngineError> TreeMutation::overwrite_in_place(std::span<const uint8_t> key,
                                                           std::span<const uint8_t> value) {
  VORN_CHECK(modify_uncommitted_, "assertion failed: self.modify_uncommitted");
  if (!tree_root_.has_value()) internal_failure("Key not found (tree is empty)");
  const PageNumber root = tree_root_->root;
  // Checked before the page is taken for writing, so that a committed page is never
  // put into the write buffer by a call that is bound to fail.
  VORN_CHECK(mem_->uncommitted(root), "assertion failed: self.mem.uncommitted(page.get_page_number())");
  WritablePage page = VORN_TRY(mem_->write_page(root));
  VORN_TRY(overwrite_in_subtree(std::move(page), key, value, 0));
  tree_root_->checksum = CHECKSUM_PENDING;
  return ok();
}

Result<void, EngineError> TreeMutation::overwrite_in_subtree(WritablePage page, std::span<const uint8_t> key,
                                                             std::span<const uint8_t> value, size_t depth) {
  check_tree_depth(depth + 1);
  VORN_CHECK(mem_->uncommitted(page.page_number()),
             "assertion failed: self.mem.uncommitted(page.get_page_number())");
  const uint8_t type = page_type_of(page.memory());
  if (type == PAGE_TYPE_LEAF) {
    const LeafView leaf(page.memory(), shape_);
    const KeySearch search = leaf.find_key(key);
    VORN_CHECK(search.found, "assertion failed: found");
    const size_t old_len = required(leaf.entry_at(search.index)).value.size();
    VORN_CHECK(value.size() <= old_len, "assertion failed: value.len() <= old_len");
    LeafEditor(page.memory_mut(), shape_).replace_value(search.index, value);
    page.release();
    return ok();
  }
  VORN_CHECK(type == PAGE_TYPE_BRANCH, UNREACHABLE_TEXT);
  const ChildSearch child = BranchView(page.memory(), shape_).find_child(key);
  VORN_CHECK(mem_->uncommitted(child.page), "assertion failed: self.mem.uncommitted(page.get_page_number())");
  WritablePage child_page = VORN_TRY(mem_->write_page(child.page));
  // Every edit happens on the way back up, so an error on the way down changes nothing.
  VORN_TRY(overwrite_in_subtree(std::move(child_page), key, value, depth + 1));
  BranchEditor(page.memory_mut()).set_child(child.index, child.page, CHECKSUM_PENDING);
  page.release();
  return ok();
}

}  // namespace vorn
