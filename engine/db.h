#pragma once

// The engine: an open database over one storage backend, from which every read and
// write transaction begins. This is the one header the module includes; it brings in
// everything a caller of the engine uses (the module also takes its byte, UTF-8,
// huge-page and poisonable-lock helpers and the table errors from here).
//
// What a caller must know:
//
// - Lifetimes. A ValueGuard (a key or value returned by get, insert or remove) shares
//   its page buffer and stays valid after its table, transaction or even the engine is
//   gone; a TreeRange holds its transaction's guard and the page manager, so it may
//   outlive its table handle, and its transaction stays registered (its pages kept
//   from reuse) until the range goes. After close, reads that miss the page cache
//   fail with "Database has been closed".
// - Remove-on-drop. A removal inside a write transaction may return a guard that
//   still holds the entry in its leaf and deletes it only when the guard goes. Release
//   every guard a table handed out before the next change to that table, before closing
//   the table and before commit.
// - One writer at a time. begin_write() blocks while another write transaction is
//   live; begin_read() never waits. A thread must not begin a second write transaction
//   while it holds one, and must not drop its last Engine reference while it holds one:
//   close waits for the live writer, which would be itself.
// - Close runs when the last Engine reference goes, on that thread, possibly inside a
//   destructor. It waits for any live writer of another thread, commits one last
//   two-phase transaction that saves the allocator state (so the next open needs no
//   repair), then closes the page manager and the backend. It reports through the
//   engine's CloseOutcome (close_outcome.h), which says when it has ended and whether
//   deferred commits were lost because the final commit was skipped or failed. When the
//   final commit fails on its own (no room for its pages, a file-size limit, no memory)
//   after every deferred commit was acknowledged, the latest deferred commit is made
//   durable without it (PageManager::make_deferred_durable), and nothing is lost. A write
//   transaction still open when its thread lets go of the engine makes close wait
//   forever; one dropped uncommitted before that is rolled back.
// - Close catches InternalFailure (the one place beside the module boundary that does),
//   and std::bad_alloc: when the thread is already unwinding from one, or one is thrown
//   by the final commit, the final commit is skipped or abandoned and the page manager is
//   still closed. The next open then repairs from the last durable commit; a final commit
//   that ran out of memory has the latest deferred commit made durable first, as above.
//   A caller that can still report a want of memory runs write_out_deferred() first: the
//   final commit then has only its own pages to write.
// - Errors that leave the engine unusable for writes: a failed read, write, sync or
//   resize of the storage fails the page cache for good, and a failed commit sets the
//   write latch (but for one that ran out of memory before the page manager's commit,
//   which is rolled back as an abort is, write_txn.h); after either, begin_write() fails
//   at once with "Previous I/O error occurred. Please close and re-open the database."
//   and close skips its final commit.
//   An InternalFailure may poison a lock, after which its users fail too. In each case
//   close the engine and open it again; open recovers the last durable commit.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/huge_pages.h"
#include "engine/base/internal_failure.h"
#include "engine/base/little_endian.h"
#include "engine/base/poisonable.h"
#include "engine/base/result.h"
#include "engine/base/utf8.h"
#include "engine/close_outcome.h"
#include "engine/error.h"
#include "engine/repair.h"
#include "engine/snapshot_cache.h"
#include "engine/transaction_tracker.h"
#include "engine/transactions.h"
#include "engine/tree_store/btree_base/value_guard.h"
#include "engine/tree_store/btree_iters/key_bound.h"
#include "engine/tree_store/btree_iters/tree_range.h"
#include "engine/tree_store/page_store/backend.h"
#include "engine/tree_store/page_store/file_backend.h"
#include "engine/tree_store/page_store/in_memory_backend.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "engine/tree_store/table_error.h"

namespace vorn {

struct EngineOptions {
  // The base page size; a power of two of at least 320 bytes.
  uint32_t page_size = 4096;
  // Bytes per region; unset gives the smaller of 4 GiB and page_size << 20.
  std::optional<uint64_t> region_size;
  // The page cache's budget (read cache and write buffer together).
  uint64_t cache_budget = 0x40000000;
  RepairCallback repair_callback;
  // For tests: repair even when the saved allocator state could be loaded, so that what
  // the load gives can be compared with what a repair rebuilds.
  bool force_repair = false;
};

// Whether the engine may begin a write transaction. Refused, without waiting for the
// writer slot, once the page cache has failed (Closed once it is closed, else
// EarlierIoFailure) and once the tracker's write latch is set by a failed commit
// (EarlierIoFailure: "Previous I/O error occurred. Please close and re-open the
// database."). Engine::begin_write asks first; Engine::close skips its final commit when
// this refuses.
Result<void, EngineError> check_writes_allowed(PageManager& mem, const TransactionTracker& tracker);

class Engine {
 public:
  // Opens the store in `backend` (creating a new database in an empty one, or in one an
  // unfinished first open left, when `allow_initialize` is set), loads the saved allocator state or repairs, marks the
  // file open for writing, and registers the persistent savepoints stored in it. Errors:
  // the page manager's open, OpenError::repair_cancelled() when the callback aborts, the
  // repair's Corrupt errors, any read or write failure. A failure after the engine came
  // to exist closes it before returning; one before that, in a store this open laid out,
  // leaves the store empty again.
  static Result<std::shared_ptr<Engine>, OpenError> open(std::unique_ptr<Backend> backend, bool allow_initialize,
                                                         EngineOptions options = {});

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Runs close: see the caveats above.
  ~Engine();

