/*
 * Opens a page store over a fake disk and runs write transactions on its two table catalogs
 * without the engine above them. The constructor learns the id of the last commit, begin_write
 * builds both catalogs over the current roots under the next id, and commit or abort ends them.
 * The id moves on only when a commit succeeds, so a transaction begun after an abort gets the same
 * id again.
 */
#include "tests/support/catalog_harness.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "engine/multimap_table.h"
#include "engine/transaction_tracker.h"
#include "engine/tree_store/page_store/page_tracker.h"
#include "tests/support/expect_ok.h"
#include "tests/support/page_store_harness.h"

namespace vorn::test_support {

CatalogHarness::CatalogHarness(uint32_t page_size, uint64_t cache_budget) : disk_(std::make_unique<FakeBackend>()) {
  StoreOptions options;
  options.page_size = page_size;
  options.cache_budget = cache_budget;
  mem_ = open_store(disk_->share(), options);
  // Here, as when finish_open fails, the constructor returns early, so a test should check mem()
  // before it begins a write.
  if (mem_ == nullptr) return;
  Result<TransactionId, EngineError> opened = finish_open(*mem_);
  if (opened.is_err()) {
    ADD_FAILURE() << "finish_open failed: " << opened.error().display();
    return;
  }
  last_commit_ = opened.value();
}

WriteSides CatalogHarness::begin_write() {
  const TransactionId id = last_commit_.next();
  std::shared_ptr<TxnGuard> guard = TxnGuard::detached();
  // The two sides share the guard, but each has its own list of freed pages and its own page
  // tracker.
  TableCatalog data = TableCatalog::create(mem_->data_root(), guard, mem_, make_shared_freed_pages(),
                                           make_shared_page_tracker(PageTracker::tracking()), table_tree_ops());
  TableCatalog system = TableCatalog::create(mem_->system_root(), guard, mem_, make_shared_freed_pages(),
                                             make_shared_page_tracker(PageTracker::inactive()), table_tree_ops());
  return WriteSides{id, std::move(guard), std::move(data), std::move(system)};
}

Result<void, EngineError> CatalogHarness::commit(WriteSides& sides) {
  // Both trees must be flushed and their checksums settled before the store can take their roots.
  // A step that fails returns at once, leaving last_commit_ as it was and the sides unfinished.
  FinishedCatalog data = VORN_TRY(sides.data.flush_and_finalize());
  VORN_TRY(sides.system.flush_pending());
  const std::optional<TreeRoot> system_root = VORN_TRY(sides.system.tree().resolve_pending_checksums());
  VORN_TRY(mem_->commit(data.root, system_root, sides.id, false, TrimMode::Off));
  last_commit_ = sides.id;
  std::vector<PageNumber> freed = std::move(data.freed_pages);
  {
    auto system_freed = expect_ok(sides.system.freed_pages()->lock());
    freed.insert(freed.end(), system_freed->begin(), system_freed->end());
    system_freed->clear();
  }
  PageTracker quiet;
  // Pages are freed only after the commit, because until then the previous roots may still reach
  // them.
  for (const PageNumber& page : freed) mem_->free(page, quiet);
  sides.system.finish();
  sides.data.finish();
  return ok();
}

void CatalogHarness::abort(WriteSides& sides) {
  // The staged roots go first, so that none is left naming a page the next line rolls back.
  sides.data.clear_pending();
  mem_->discard_uncommitted_pages();
  sides.data.finish();
  sides.system.finish();
}

// Reads the root as it is at the call. A later commit frees replaced pages at once, so use the
// catalog before then.
Result<ReadOnlyTableCatalog, EngineError> CatalogHarness::read_data() {
  return TableCatalog::open_read_only(mem_->data_root(), CacheHint::KnownClean, TxnGuard::detached(), mem_);
}

Result<ReadOnlyTableCatalog, EngineError> CatalogHarness::read_system() {
  return TableCatalog::open_read_only(mem_->system_root(), CacheHint::KnownClean, TxnGuard::detached(), mem_);
}

}  // namespace vorn::test_support
