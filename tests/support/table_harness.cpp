#include "tests/support/table_harness.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "engine/multimap_table.h"
#include "tests/support/page_store_harness.h"

namespace vorn::test_support {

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

Result<void, EngineError> TableHarness::commit(WriteSides& sides) {
  FinishedCatalog data = VORN_TRY(sides.data.flush_and_finalize());
  VORN_TRY(sides.system.flush_pending());
  const std::optional<TreeRoot> system_root = VORN_TRY(sides.system.tree().resolve_pending_checksums());
  VORN_TRY(mem_->commit(data.root, system_root, sides.id, false, TrimMode::Off));
  std::vector<PageNumber> freed = std::move(data.freed_pages);
  {
    auto system_freed = sides.system.freed_pages()->lock().take_value();
    freed.insert(freed.end(), system_freed->begin(), system_freed->end());
    system_freed->clear();
  }
  PageTracker quiet;
  for (const PageNumber& page : freed) mem_->free(page, quiet);
  sides.system.finish();
  sides.data.finish();
  return ok();
}

void TableHarness::abort(WriteSides& sides) {
  sides.data.clear_pending();
  mem_->discard_uncommitted_pages();
  sides.data.finish();
  sides.system.finish();
}

Result<ReadOnlyTableCatalog, EngineError> TableHarness::read_data() { return read(false); }
Result<ReadOnlyTableCatalog, EngineError> TableHarness::read_system() { return read(true); }

Result<ReadOnlyTableCatalog, EngineError> TableHarness::read(bool system) {
  const CommitSnapshot snapshot = VORN_TRY(tracker_->add_reader(*mem_));
  std::shared_ptr<TxnGuard> guard = TxnGuard::reader(tracker_, snapshot.transaction_id);
  return TableCatalog::open_read_only(system ? snapshot.system_root : snapshot.data_root, CacheHint::KnownClean,
                                      std::move(guard), mem_);
}

}  // namespace vorn::test_support
