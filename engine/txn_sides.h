#pragma once

// The two sides of a write transaction, each with its catalog, its freed-page list and
// its PageTracker: the data side (user tables) under the transaction's `tables` mutex,
// the system side (system tables) under its `system_tables` mutex. The data side is
// shared with the transaction's open Tables, which close into it.

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/base/poisonable.h"
#include "engine/error.h"
#include "engine/tree_store/btree/writable_tree.h"
#include "engine/tree_store/page_store/page_tracker.h"
#include "engine/tree_store/table_tree.h"

namespace vorn {

// The data side, under the transaction's `tables` mutex.
struct TxnTables {
  TableCatalog catalog;
  // Each table with a live Table handle, with the place that opened it.
  std::unordered_map<std::string, SourceLocation> open_tables;
  // Shared with the catalog and every user table's tree.
  SharedFreedPages freed_pages;
  SharedPageTracker allocated_pages;
};

// The system side, under the transaction's `system_tables` mutex. Its tracker stays
// Inactive: pages of the system trees are never recorded.
struct TxnSystemTables {
  TableCatalog catalog;
  SharedFreedPages freed_pages;
  SharedPageTracker allocated_pages;
};

// What the transaction shares with its open tables, which close into it.
struct TxnDataSide {
  explicit TxnDataSide(TxnTables tables) : tables(LockRank::WriteTables, std::move(tables)) {}

  Poisonable<TxnTables> tables;

  // Records the error of a change that failed after it began rewriting pages: a Table
  // change, or a catalog change made through the transaction. The first one is kept;
  // commit rolls the transaction back and returns it.
  void note_failure(const EngineError& error);
  std::optional<EngineError> failure() const;

 private:
  mutable std::mutex failure_mutex_;
  std::optional<EngineError> failure_;
};

}  // namespace vorn
