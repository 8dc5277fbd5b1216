#include "engine/db.h"

#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "engine/allocator_state.h"

namespace vorn {

Result<void, EngineError> check_writes_allowed(PageManager& mem, const TransactionTracker& tracker) {
  const CachedFile& storage = mem.storage();
  if (storage.io_failed()) return Err{storage.closed() ? EngineError::closed() : EngineError::earlier_io_failure()};
  if (tracker.writes_refused()) return Err{EngineError::earlier_io_failure()};
  return ok();
}

Result<std::shared_ptr<Engine>, OpenError> Engine::open(std::unique_ptr<Backend> backend, bool allow_initialize,
                                                        EngineOptions options) {
  // Until the engine exists a failure drops the page manager without its close: the file
  // keeps what the steps so far wrote, recovery_required included.
  std::shared_ptr<PageManager> mem = VORN_TRY(PageManager::open(
      std::move(backend), allow_initialize, options.page_size, options.region_size, options.cache_budget));
  if (Result<void, OpenError> prepared = prepare(mem, options); prepared.is_err()) {
    // A new store that failed here (its first commit finding the disk full) goes back to
    // empty, as it was found: the next open lays it out anew.
    if (mem->created()) static_cast<void>(mem->abandon_new_store());
    return Err{prepared.take_error()};
  }
  const TransactionId latest = VORN_TRY(mem->latest_transaction_id());
  auto tracker = std::make_shared<TransactionTracker>(latest.next());
  std::shared_ptr<Engine> engine(new Engine(std::move(mem), std::move(tracker)));
  // From here a failure releases the engine, which closes it.
  VORN_TRY(engine->register_savepoints());
  return engine;
}

Result<void, OpenError> Engine::prepare(const std::shared_ptr<PageManager>& mem, const EngineOptions& options) {
  bool loaded = false;
  if (!options.force_repair) {
    std::optional<TreeView> saved = VORN_TRY(load_allocator_state_table(mem));
    if (saved.has_value()) loaded = VORN_TRY(load_allocator_state(*mem, *saved)).installed();
  }
  if (!loaded) {
    RepairProgress start{0.0, false};
    if (options.repair_callback) options.repair_callback(start);
    if (start.abort) return Err{OpenError::repair_cancelled()};
    const RepairedRoots roots = VORN_TRY(full_repair(mem, options.repair_callback));
    const TransactionId latest = VORN_TRY(mem->latest_transaction_id());
    // The repaired allocators are made durable with the roots unchanged; a crash from
    // here on repairs again from the same commit.
    VORN_TRY(mem->commit(roots.data_root, roots.system_root, latest.next(), true, TrimMode::Off));
  }
  VORN_TRY(mem->mark_open_for_writing());
  return ok();
}

Result<void, OpenError> Engine::register_savepoints() {
  Result<std::unique_ptr<WriteTxn>, BeginError> begun = begin_write();
  if (begun.is_err()) return Err{begun.error().into_open_error()};
  std::unique_ptr<WriteTxn> txn = begun.take_value();
  if (std::optional<SavepointId> next = VORN_TRY(txn->stored_next_savepoint())) tracker_->set_next_savepoint(*next);
  const std::vector<SavepointId> ids = VORN_TRY(txn->list_savepoints());
  for (const SavepointId& id : ids) {
    const PersistentSavepoint savepoint = VORN_TRY(txn->load_savepoint(id));
    tracker_->add_savepoint(savepoint.id, savepoint.transaction_id);
  }
  txn->abort();
  return ok();
}

Engine::~Engine() { close(); }

Result<std::shared_ptr<TxnGuard>, EngineError> Engine::take_writer_guard(bool commits) {
  VORN_TRY(check_writes_allowed(*mem_, *tracker_));
  std::shared_ptr<TxnGuard> guard;
  try {
    guard = commits ? TxnGuard::take_writer_slot(tracker_) : TxnGuard::hold_writer_slot(tracker_);
  } catch (const std::bad_alloc&) {
    // The slot was taken and is free again.
    return Err{EngineError::out_of_memory(std::nullopt)};
  }
  // Asked again once the slot is ours: a commit that failed while this writer waited has
  // left its pages half given back, and a transaction begun over it would free them
  // again. The guard lets the slot go on the way out.
  VORN_TRY(check_writes_allowed(*mem_, *tracker_));
  return guard;
}

Result<std::unique_ptr<WriteTxn>, EngineError> Engine::new_write_txn() {
  const std::shared_ptr<TxnGuard> guard = VORN_TRY(take_writer_guard(true));
  // Without memory for the transaction nothing of it is left but this guard, which lets
  // the slot go.
  return out_of_memory_as_error([&]() -> Result<std::unique_ptr<WriteTxn>, EngineError> {
    return std::make_unique<WriteTxn>(guard, tracker_, mem_);
  });
}

Result<std::unique_ptr<WriteTxn>, BeginError> Engine::begin_write() {
  std::unique_ptr<WriteTxn> txn = VORN_TRY(new_write_txn());
  // No snapshot is kept while this writer holds the slot, and the one kept now is of the
  // commit it may supersede: left kept, it would hold the pages that commit gives up
  // until some later read replaced it.
  snapshots_.forget();
  return txn;
}

Result<ReadTxn, BeginError> Engine::begin_read() { return VORN_TRY(ReadTxn::begin(tracker_, mem_)); }

Result<std::shared_ptr<const ReadTxn>, BeginError> Engine::latest_read() { return VORN_TRY(snapshots_.latest()); }

Result<std::shared_ptr<const TableView>, TableError> Engine::latest_table(std::string_view name) {
  return snapshots_.latest_table(name);
}

Result<void, EngineError> Engine::write_out_deferred() {
  // A session whose commits were all synced holds nothing to write. The slot is held
  // without a transaction id of its own, which it would not commit: the final commit
  // then stores the id it would have had without this step.
  if (!mem_->has_pending_deferred_commit()) return ok();
  std::shared_ptr<TxnGuard> slot = VORN_TRY(take_writer_guard(false));
  Result<void, EngineError> written = mem_->storage().write_out_buffer();
  slot->release();
  return written;
}

std::optional<std::string> Engine::run_final_commit(bool& attempted, std::optional<FileHeader>& fallback) {
  attempted = false;
  Result<std::unique_ptr<WriteTxn>, EngineError> begun = new_write_txn();
  if (begun.is_err() && begun.error().out_of_memory()) {
    // No memory for the transaction, once the slot was ours: the final commit failed on
    // its own. No writer is left to change what the fallback makes durable.
    attempted = true;
    fallback = deferred_fallback();
    return begun.error().display();
  }
  if (begun.is_err()) {
    // The refusal only says that something failed before; what failed is the storage's
    // first failure, when it was one.
    if (std::optional<std::string> first = mem_->storage().first_failure()) return first;
    return begun.error().display();
  }
  std::unique_ptr<WriteTxn> txn = begun.take_value();
  attempted = true;
  fallback = deferred_fallback();
  txn->set_trim_mode(TrimMode::Full);
  txn->set_save_allocator_state(true);
  txn->mark_finished();
  // A failed final commit leaves the last durable commit as it was; the next open
  // recovers from it.
  if (Result<void, EngineError> committed = txn->run_commit(); committed.is_err()) return committed.error().display();
  return std::nullopt;
}

std::optional<FileHeader> Engine::deferred_fallback() {
  if (!mem_->has_pending_deferred_commit()) return std::nullopt;
  return mem_->deferred_durable_header();
}

void Engine::close() noexcept {
  forget_kept_snapshot();
  std::optional<std::string> lost = lost_deferred_commits(make_commits_durable());
  close_page_manager();
  closing_->end(std::move(lost), mem_->commit_in_doubt());
}

void Engine::forget_kept_snapshot() noexcept {
  try {
    // The kept snapshot is the engine's own reader: it goes before the final commit,
    // which then sees only the readers that callers still hold.
    snapshots_.forget();
  } catch (const InternalFailure&) {
    // Only a broken lock order gets here; the snapshot goes with the engine.
  }
}

std::optional<std::string> Engine::make_commits_durable() noexcept {
  // Unwinding from an internal failure, the final commit would build on whatever the
  // failure left half done.
  if (std::uncaught_exceptions() != 0) return "the final commit was skipped while an internal failure unwound";
  // Set once the final commit began with the writer slot its own and nothing failed
  // before: every deferred commit so far was acknowledged whole.
  bool attempted = false;
  // What the fallback writes, taken once the final commit has the writer slot and before
  // it runs: the fallback then takes no lock that the commit's failure could have
  // poisoned.
  std::optional<FileHeader> fallback;
  std::optional<std::string> not_durable;
  try {
    not_durable = run_final_commit(attempted, fallback);
  } catch (const InternalFailure& failure) {
    // Abandoned part-way: the commit's latch is set, and the page manager is closed all
    // the same, so that the backend and its file lock are let go.
    return failure.what();
  } catch (const std::bad_alloc&) {
    // A want of memory that escaped the commit is a failure on its own account too, and
    // the fallback needs no lock it may have poisoned. Its text fits in the string
    // itself: there is no memory for a longer one.
    not_durable = EngineError::out_of_memory(std::nullopt).display();
  }
  if (not_durable && attempted && fallback && make_latest_deferred_durable(*fallback)) not_durable.reset();
  return not_durable;
}

bool Engine::make_latest_deferred_durable(const FileHeader& fallback) noexcept {
  // The final commit failed on its own account (a full disk or a file-size limit for its
  // new pages, no memory): the deferred commits' pages are in memory with their room
  // reserved, so the latest of them is made durable as it stands, and the next open
  // repairs in place of loading the allocator state. After a failed sync it is refused:
  // the pages written before that sync may not be on the device.
  if (!mem_->has_pending_deferred_commit()) return false;
  try {
    return mem_->make_deferred_durable(fallback).is_ok();
  } catch (const InternalFailure&) {
    // The loss is reported by the caller.
  } catch (const std::bad_alloc&) {
    // The same.
  }
  return false;
}

std::optional<std::string> Engine::lost_deferred_commits(std::optional<std::string> not_durable) const noexcept {
  // Asked after the final commit: one that became durable and failed only to cut the
  // file has made every deferred commit durable. A session whose commits were all synced
  // has nothing to lose, whatever failed: the answer takes no lock that a failure could
  // have poisoned.
  if (not_durable && mem_->has_pending_deferred_commit()) return not_durable;
  return std::nullopt;
}

void Engine::close_page_manager() noexcept {
  try {
    (void)mem_->close();
  } catch (const InternalFailure&) {
    // Nothing is left to report it to: the next open recovers.
  } catch (const std::bad_alloc&) {
    // The same.
  }
}

}  // namespace vorn
