#include "engine/tree_store/btree_iters/draining_range.h"

#include <exception>
#include <utility>

#include "engine/base/internal_failure.h"
#include "engine/tree_store/btree_base/leaf_page_builder.h"
#include "engine/tree_store/btree_mutator/btree_mutator.h"

namespace vorn {

DrainingRange::DrainingRange(TreeRange range, WritableTree& tree)
    : range_(std::move(range)),
      tree_(&tree),
      freed_pages_(tree.freed_pages_),
      allocated_pages_(tree.allocated_pages_),
      mem_(tree.mem_) {
  // A drain frees the pages it copies; a later drain could hand the same numbers out
  // again, so the append path may not outlive this one.
  tree.append_path_.reset();
}

DrainingRange::DrainingRange(DrainingRange&& other) noexcept
    : range_(std::move(other.range_)),
      local_freed_(std::move(other.local_freed_)),
      tree_(other.tree_),
      freed_pages_(std::move(other.freed_pages_)),
      allocated_pages_(std::move(other.allocated_pages_)),
      mem_(std::move(other.mem_)),
      released_(other.released_) {
  other.released_ = true;
}

Result<DrainingRange, EngineError> DrainingRange::create(WritableTree& tree, const TransactionIdWithPagination& end) {
  TreeRange range = VORN_TRY(tree.range(end));
  return DrainingRange(std::move(range), tree);
}

DrainingRange::~DrainingRange() {
  if (released_ || std::uncaught_exceptions() > 0) return;
  released_ = true;
  range_.reset();
  Result<Poisonable<std::vector<PageNumber>>::Guard, Poisoned> freed = freed_pages_->lock();
  if (freed.is_err()) return;
  Result<Poisonable<PageTracker>::Guard, Poisoned> tracker = allocated_pages_->lock();
  if (tracker.is_err()) return;
  try {
    settle(*freed.value(), *tracker.value());
  } catch (...) {
    // A destructor cannot report it (a failed check, or memory for the freed list running
    // out): the poisoned locks make the next user do so.
    tracker.value().poison();
    freed.value().poison();
  }
}

Result<void, EngineError> DrainingRange::release() {
  if (released_) return ok();
  released_ = true;
  range_.reset();
  Poisonable<std::vector<PageNumber>>::Guard freed = lock_or_fail(*freed_pages_);
  // Room first: a std::bad_alloc with the list's lock held would poison it.
  VORN_TRY(reserve_list(*freed, freed->size() + local_freed_.size()));
  Poisonable<PageTracker>::Guard tracker = lock_or_fail(*allocated_pages_);
  settle(*freed, *tracker);
  return ok();
}

void DrainingRange::settle(std::vector<PageNumber>& freed_pages, PageTracker& tracker) {
  for (const PageNumber& page : local_freed_) {
    if (!mem_->free_if_own(page, tracker)) freed_pages.push_back(page);
  }
  local_freed_.clear();
}

Result<std::optional<RangeEntry>, EngineError> DrainingRange::next() {
  VORN_CHECK(range_.has_value(), NONE_UNWRAP_TEXT);
  std::optional<RangeEntry> entry = VORN_TRY(range_->next());
  if (!entry.has_value()) return entry;
  const std::span<const uint8_t> key = entry->key_bytes();
  // Only page-list keys are drained; from_bytes refuses any other length.
  (void)TransactionIdWithPagination::from_bytes(key);
  TreeMutation mutation(tree_->tree_root_, mem_, local_freed_, allocated_pages_, false, tree_->shape_);
  std::optional<ValueGuard> removed = VORN_TRY(mutation.delete_key(key));
  VORN_CHECK(removed.has_value(), "assertion failed: x.is_some()");
  removed->release();
  return entry;
}

Result<std::optional<EntryGuards>, EngineError> DrainingRange::next_pair() {
  std::optional<RangeEntry> entry = VORN_TRY(next());
  if (!entry.has_value()) return std::optional<EntryGuards>();
  return std::optional<EntryGuards>(EntryGuards{entry->key_guard(), entry->value_guard()});
}

}  // namespace vorn
