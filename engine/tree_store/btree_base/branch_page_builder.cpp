/*
 * Gathers child references and borrowed separator keys, one at a time or from an existing branch
 * with a run of its children swapped out, and turns them into one page or two. Children and keys
 * collect in separate lists whose counts are compared when a page is written, so the two kinds may
 * be added in any interleaving as long as each list is in order. Writing holds the tracker lock
 * while a page is allocated, recorded and filled. The free functions at the end put ready-made
 * branch copies through the same steps without a builder.
 */
#include "engine/tree_store/btree_base/branch_page_builder.h"

#include <algorithm>

#include "engine/base/internal_failure.h"
#include "engine/base/required.h"
#include "engine/tree_store/btree_base/leaf_page_builder.h"
#include "engine/tree_store/btree_base/split_rules.h"

namespace vorn {

BranchPageBuilder::BranchPageBuilder(PageManager& mem, size_t capacity, const TreeShape& shape,
                                     Poisonable<PageTracker>& allocated_pages)
    : mem_(mem), shape_(shape), allocated_pages_(allocated_pages) {
  // A capacity of 0 is raised to 1, as children - 1 would otherwise wrap around to a huge
  // reservation.
  const size_t children = std::max<size_t>(capacity, 1);
  children_.reserve(children);
  keys_.reserve(children - 1);
}

void BranchPageBuilder::add_child(PageNumber page, Checksum checksum) {
  children_.push_back(BranchChild{page, checksum});
}

void BranchPageBuilder::add_key(std::span<const uint8_t> key) {
  keys_.push_back(key);
  // The running sum lets encoded_size() and needs_split() answer after each key without walking
  // the list again.
  key_bytes_ += key.size();
}

void BranchPageBuilder::add_all_from(const BranchView& branch) {
  for (size_t i = 0; i <= branch.num_keys(); ++i) {
    add_child(required(branch.child_at(i)), branch.child_checksum(i));
  }
  for (size_t i = 0; i < branch.num_keys(); ++i) {
    add_key(required(branch.key_at(i)));
  }
}

void BranchPageBuilder::add_all_replacing(const BranchView& branch, size_t first, size_t count,
                                          std::span<const BranchChild> children,
                                          std::span<const std::span<const uint8_t>> keys) {
  const size_t n = branch.num_keys();
  const size_t end = first + count;
  // A count of at least 1 also keeps end - 1 below from wrapping when first is 0.
  VORN_CHECK(count > 0 && end <= n + 1, "assertion failed: first + count <= num_children");
  VORN_CHECK(children.empty() ? keys.empty() : keys.size() + 1 == children.size(),
             "assertion failed: keys.len() + 1 == children.len()");
  for (size_t i = 0; i < first; ++i) add_child(required(branch.child_at(i)), branch.child_checksum(i));
  for (const BranchChild& child : children) add_child(child.page, child.checksum);
  for (size_t i = end; i <= n; ++i) add_child(required(branch.child_at(i)), branch.child_checksum(i));

  // Keys [first, end - 1) lie between the replaced children; with nothing in their place
  // the key after the run (or before it, at the end) goes too.
  size_t kept_before = first;
  // With 4 keys, replacing children [1, 3) by a single child keeps key 0 and keys 2 and 3; only
  // key 1, between the two replaced children, goes.
  size_t kept_from = end - 1;
  if (children.empty()) {
    if (end <= n) {
      // Dropping child 1 of a branch with 3 keys leaves children 0, 2 and 3 with keys 0 and 2.
      ++kept_from;
    } else {
      // A run that reaches the end and starts at 0 covers the whole branch, so there is no key
      // before it to take along.
      VORN_CHECK(first > 0, "assertion failed: num_children > count");
      // Dropping child 3 of a branch with 3 keys leaves children 0 to 2 with keys 0 and 1.
      --kept_before;
    }
  }
  for (size_t i = 0; i < kept_before; ++i) add_key(required(branch.key_at(i)));
  for (const std::span<const uint8_t> key : keys) add_key(key);
  for (size_t i = kept_from; i < n; ++i) add_key(required(branch.key_at(i)));
}

uint64_t BranchPageBuilder::encoded_size() const { return branch_size(shape_, keys_.size(), key_bytes_); }

bool BranchPageBuilder::needs_split() const {
  return branch_needs_split(keys_.size(), encoded_size(), mem_.page_size_of());
}

Result<WritablePage, EngineError> BranchPageBuilder::write_branch(
    PageTracker& tracker, std::span<const BranchChild> children,
    std::span<const std::span<const uint8_t>> keys) {
  VORN_CHECK_EQ(children.size(), keys.size() + 1);
  VORN_CHECK(!keys.empty(), "assertion failed: num_keys > 0");
  uint64_t key_bytes = 0;
  for (const std::span<const uint8_t> key : keys) key_bytes += key.size();
  const uint64_t size = branch_size(shape_, keys.size(), key_bytes);
  WritablePage page = VORN_TRY(mem_.allocate(size));
  VORN_TRY(tracker.try_insert(page.page_number()));
  const size_t end = write_branch_page(page.memory_mut(), shape_, children, keys);
  // The size comes from branch_size and the end from the page writer, so a difference means that
  // the two disagree about the layout.
  VORN_CHECK_EQ(uint64_t{end}, size);
  return page;
}

Result<WritablePage, EngineError> BranchPageBuilder::write_page() && {
  VORN_CHECK_EQ(children_.size(), keys_.size() + 1);
  auto tracker = lock_or_fail(allocated_pages_);
  return write_branch(*tracker, children_, keys_);
}

Result<SplitPages, EngineError> BranchPageBuilder::write_split_pages() && {
  auto tracker = lock_or_fail(allocated_pages_);
  VORN_CHECK_EQ(children_.size(), keys_.size() + 1);
  // With 5 keys d is 2: the left page gets keys 0 and 1 with children 0 to 2, the right page keys
  // 3 and 4 with children 3 to 5, and key 2 moves up. With only 2 keys the right page would have
  // no key, which write_branch refuses.
  const size_t d = branch_split_point(keys_.size());
  const std::span<const BranchChild> children(children_);
  const std::span<const std::span<const uint8_t>> keys(keys_);
  WritablePage left = VORN_TRY(write_branch(*tracker, children.first(d + 1), keys.first(d)));
  WritablePage right = VORN_TRY(write_branch(*tracker, children.subspan(d + 1), keys.subspan(d + 1)));
  return SplitPages{std::move(left), keys[d], std::move(right)};
}

BranchParts BranchPageBuilder::take_parts() && {
  BranchParts parts;
  parts.children = std::move(children_);
  parts.keys.reserve(keys_.size());
  // The children can be moved out, but the keys are views of bytes held elsewhere, so each one is
  // copied into a vector of its own.
  for (const std::span<const uint8_t> key : keys_) parts.keys.emplace_back(key.begin(), key.end());
  return parts;
}

namespace {

// A page sized to `copy`, recorded in `allocated_pages`, and written by it.
template <class Copy>
Result<WritablePage, EngineError> write_copy(PageManager& mem, Poisonable<PageTracker>& allocated_pages,
                                             const Copy& copy) {
  auto tracker = lock_or_fail(allocated_pages);
  WritablePage page = VORN_TRY(mem.allocate(copy.size()));
  VORN_TRY(tracker->try_insert(page.page_number()));
  const size_t end = copy.write(page.memory_mut());
  VORN_CHECK_EQ(uint64_t{end}, copy.size());
  return page;
}

}  // namespace

Result<WritablePage, EngineError> write_split_child_copy(PageManager& mem, Poisonable<PageTracker>& allocated_pages,
                                                         const SplitChildCopy& copy) {
  return write_copy(mem, allocated_pages, copy);
}

Result<WritablePage, EngineError> write_child_copy(PageManager& mem, Poisonable<PageTracker>& allocated_pages,
                                                   const ChildCopy& copy) {
  return write_copy(mem, allocated_pages, copy);
}

}  // namespace vorn
