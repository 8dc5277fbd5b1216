#include "engine/write_txn.h"

#include <exception>
#include <new>
#include <utility>

#include "engine/base/internal_failure.h"
#include "engine/base/required.h"
#include "engine/multimap_table.h"
#include "engine/tree_store/btree/tree_instances.h"
#include "engine/tree_store/typed_tree_changes.h"

namespace vorn {

namespace {

constexpr const char* FINISHED = "assertion failed: !self.finished";
constexpr const char* EMPTY_NAME = "assertion failed: !name.is_empty()";
// Only a storage error can interrupt a removal part-way, and it passes through unchanged.
constexpr std::string_view PARTWAY_TABLE_ERROR = "Unexpected TableError";

TransactionId writer_id(const std::shared_ptr<TxnGuard>& guard) {
  VORN_CHECK(guard != nullptr, NONE_UNWRAP_TEXT);
  return required(guard->transaction_id());
}

}  // namespace

WriteTxn::WriteTxn(std::shared_ptr<TxnGuard> guard, std::shared_ptr<TransactionTracker> tracker,
                   std::shared_ptr<PageManager> mem)
    : transaction_id_(writer_id(guard)), tracker_(std::move(tracker)), mem_(std::move(mem)), guard_(std::move(guard)) {
  // The data side records what it allocates until the first table change shows that no
  // savepoint needs it; the system side never does.
  SharedFreedPages data_freed = make_shared_freed_pages();
  SharedPageTracker data_tracker = make_shared_page_tracker(PageTracker::tracking());
  data_side_ = std::make_shared<TxnDataSide>(
      TxnTables{TableCatalog::create(mem_->data_root(), guard_, mem_, data_freed, data_tracker, table_tree_ops()),
                {},
                data_freed,
                data_tracker});

  SharedFreedPages system_freed = make_shared_freed_pages();
  SharedPageTracker system_tracker = make_shared_page_tracker(PageTracker::inactive());
  system_tables_ = std::make_unique<Poisonable<TxnSystemTables>>(LockRank::WriteSystemTables, TxnSystemTables{
      TableCatalog::create(mem_->system_root(), guard_, mem_, system_freed, system_tracker, table_tree_ops()),
      system_freed, system_tracker});
}

WriteTxn::~WriteTxn() {
  // Dropping the members releases the parts; the writer slot goes with the last handle.
  // A transaction still held while an internal failure unwinds may be half changed or
  // half committed, and the caller that catches the failure may go on to close the
  // engine: the latch keeps that close from committing it.
  if (std::uncaught_exceptions() > 0) {
    if (tracker_ != nullptr) tracker_->refuse_writes();
    return;
  }
  if (finished_) return;
  abort_quietly(!mem_->needs_recovery());
}

void WriteTxn::check_live() const { VORN_CHECK(!finished_, FINISHED); }

Poisonable<TxnTables>::Guard WriteTxn::lock_tables() {
  check_live();
  return lock_or_fail(data_side_->tables);
}

Poisonable<TxnSystemTables>::Guard WriteTxn::lock_system_tables() {
  check_live();
  return lock_or_fail(*system_tables_);
}

void WriteTxn::mark_modified(TxnTables& tables) {
  // With a savepoint registered, commit must list every page this transaction
  // allocates; without one nothing will ever read that list.
  if (tracker_->has_savepoints()) return;
  lock_or_fail(*tables.allocated_pages)->deactivate();
}

Result<Table, TableError> WriteTxn::open_table(std::string_view name, SourceLocation location) {
  return required(VORN_TRY(open_collection(name, true, location)));
}

Result<std::optional<Table>, TableError> WriteTxn::open_existing_table(std::string_view name,
                                                                       SourceLocation location) {
  return open_collection(name, false, location);
}

Result<std::optional<Table>, TableError> WriteTxn::open_collection(std::string_view name, bool create,
                                                                   SourceLocation location) {
  VORN_CHECK(!name.empty(), EMPTY_NAME);
  auto tables = lock_tables();
  // Caught with the lock held, so that it is not left poisoned; the records of open and
  // read tables may be left part changed, so the transaction is marked failed.
  try {
    return open_collection_locked(*tables, name, create, location);
  } catch (const std::bad_alloc&) {
    const EngineError failure = EngineError::out_of_memory(std::nullopt);
    data_side_->note_failure(failure);
    return Err{TableError(failure)};
  }
}

Result<std::optional<Table>, TableError> WriteTxn::open_collection_locked(TxnTables& tables, std::string_view name,
                                                                          bool create, SourceLocation location) {
  if (const auto open = tables.open_tables.find(std::string(name)); open != tables.open_tables.end())
    return Err{TableError::already_open(std::string(name), open->second)};

  std::optional<TreeRoot> root;
  const std::optional<TableRecord> found = VORN_TRY(tables.catalog.get_table(name, TableKind::Normal));
  if (found.has_value()) {
    VORN_TRY(found->check_byte_types(TableKind::Normal, name));
    root = found->root;
  } else if (!create) {
    return std::optional<Table>();
  } else {
    // The record goes into the catalog tree at once, so a later open in this
    // transaction finds it; an abort forgets it with the rest.
    Result<std::optional<ValueGuard>, EngineError> inserted =
        insert_table_record(tables.catalog.tree(), name, TableRecord::new_collection());
    if (inserted.is_err()) {
      mark_failed(inserted.error());
      return Err{TableError(inserted.take_error())};
    }
    if (inserted.value().has_value()) inserted.value()->release();
  }

  tables.open_tables.emplace(std::string(name), location);
  mark_modified(tables);
  WritableTree tree(COLLECTION_TREE, root, mem_, guard_, tables.freed_pages, tables.allocated_pages);
  return std::optional<Table>(Table(std::string(name), std::move(tree), data_side_));
}

Result<bool, TableError> WriteTxn::delete_table(std::string_view name) {
  auto tables = lock_tables();
  mark_modified(*tables);
  try {
    if (const auto open = tables->open_tables.find(std::string(name)); open != tables->open_tables.end())
      return Err{TableError::already_open(std::string(name), open->second)};
    // The catalog marks itself changed part-way when the removal fails after freeing.
    Result<bool, TableError> removed = tables->catalog.remove_table(name, TableKind::Normal);
    if (removed.is_err() && tables->catalog.changed_partway())
      data_side_->note_failure(removed.error().into_engine_error(PARTWAY_TABLE_ERROR));
    return removed;
  } catch (const std::bad_alloc&) {
    // As in open_collection(); a removal may have begun.
    const EngineError failure = EngineError::out_of_memory(std::nullopt);
    data_side_->note_failure(failure);
    return Err{TableError(failure)};
  }
}

Result<std::optional<SavepointId>, EngineError> WriteTxn::stored_next_savepoint() {
  auto system = lock_system_tables();
  return note_system_failure(system->catalog, vorn::stored_next_savepoint(system->catalog));
}

Result<std::vector<SavepointId>, EngineError> WriteTxn::list_savepoints() {
  auto system = lock_system_tables();
  return note_system_failure(system->catalog, vorn::list_savepoints(system->catalog));
}

Result<PersistentSavepoint, EngineError> WriteTxn::load_savepoint(SavepointId id) {
  auto system = lock_system_tables();
  return note_system_failure(system->catalog, vorn::load_savepoint(system->catalog, id, tracker_));
}

template <class T>
Result<T, EngineError> WriteTxn::note_system_failure(const TableCatalog& system_catalog,
                                                     Result<T, EngineError> result) {
  // Creating a missing system table may fail after it began changing the catalog tree.
  if (result.is_err() && system_catalog.changed_partway()) data_side_->note_failure(result.error());
  return result;
}

std::optional<EngineError> WriteTxn::failure() {
  check_live();
  return data_side_->failure();
}

void WriteTxn::mark_failed(const EngineError& error) {
  check_live();
  data_side_->note_failure(error);
}

void WriteTxn::run_abort() {
  {
    auto tables = lock_or_fail(data_side_->tables);
    tables->catalog.clear_pending();
  }
  // Once recovery is needed the store is to be reopened, and the page manager refuses
  // to roll back a failed store: forgetting the staged roots is all there is to do.
  if (!mem_->needs_recovery()) mem_->discard_uncommitted_pages();
}

void WriteTxn::abort() {
  check_live();
  finished_ = true;
  run_abort();
  // What the catalogs' destructors would check, here where a failure may be reported.
  lock_or_fail(data_side_->tables)->catalog.finish();
  lock_or_fail(*system_tables_)->catalog.finish();
  release_parts();
}

void WriteTxn::abort_quietly(bool rollback) noexcept {
  // A destructor must not throw. A poisoned table lock means an earlier failure has left
  // the staged roots untrustworthy: skip. A failure below (a poisoned page tracker or
  // page-manager lock) has poisoned the lock it met, which reports it to the next user;
  // it must not leave this destructor.
  try {
    {
      auto locked = data_side_->tables.lock();
      if (locked.is_err()) return;
      locked.value()->catalog.clear_pending();
    }
    if (rollback) mem_->discard_uncommitted_pages();
  } catch (const InternalFailure&) {
    return;
  }
}

void WriteTxn::release_parts() {
  // The guard last: the writer slot goes once nothing of this transaction is left
  // (unless a table handle still holds the data side).
  data_side_.reset();
  system_tables_.reset();
  mem_.reset();
  tracker_.reset();
  guard_.reset();
}

}  // namespace vorn
