/*
 * Opens a read transaction on the latest commit and serves table lookups from it. Registration
 * comes first and yields the transaction id and data root; the guard made from that id then goes
 * to the catalog and to each table view opened later.
 */
#include "engine/read_txn.h"

#include <utility>

#include "engine/base/internal_failure.h"
#include "engine/tree_store/btree/tree_instances.h"

namespace vorn {

Result<ReadTxn, EngineError> ReadTxn::begin(const std::shared_ptr<TransactionTracker>& tracker,
                                            std::shared_ptr<PageManager> mem) {
  // The registration and the data root come from one snapshot of the latest commit.
  const CommitSnapshot snapshot = VORN_TRY(tracker->add_reader(*mem));
  return open(std::move(mem), TxnGuard::reader(tracker, snapshot.transaction_id), snapshot.data_root);
}

Result<ReadTxn, EngineError> ReadTxn::open(std::shared_ptr<PageManager> mem, std::shared_ptr<TxnGuard> guard,
                                           std::optional<TreeRoot> data_root) {
  // A snapshot's pages are never in the write buffer.
  ReadOnlyTableCatalog catalog = VORN_TRY(TableCatalog::open_read_only(data_root, CacheHint::KnownClean, guard, mem));
  // The moves come last because opening the catalog above still needs both the guard and the page
  // manager.
  return ReadTxn(std::move(mem), std::move(catalog), std::move(guard));
}

Result<std::vector<std::string>, EngineError> ReadTxn::list_tables() const {
  return catalog_.list_tables(TableKind::Normal);
}

Result<TableView, TableError> ReadTxn::open_table(std::string_view name) const {
  VORN_CHECK(!name.empty(), "assertion failed: !name.is_empty()");
  const std::optional<TableRecord> record = VORN_TRY(catalog_.get_record(name, TableKind::Normal));
  if (!record.has_value()) return Err{TableError::missing(std::string(name))};
  // Has to pass before the view is opened, since COLLECTION_TREE is applied whatever types the
  // record names.
  VORN_TRY(record->check_byte_types(TableKind::Normal, name));
  return TableView::open(std::string(name), record->root, COLLECTION_TREE, CacheHint::KnownClean, guard_, mem_);
}

}  // namespace vorn
