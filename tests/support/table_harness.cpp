/*
 * Drives the page manager and two table catalogs by hand, so table tests can write, commit, abort
 * and read without the engine's own open. `begin_write` hands out a `WriteSides` whose two
 * catalogs share one writer guard; tests change tables through it and then pass it to `commit` or
 * `abort`. Both `commit` overloads follow the same order: finalize the data side, flush the system
 * side, commit both roots, and after that free the replaced pages. `read` registers a reader and
 * opens a catalog on the snapshot it was given. The constructor must have succeeded first, since
 * these methods use `mem_` and `tracker_` unchecked.
 */
#include "tests/support/table_harness.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "engine/multimap_table.h"
#include "engine/tree_store/btree_base/key_orders.h"
#include "engine/tree_store/btree_base/subtree_value.h"
#include "engine/tree_store/typed_tree_changes.h"
#include "tests/support/page_store_harness.h"

namespace vorn::test_support {

namespace {

std::vector<uint8_t> text_bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A failed assertion leaves this helper alone, not its caller, so `add_multimap` goes on with its
// next entry after the failure is recorded.
void insert_unwrapped(WritableTree& tree, std::span<const uint8_t> key, std::span<const uint8_t> value) {
  Result<std::optional<ValueGuard>, EngineError> old = tree.insert(key, value);
  ASSERT_TRUE(old.is_ok()) << old.error().display();
  if (old.value().has_value()) old.value()->release();
}

}  // namespace

// With `keys` 4, entries 0 and 3 are inline and entries 1 and 2 get nested trees. `nested` must be
// at least 1 once `keys` exceeds 1, because the nested root is dereferenced without a check.
void add_multimap(WriteSides& sides, std::string_view name, int keys, int nested) {
  TableRecord record = TableRecord::new_collection();
  record.kind = TableKind::Multimap;
  {
    Result<std::optional<ValueGuard>, EngineError> old = insert_table_record(sides.data.tree(), name, record);
    ASSERT_TRUE(old.is_ok()) << old.error().display();
  }
  const TreeShape outer_shape{compare_bytes, std::nullopt, std::nullopt};
  // Nested trees store the multimap's values as their keys, so the value width is fixed at 0 and
  // the inserts below pass an empty value.
  const TreeShape nested_shape{compare_bytes, std::nullopt, 0};
  WritableTree outer(outer_shape, std::nullopt, sides.data.mem(), sides.guard, sides.data.freed_pages(),
                     sides.data.allocated_pages());
  for (int k = 0; k < keys; ++k) {
    // Counting from 1000 keeps the digits at four for `k` up to 8999, so byte order matches the
    // order of insertion.
    const std::vector<uint8_t> key = text_bytes("key" + std::to_string(1000 + k));
    if (k % 3 == 0) {
      const std::vector<uint8_t> inline_values{MULTIMAP_INLINE_TAG, 'v', 'a', 'l'};
      insert_unwrapped(outer, key, inline_values);
      continue;
    }
    WritableTree values(nested_shape, std::nullopt, sides.data.mem(), sides.guard, sides.data.freed_pages(),
                        sides.data.allocated_pages());
    for (int v = 0; v < nested; ++v) {
      insert_unwrapped(values, text_bytes("value" + std::to_string(k) + "-" + std::string(60, 'x') +
                                          std::to_string(10000 + v)),
                       {});
    }
    const auto reference = encode_subtree_value(*values.tree_root());
    insert_unwrapped(outer, key, reference);
  }
  // The length counts outer entries, not the values below them: `keys` 4 and `nested` 5 stage 4.
  // With no keys there is no root and the length is 0.
  sides.data.stage_root(name, outer.tree_root(), outer.tree_root().has_value() ? outer.tree_root()->length : 0);
}

// Both failure paths return with `tracker_` still null, and a failed `open_store` leaves `mem_`
// null as well.
TableHarness::TableHarness(uint32_t page_size, uint64_t cache_budget) : disk_(std::make_unique<FakeBackend>()) {
  StoreOptions options;
  options.page_size = page_size;
  options.cache_budget = cache_budget;
  mem_ = open_store(disk_->share(), options);
  if (mem_ == nullptr) return;
  Result<TransactionId, EngineError> opened = finish_open(*mem_);
  if (opened.is_err()) {
    ADD_FAILURE() << "finish_open failed: " << opened.error().display();
    return;
  }
  tracker_ = std::make_shared<TransactionTracker>(opened.value().next());
}

WriteSides TableHarness::begin_write() {
  const TransactionId id = tracker_->begin_writer();
  std::shared_ptr<TxnGuard> guard = TxnGuard::writer(tracker_, id);
  TableCatalog data = TableCatalog::create(mem_->data_root(), guard, mem_, make_shared_freed_pages(),
                                           make_shared_page_tracker(PageTracker::tracking()), table_tree_ops());
  TableCatalog system = TableCatalog::create(mem_->system_root(), guard, mem_, make_shared_freed_pages(),
                                             make_shared_page_tracker(PageTracker::inactive()), table_tree_ops());
  return WriteSides{id, std::move(guard), std::move(data), std::move(system)};
}

// An error returns at once, before pages are freed or the catalogs finished. The frees wait for
// the commit because until then the previous commit still refers to those pages.
Result<void, EngineError> TableHarness::commit(WriteSides& sides) {
  FinishedCatalog data = VORN_TRY(sides.data.flush_and_finalize());
  VORN_TRY(sides.system.flush_pending());
  const std::optional<TreeRoot> system_root = VORN_TRY(sides.system.tree().resolve_pending_checksums());
  VORN_TRY(mem_->commit(data.root, system_root, sides.id, false, TrimMode::Off));
  std::vector<PageNumber> freed = std::move(data.freed_pages);
  {
    // The system side's list is drained here, whereas the data side's came out of
    // `flush_and_finalize`. The block ends the lock before `finish` runs.
    auto system_freed = sides.system.freed_pages()->lock().take_value();
    freed.insert(freed.end(), system_freed->begin(), system_freed->end());
    system_freed->clear();
  }
  // `free` needs a tracker; this throwaway one keeps the frees out of the transaction's own.
  PageTracker quiet;
  for (const PageNumber& page : freed) mem_->free(page, quiet);
  sides.system.finish();
  sides.data.finish();
  return ok();
}

Result<void, EngineError> TableHarness::commit(WriteTxn& txn) {
  {
    auto tables = txn.lock_tables();
    auto system = txn.lock_system_tables();
    FinishedCatalog data = VORN_TRY(tables->catalog.flush_and_finalize());
    VORN_TRY(system->catalog.flush_pending());
    const std::optional<TreeRoot> system_root = VORN_TRY(system->catalog.tree().resolve_pending_checksums());
    VORN_TRY(mem_->commit(data.root, system_root, txn.transaction_id(), false, TrimMode::Off));
    std::vector<PageNumber> freed = std::move(data.freed_pages);
    {
      auto system_freed = system->freed_pages->lock().take_value();
      freed.insert(freed.end(), system_freed->begin(), system_freed->end());
      system_freed->clear();
    }
    // A reader that registers from here on reads this commit, which reaches none of them.
    const std::optional<TransactionId> oldest = tracker_->oldest_reader();
    // For transaction 7, a reader at 7 or no reader lets the pages go, while an oldest reader at 6
    // may still reach them and keeps them allocated.
    if (!oldest.has_value() || *oldest >= txn.transaction_id()) {
      PageTracker quiet;
      for (const PageNumber& page : freed) mem_->free(page, quiet);
    }
    system->catalog.finish();
    tables->catalog.finish();
  }
  // Reached after the block above has released both table locks, and skipped when a step fails, so
  // a failed commit leaves the transaction unfinished.
  txn.mark_finished();
  return ok();
}

// The staged roots are dropped first, as they may point at pages the discard takes away.
void TableHarness::abort(WriteSides& sides) {
  sides.data.clear_pending();
  mem_->discard_uncommitted_pages();
  sides.data.finish();
  sides.system.finish();
}

Result<ReadOnlyTableCatalog, EngineError> TableHarness::read_data() { return read(false); }
Result<ReadOnlyTableCatalog, EngineError> TableHarness::read_system() { return read(true); }

// Root and transaction id come from one snapshot, so the guard stands for the same commit the
// catalog reads. That root is committed, which is what `KnownClean` requires.
Result<ReadOnlyTableCatalog, EngineError> TableHarness::read(bool system) {
  const CommitSnapshot snapshot = VORN_TRY(tracker_->add_reader(*mem_));
  std::shared_ptr<TxnGuard> guard = TxnGuard::reader(tracker_, snapshot.transaction_id);
  return TableCatalog::open_read_only(system ? snapshot.system_root : snapshot.data_root, CacheHint::KnownClean,
                                      std::move(guard), mem_);
}

}  // namespace vorn::test_support
