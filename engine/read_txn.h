#pragma once

// A read snapshot of one commit: its read-only data catalog, from which tables are opened
// for reading. Later commits never change what it reads, and the pages it can reach are
// not reused while it is registered. It takes no lock of its own and runs beside the
// writer and any number of other readers.
//
// The reader is registered in the tracker at exactly the commit whose data root it reads:
// begin() takes both from one snapshot of the page manager, so a commit in between can
// never leave the registration and the roots naming different commits.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/table_handle.h"
#include "engine/transaction_tracker.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "engine/tree_store/page_store/tree_root.h"
#include "engine/tree_store/table_error.h"
#include "engine/tree_store/table_tree.h"

namespace vorn {

class ReadTxn {
 public:
  // Engine::begin_read: registers a reader at the latest commit (a pending deferred one
  // included) and opens that commit's data catalog. Never waits for a writer. Errors:
  // PoisonedLock from the tracker, the read of the catalog's root page; the reader is
  // deregistered on either.
  static Result<ReadTxn, EngineError> begin(const std::shared_ptr<TransactionTracker>& tracker,
                                            std::shared_ptr<PageManager> mem);
  // Over a reader's guard and the data root of the commit it is registered at; reads the
  // root page once. On an error the guard reference is given back with it.
  static Result<ReadTxn, EngineError> open(std::shared_ptr<PageManager> mem, std::shared_ptr<TxnGuard> guard,
                                           std::optional<TreeRoot> data_root);

  // The names of the snapshot's normal tables, in catalog order.
  Result<std::vector<std::string>, EngineError> list_tables() const;
  // Opens collection table `name` (non-empty: "assertion failed: !name.is_empty()").
  // Missing when the snapshot has no such table; the record checks' errors otherwise.
  Result<TableView, TableError> open_table(std::string_view name) const;

  const std::shared_ptr<TxnGuard>& guard() const { return guard_; }
  const std::shared_ptr<PageManager>& mem() const { return mem_; }

 private:
  ReadTxn(std::shared_ptr<PageManager> mem, ReadOnlyTableCatalog catalog, std::shared_ptr<TxnGuard> guard)
      : mem_(std::move(mem)), catalog_(std::move(catalog)), guard_(std::move(guard)) {}

  std::shared_ptr<PageManager> mem_;
  ReadOnlyTableCatalog catalog_;
  std::shared_ptr<TxnGuard> guard_;
};

}  // namespace vorn
