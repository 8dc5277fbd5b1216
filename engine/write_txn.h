#pragma once

// The engine's one live write transaction. It starts from the roots of the latest commit
// and holds a writable catalog for each side of the database: the data side (user tables)
// and the system side (system tables), each with its own freed-page list and PageTracker
// shared with every tree of that side. It ends by commit, by abort(), or by being
// dropped, which rolls it back.
//
// Any thread may use the transaction; its two mutexes, `tables` and `system_tables`,
// serialise the callers that share it (lock order: engine/base/lock_rank.h). A poisoned
// one is an internal failure everywhere except in the destructors, which then skip their
// work.
//
// A change that failed part-way (a tree change or a table removal that had begun
// rewriting pages) marks the transaction failed(): its commit rolls it back instead of
// writing half a change. Errors that changed nothing (already open, wrong kind, type
// mismatch, too large) leave it unmarked.
//
// write_txn.cpp holds beginning, tables, savepoint reads and abort; the commit members
// (commit, run_commit, release_deferred_pages) are in commit.cpp, at the head of which
// the commit sequence is listed step by step.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/poisonable.h"
#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/system_tables.h"
#include "engine/table_handle.h"
#include "engine/transaction_tracker.h"
#include "engine/tree_store/btree/writable_tree.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "engine/tree_store/page_store/page_tracker.h"
#include "engine/tree_store/page_store/savepoint.h"
#include "engine/tree_store/page_store/transaction_id.h"
#include "engine/tree_store/table_error.h"
#include "engine/tree_store/table_tree.h"
#include "engine/txn_sides.h"

namespace vorn {

// The commit level: a synced commit is durable when it returns; a deferred one is
// visible at once and becomes durable with the next synced commit. Stored as a byte,
// and commit takes the synced path only for exactly 1.
enum class Durability : uint8_t { Deferred = 0, Synced = 1 };

// The place of the call whose default argument this is. g++ 12 cannot tell the column,
// so it is 0 on every compiler.
inline SourceLocation caller_location(const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE()) {
  return SourceLocation{file, line, 0};
}

class CommitSequence;

class WriteTxn {
 public:
  // Over a writer's guard, which must carry a transaction id (InternalFailure
  // otherwise; Engine::begin_write takes it with TxnGuard::take_writer_slot). Reads the
  // latest commit's roots; fails only with std::bad_alloc. The writer slot is held until
  // the last handle sharing the guard goes.
  WriteTxn(std::shared_ptr<TxnGuard> guard, std::shared_ptr<TransactionTracker> tracker,
           std::shared_ptr<PageManager> mem);
  WriteTxn(const WriteTxn&) = delete;
  WriteTxn& operator=(const WriteTxn&) = delete;
  // Rolls an unfinished transaction back: every staged root is forgotten and every page
  // it allocated is free again. When the page manager needs recovery only the staged
  // roots are forgotten (the store is to be reopened; nothing can be rolled back). When a
  // lock it needs is poisoned it does nothing. While an internal failure unwinds it rolls
  // nothing back and sets the tracker's write latch, unless commit or abort already
  // released the parts. The parts are released in every case.
  ~WriteTxn();

  TransactionId transaction_id() const { return transaction_id_; }

  // --- User tables.

  // Opens collection table `name` (non-empty: "assertion failed: !name.is_empty()"),
  // creating its record in the catalog tree when it does not exist. Refuses a name that
  // is open in this transaction (AlreadyOpen, with the location of that open) and a
  // stored record that is not a normal byte-string table. A root staged by an earlier
  // handle in this transaction wins over the stored one. Stops page recording when no
  // savepoint is registered.
  Result<Table, TableError> open_table(std::string_view name, SourceLocation location = caller_location());
  // open_table() of a table that exists: none, with nothing changed or recorded, when
  // the catalog (with this transaction's changes) holds no table `name`. The same
  // refusals otherwise. A delete uses it, so that a missing collection is reported
  // without a snapshot of its own and is never created.
  Result<std::optional<Table>, TableError> open_existing_table(std::string_view name,
                                                               SourceLocation location = caller_location());
  // Deletes collection table `name` and frees its tree: at once the pages this
  // transaction allocated, the committed ones when no reader can see them any more.
  // False when it does not exist; AlreadyOpen while a handle on it is open, changing
  // nothing. Stops page recording when no savepoint is registered, also when it fails.
  Result<bool, TableError> delete_table(std::string_view name);

  // --- Savepoint reads of engine open, each under the system-table mutex for its whole
  // run (creating its table when absent).

  Result<std::optional<SavepointId>, EngineError> stored_next_savepoint();
  Result<std::vector<SavepointId>, EngineError> list_savepoints();
  Result<PersistentSavepoint, EngineError> load_savepoint(SavepointId id);

  // --- Ending.

  // Rolls the transaction back and releases its parts (the writer slot goes with the
  // last handle). When the page manager needs recovery only the staged roots are
  // forgotten. The transaction is finished afterwards; a second abort is an internal
  // failure, and so is every further use.
  void abort();

