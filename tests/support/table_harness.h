#pragma once

// What table-layer tests share until engine open exists: a store over the fault-injecting
// backend opened as engine open leaves it, a transaction tracker that starts after its
// last commit, and the two catalogs of a write transaction with the simplest commit of
// them (no page lists, freed pages released at once).

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/transaction_tracker.h"
#include "engine/write_txn.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "engine/tree_store/page_store/page_tracker.h"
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

// Creates multimap table `name` in the data side (no fixed widths) and stages its root:
// `keys` entries, every third holding its values inline (tag 1), the others a nested tree
// of `nested` values. Its checksums are finished when the catalog flushes.
void add_multimap(WriteSides& sides, std::string_view name, int keys, int nested);

class TableHarness {
 public:
  // A small `cache_budget` makes reads reach the backend, where faults can meet them.
  explicit TableHarness(uint32_t page_size = 4096, uint64_t cache_budget = uint64_t{1} << 30);

  FakeBackend& disk() { return *disk_; }
  const std::shared_ptr<PageManager>& mem() const { return mem_; }
  const std::shared_ptr<TransactionTracker>& tracker() const { return tracker_; }

  // Begins a writer in the tracker and builds both catalogs over the latest roots.
  WriteSides begin_write();
  // Flushes and finishes both catalogs, commits their roots synced, and frees the pages
  // they gave up (no reader is left to see them). The sides are spent afterwards.
  Result<void, EngineError> commit(WriteSides& sides);
  // Drops the staged roots and rolls the transaction's pages back.
  void abort(WriteSides& sides);

  // The same simplest commit of a write transaction's two catalogs, after which the
  // transaction is finished (dropping it rolls nothing back). The pages it gave up are
  // freed only when no reader of an earlier commit is live, and otherwise stay allocated:
  // readers on other threads may still be reading them.
  Result<void, EngineError> commit(WriteTxn& txn);

  // A read-only catalog of the latest commit's data (or system) root, registered as a
  // reader in the tracker.
  Result<ReadOnlyTableCatalog, EngineError> read_data();
  Result<ReadOnlyTableCatalog, EngineError> read_system();

 private:
  Result<ReadOnlyTableCatalog, EngineError> read(bool system);

  std::unique_ptr<FakeBackend> disk_;
  std::shared_ptr<PageManager> mem_;
  std::shared_ptr<TransactionTracker> tracker_;
};

}  // namespace vorn::test_support