  // Waits while another write transaction is live. Refused at once, without waiting,
  // once the page cache has failed (Closed after close, else EarlierIoFailure) or the
  // write latch is set (EarlierIoFailure); refused the same when either happened while
  // it waited.
  Result<std::unique_ptr<WriteTxn>, BeginError> begin_write();
  // A snapshot of the latest commit. Never waits. Errors: PoisonedLock from the tracker,
  // the read of the catalog's root page.
  Result<ReadTxn, BeginError> begin_read();
  // The same snapshot, shared: the one the engine keeps while no writer has taken the
  // slot since it began, else a new one (snapshot_cache.h). Same errors.
  Result<std::shared_ptr<const ReadTxn>, BeginError> latest_read();
  // Collection table `name` of latest_read(), opened once per kept snapshot; null when the
  // snapshot has no such table. Errors: begin_read's, and ReadTxn::open_table's but Missing.
  Result<std::shared_ptr<const TableView>, TableError> latest_table(std::string_view name);

  // Writes out every page held for deferred commits, without a sync, as the single
  // writer: waits while another write transaction is live. Run before letting go of the
  // last reference, it leaves the final commit of close only its own pages to write, so
  // that a want of memory for the write-out is met while the engine is still open.
  // OutOfMemory changes nothing (the pages stay held; the cache is not failed) and the
  // call may be made again. Refused as begin_write() refuses; any other failure is the
  // write-out's, which fails the cache as any failed write does. Without a pending
  // deferred commit it does nothing.
  Result<void, EngineError> write_out_deferred();

  // Filled in when the engine's close ends; keep it to learn that after letting go.
  const std::shared_ptr<CloseOutcome>& close_outcome() const { return closing_; }
  const std::shared_ptr<PageManager>& page_manager() const { return mem_; }
  const std::shared_ptr<TransactionTracker>& tracker() const { return tracker_; }

 private:
  Engine(std::shared_ptr<PageManager> mem, std::shared_ptr<TransactionTracker> tracker)
      : mem_(std::move(mem)), tracker_(std::move(tracker)), snapshots_(mem_, tracker_) {}

  // open() between the page manager's open and the engine: the allocator state loaded
  // or repaired (and the repair committed), then the file marked open for writing.
  static Result<void, OpenError> prepare(const std::shared_ptr<PageManager>& mem, const EngineOptions& options);
  // Waits for the writer slot and holds it in a writer guard, with a new transaction id
  // when the holder `commits`, else with none used up; refused as begin_write() is, both
  // before the wait and once the slot is taken, and OutOfMemory when there is no memory
  // for the guard.
  Result<std::shared_ptr<TxnGuard>, EngineError> take_writer_guard(bool commits);
  // take_writer_guard(true), and a write transaction on that slot.
  Result<std::unique_ptr<WriteTxn>, EngineError> new_write_txn();
  // Registers the persistent savepoints stored in the file, in a write transaction
  // that is aborted afterwards.
  Result<void, OpenError> register_savepoints();
  // The engine's close, in its steps below: the kept snapshot forgotten, the commits
  // made durable, the loss decided, the page manager closed, and the outcome. Never
  // throws.
  void close() noexcept;
  void forget_kept_snapshot() noexcept;
  // The last two-phase commit with the allocator state, unless writes are refused or an
  // internal failure is unwinding; when it fails on its own, the fallback. Why the
  // latest commit is not durable, or empty.
  std::optional<std::string> make_commits_durable() noexcept;
  // The fallback: the latest deferred commit made durable as it stands, with `fallback`
  // (deferred_fallback()). True when it was.
  bool make_latest_deferred_durable(const FileHeader& fallback) noexcept;
  // What the outcome names as lost: `not_durable` when deferred commits die with it.
  std::optional<std::string> lost_deferred_commits(std::optional<std::string> not_durable) const noexcept;
  void close_page_manager() noexcept;
  // Why the latest commit could not be made durable at close: empty when the final
  // commit succeeded. `attempted` tells whether it began (nothing had failed before it
  // took the writer slot) and so failed on its own; a want of memory for its transaction
  // counts as such. Once it has the slot, `fallback` takes deferred_fallback().
  std::optional<std::string> run_final_commit(bool& attempted, std::optional<FileHeader>& fallback);
  // The header PageManager::make_deferred_durable() writes, while a deferred commit is
  // pending and the state mutex is sound; none otherwise.
  std::optional<FileHeader> deferred_fallback();

  std::shared_ptr<PageManager> mem_;
  std::shared_ptr<TransactionTracker> tracker_;
  SnapshotCache snapshots_;
  std::shared_ptr<CloseOutcome> closing_ = std::make_shared<CloseOutcome>();
};

}  // namespace vorn