  // Makes the transaction's changes the latest commit, synced or deferred by its
  // durability, and releases its parts (commit.cpp lists the steps). The transaction is
  // finished before the sequence runs, so a failed commit is not rolled back when the
  // transaction goes: steps already done stay done. A transaction marked failed is
  // rolled back instead, as abort() does, and its recorded error returned. After any
  // failure, and when an internal failure unwinds out of it, the tracker's write latch is
  // set (transaction_tracker.h): the engine takes no more writes until it is reopened.
  // Only a want of memory (OutOfMemory) that the rollback undoes whole leaves the latch
  // as it was: in a change the transaction was marked failed for, or in a commit before
  // the page manager's commit made it (CommitSequence::undoable(), commit.cpp).
  Result<void, CommitFailure> commit();
  // The commit sequence alone, for Engine::close's final transaction, which is marked
  // finished first and released by its owner. Sets the write latch after any failure.
  Result<void, EngineError> run_commit();
  // The deferred commit's release from page list `table`: frees the pages that
  // unprocessed deferred commits before `bound` listed there and that never became
  // durable, rewrites each chunk with the pages left (removing an emptied one) and
  // returns the ids it processed, one per chunk it met in the scan. Takes the
  // system-table mutex for the whole call.
  Result<std::vector<TransactionId>, EngineError> release_deferred_pages(TransactionId bound,
                                                                         const SystemTableDefinition& table);

  // A part-way failure happened; commit rolls such a transaction back.
  bool failed() { return failure().has_value(); }
  // The error of the first part-way failure, if any.
  std::optional<EngineError> failure();
  // For a caller whose own change of the transaction's trees failed part-way.
  void mark_failed(const EngineError& error);

  // --- Commit settings.

  Durability durability() const { return durability_; }
  // Never refused.
  void set_durability(Durability level) { durability_ = level; }
  // How a synced commit gives back free pages at the end of the file: Partial by
  // default, Full for the last commit at close.
  TrimMode trim_mode() const { return trim_mode_; }
  void set_trim_mode(TrimMode mode) { trim_mode_ = mode; }
  // The last commit at close rebuilds "allocator_state", which makes it two-phase.
  bool save_allocator_state() const { return save_allocator_state_; }
  void set_save_allocator_state(bool save) { save_allocator_state_ = save; }
  bool two_phase_commit() const { return two_phase_commit_; }
  // Set by commit and abort before they run, so that a failed one is not followed by a
  // rollback when the transaction goes. Engine::close sets it itself before it runs the
  // commit sequence of its final transaction.
  bool finished() const { return finished_; }
  void mark_finished() { finished_ = true; }

  // --- For commit and the system tables.

  // The two sides; InternalFailure when poisoned or finished. Take `tables` first when
  // both are needed.
  Poisonable<TxnTables>::Guard lock_tables();
  Poisonable<TxnSystemTables>::Guard lock_system_tables();
  const std::shared_ptr<PageManager>& mem() const { return mem_; }
  const std::shared_ptr<TransactionTracker>& tracker() const { return tracker_; }
  const std::shared_ptr<TxnGuard>& guard() const { return guard_; }

 private:
  friend class CommitSequence;

  // Stops recording the data side's allocations unless a savepoint needs them; the
  // caller holds `tables`.
  void mark_modified(TxnTables& tables);
  // open_table() and open_existing_table(): with `create` false a missing table gives
  // none. A want of memory is OutOfMemory and marks the transaction failed.
  Result<std::optional<Table>, TableError> open_collection(std::string_view name, bool create,
                                                           SourceLocation location);
  // open_collection() with `tables` held.
  Result<std::optional<Table>, TableError> open_collection_locked(TxnTables& tables, std::string_view name,
                                                                  bool create, SourceLocation location);
  // Forgets the staged roots (closing the data side's tracker), then, unless the page
  // manager needs recovery, gives back every page allocated since the last commit.
  void run_abort();
  // Records a failure of a system-catalog change that began changing the catalog tree.
  template <class T>
  Result<T, EngineError> note_system_failure(const TableCatalog& system_catalog, Result<T, EngineError> result);
  // The destructor's abort: the same, skipping what a poisoned lock makes unsafe.
  void abort_quietly(bool rollback) noexcept;
  // Releases the parts; the writer slot goes with the last handle sharing the guard.
  void release_parts();
  // The commit sequence, with the write latch set after a failure; with
  // `undo_out_of_memory`, a want of memory that a rollback still undoes rolls the
  // transaction back instead and sets `undone`.
  Result<void, EngineError> run_sequence(bool undo_out_of_memory, bool& undone);
  void check_live() const;

  std::shared_ptr<TxnDataSide> data_side_;
  std::unique_ptr<Poisonable<TxnSystemTables>> system_tables_;
  TransactionId transaction_id_;
  std::shared_ptr<TransactionTracker> tracker_;
  std::shared_ptr<PageManager> mem_;
  std::shared_ptr<TxnGuard> guard_;
  TrimMode trim_mode_ = TrimMode::Partial;
  bool finished_ = false;
  Durability durability_ = Durability::Synced;
  bool two_phase_commit_ = false;
  bool save_allocator_state_ = false;
};

}  // namespace vorn
