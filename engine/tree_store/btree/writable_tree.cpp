#include "engine/tree_store/btree/writable_tree.h"

#include <new>
#include <utility>

#include "engine/base/internal_failure.h"
#include "engine/tree_store/btree/checksum_resolution.h"
#include "engine/tree_store/btree_iters/key_bound.h"
#include "engine/tree_store/btree_mutator/btree_mutator.h"
#include "engine/tree_store/page_store/cache_hint.h"

namespace vorn {

WritableTree::WritableTree(const TreeShape& shape, std::optional<TreeRoot> tree_root, std::shared_ptr<PageManager> mem,
                           std::shared_ptr<TxnGuard> transaction_guard, SharedFreedPages freed_pages,
                           SharedPageTracker allocated_pages)
    : shape_(shape),
      tree_root_(tree_root),
      mem_(std::move(mem)),
      transaction_guard_(std::move(transaction_guard)),
      freed_pages_(std::move(freed_pages)),
      allocated_pages_(std::move(allocated_pages)) {}

template <class Change>
auto WritableTree::with_freed_pages_locked(Change&& change) {
  auto freed = lock_or_fail(*freed_pages_);
  try {
    // The mutation's handles go before the list is unlocked.
    TreeMutation mutation(tree_root_, mem_, *freed, allocated_pages_, true, shape_);
    return change(mutation);
  } catch (const std::bad_alloc&) {
    // Page buffers fail as values; what throws is the mutation's own memory, copies of
    // keys (a split's separator) made outside the page store's locks. Running short of
    // it stops the change part-way, as a failed page read would, and the transaction
    // rolls back. Caught with the list still locked, so that it is not left poisoned.
    return decltype(change(std::declval<TreeMutation&>()))(Err{EngineError::out_of_memory(std::nullopt)});
  }
}

Result<std::optional<ValueGuard>, EngineError> WritableTree::insert(std::span<const uint8_t> key,
                                                                    std::span<const uint8_t> value) {
  return with_freed_pages_locked([&](TreeMutation& mutation) -> Result<std::optional<ValueGuard>, EngineError> {
    mutation.keep_append_path(append_path_);
    InsertResult inserted = VORN_TRY(mutation.insert(key, value));
    inserted.inserted.release();
    return std::move(inserted.old_value);
  });
}

Result<std::optional<ValueGuard>, EngineError> WritableTree::remove(std::span<const uint8_t> key) {
  append_path_.reset();
  return with_freed_pages_locked(
      [&](TreeMutation& mutation) -> Result<std::optional<ValueGuard>, EngineError> {
        return mutation.delete_key(key);
      });
}

Result<WritableValueGuard, EngineError> WritableTree::reserve_value(std::span<const uint8_t> key, uint64_t length) {
  append_path_.reset();
  return with_freed_pages_locked([&](TreeMutation& mutation) -> Result<WritableValueGuard, EngineError> {
    VORN_CHECK(length >= 8, "assertion failed: data.len() >= 8");
    const std::vector<uint8_t> zeros(length, 0);
    InsertResult inserted = VORN_TRY(mutation.insert(key, zeros));
    if (inserted.old_value.has_value()) inserted.old_value->release();
    return std::move(inserted.inserted);
  });
}

Result<void, EngineError> WritableTree::overwrite_in_place(std::span<const uint8_t> key,
                                                           std::span<const uint8_t> value) {
  append_path_.reset();
  // A tracker and a list of the call's own: an overwrite that tried to allocate would
  // meet the closed tracker, one that gave up a page would leave it in the list.
  SharedPageTracker closed_tracker = make_shared_page_tracker(PageTracker::closed());
  std::vector<PageNumber> fake_freed_pages;
  TreeMutation mutation(tree_root_, mem_, fake_freed_pages, closed_tracker, true, shape_);
  VORN_TRY(mutation.overwrite_in_place(key, value));
  VORN_CHECK(fake_freed_pages.empty(), "assertion failed: fake_freed_pages.is_empty()");
  return ok();
}

Result<std::optional<TreeRoot>, EngineError> WritableTree::resolve_pending_checksums() {
  append_path_.reset();
  if (!tree_root_.has_value()) return std::optional<TreeRoot>();
  // A root of an earlier commit already carries its final checksum.
  if (mem_->uncommitted(tree_root_->root))
    tree_root_->checksum = VORN_TRY(resolve_page_checksums(*mem_, shape_, tree_root_->root));
  return tree_root_;
}

Result<TreeView, EngineError> WritableTree::view() const {
  // This transaction's pages may sit in the write buffer.
  return TreeView::open(tree_root_, CacheHint::MayBeDirty, transaction_guard_, mem_, shape_);
}

Result<std::optional<ValueGuard>, EngineError> WritableTree::get(std::span<const uint8_t> key) const {
  // No view: a lookup holds no page and no handle beyond its own call.
  return TreeView::lookup(*mem_, tree_root_, CacheHint::MayBeDirty, shape_, key);
}

Result<std::optional<EntryGuards>, EngineError> WritableTree::last() const {
  const TreeView current = VORN_TRY(view());
  return current.last();
}

Result<TreeRange, EngineError> WritableTree::range(const TransactionIdWithPagination& start,
                                                   const TransactionIdWithPagination& end) const {
  const auto start_key = start.to_bytes();
  const auto end_key = end.to_bytes();
  const TreeView current = VORN_TRY(view());
  return current.range(KeyBound::included(start_key), KeyBound::excluded(end_key));
}

Result<TreeRange, EngineError> WritableTree::range(const TransactionIdWithPagination& end) const {
  const auto end_key = end.to_bytes();
  const TreeView current = VORN_TRY(view());
  return current.range(KeyBound::unbounded(), KeyBound::excluded(end_key));
}

}  // namespace vorn
