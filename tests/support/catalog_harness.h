#pragma once

// What tests of the table catalog share: a store over the fault-injecting backend with
// the page-level part of engine open done, and one write transaction's two catalogs
// over its latest roots, committed the simplest way (no page lists, freed pages released
// at once, no reader left to see them).

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "engine/tree_store/page_store/transaction_id.h"
#include "engine/tree_store/table_tree.h"
#include "tests/support/fake_backend.h"

namespace vorn::test_support {

// One write transaction's catalogs: the data side Tracking, the system side Inactive.
struct WriteSides {
  TransactionId id;
  std::shared_ptr<TxnGuard> guard;
  TableCatalog data;
  TableCatalog system;
};

class CatalogHarness {
 public:
  // A small `cache_budget` makes reads reach the backend, where faults can meet them.
  explicit CatalogHarness(uint32_t page_size = 4096, uint64_t cache_budget = uint64_t{1} << 30);

  FakeBackend& disk() { return *disk_; }
  const std::shared_ptr<PageManager>& mem() const { return mem_; }

  // Both catalogs over the latest roots, for the commit after the latest.
  WriteSides begin_write();
  // Flushes and finishes both catalogs, commits their roots synced, and frees the pages
  // they gave up. The sides are spent afterwards.
  Result<void, EngineError> commit(WriteSides& sides);
  // Drops the staged roots and rolls the transaction's pages back.
  void abort(WriteSides& sides);

  // A read-only catalog of the latest commit's data (or system) root.
  Result<ReadOnlyTableCatalog, EngineError> read_data();
  Result<ReadOnlyTableCatalog, EngineError> read_system();

 private:
  std::unique_ptr<FakeBackend> disk_;
  std::shared_ptr<PageManager> mem_;
  TransactionId last_commit_;
};

}  // namespace vorn::test_support
