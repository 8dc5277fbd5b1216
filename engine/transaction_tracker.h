#pragma once

// The registry of transactions: one writer at a time, the ids handed out, the live
// readers of every commit, the deferred commits not yet made durable, and the persistent
// savepoints found at open. Commit asks it which freed pages no reader can still see.
//
// One mutex guards all of it; begin_writer waits on a condition variable while another
// writer is live. Lock order: engine/base/lock_rank.h (add_reader reads the latest commit
// under the page manager's state mutex).
//
// A poisoned tracker mutex is reported by add_reader as EngineError::PoisonedLock; every
// other operation treats it, and every broken invariant, as an internal failure.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "engine/base/poisonable.h"
#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/page_store/latest_commit.h"
#include "engine/tree_store/page_store/savepoint.h"
#include "engine/tree_store/page_store/transaction_id.h"

namespace vorn {

// What a commit knows of the system tables as the last successful commit left them, so
// that it may skip a table it would find unchanged. Each fact is true only when known to
// hold; false means "look".
struct LastCommitFacts {
  // "data_pages_allocated" exists and holds no entry.
  bool allocated_list_empty = false;
  // The system catalog holds no "allocator_state" table.
  bool allocator_state_absent = false;
  // "system_pages_unreachable" exists and holds no entry.
  bool system_unreachable_empty = false;
};

class TransactionTracker {
 public:
  // `counter` is the last id counted as handed out: the first writer gets the one after.
  explicit TransactionTracker(TransactionId counter);
  TransactionTracker(const TransactionTracker&) = delete;
  TransactionTracker& operator=(const TransactionTracker&) = delete;

  // Waits while another writer is live, then hands out the next id and records it as the
  // writer. Ids are never reused, also not those of aborted writers. A thread holding the
  // writer slot must not call this again: it would wait for itself.
  TransactionId begin_writer();
  // Waits for the writer slot as begin_writer() does and records the latest id handed out
  // as the writer's, using up none: for work on the slot that commits nothing, so that
  // the ids of later commits, which the file stores, are those they would have had.
  TransactionId hold_writer_slot();
  // Frees the writer slot, which must hold `id`, and wakes one waiting begin_writer.
  void end_writer(TransactionId id);
  // Counts every taking and every freeing of the writer slot: odd while a writer holds
  // it, even while none does. The latest commit only ever changes inside one holding, so
  // a reader that reads the same even value before and after it reads the latest commit
  // knows that commit stays the latest until the value moves on. Read without the mutex.
  uint64_t writer_epoch() const noexcept;

  // Registers one reader at the latest commit of `source` and returns that commit: the
  // caller reads exactly these roots. The source's error comes back unchanged and
  // registers nothing, and so does a poisoned tracker (EngineError::PoisonedLock) and a
  // want of memory for the registration (OutOfMemory).
  Result<CommitSnapshot, EngineError> add_reader(const LatestCommitSource& source);
  // Drops one registration of `id`, which must have one.
  void drop_reader(TransactionId id);

  // A deferred commit holds its durable ancestor as a reader until a synced commit
  // settles it, and stays unprocessed until a later deferred commit processes it.
  // OutOfMemory, noting nothing, without memory for the records.
  Result<void, EngineError> note_deferred_commit(TransactionId id, TransactionId durable_ancestor);
  // Undoes note_deferred_commit(id) for a commit rolled back after it; allocates nothing.
  void forget_deferred_commit(TransactionId id);
  // Releases the ancestor registrations of every deferred commit; processing is untouched.
  void settle_deferred_commits();
  bool is_unprocessed(TransactionId id) const;
  // An id that is not unprocessed is no error.
  void mark_processed(TransactionId id);
  // mark_processed() for a commit that may still be rolled back: the mark moves into
  // `marked`, from where unmark_processed() puts every one back. Neither allocates.
  void mark_processed(TransactionId id, std::set<TransactionId>& marked);
  void unmark_processed(std::set<TransactionId>& marked);
  std::optional<TransactionId> oldest_unprocessed() const;

  // The smallest id with a live registration: a reader, a savepoint or a deferred
  // commit's ancestor. Writers are never readers.
  std::optional<TransactionId> oldest_reader() const;
  // The smallest id with a live registration that is itself a deferred commit not yet
  // made durable.
  std::optional<TransactionId> oldest_deferred_reader() const;
  // The live registrations of `id`: readers, savepoints and deferred commits' ancestors.
  uint64_t reader_count(TransactionId id) const;

  // Registers a persistent savepoint, which holds its transaction as a reader for as
  // long as the tracker lives.
  void add_savepoint(SavepointId savepoint, TransactionId transaction_id);
  // Restores the next savepoint id at open; no savepoint may be registered yet.
  void set_next_savepoint(SavepointId next);
  SavepointId next_savepoint() const;
  bool has_savepoints() const;
  // The savepoint with the smallest id, with its transaction.
  std::optional<std::pair<SavepointId, TransactionId>> oldest_savepoint() const;

  // The engine's write latch. A commit that failed may already have given back pages that
  // the last commit still lists as unreachable, and a write transaction that went while
  // an internal failure unwound may have left a change half done; committing anything
  // after that could hand those pages out twice. So once set, the engine begins no more
  // write transactions ("Previous I/O error occurred. Please close and re-open the
  // database.") and skips its final commit at close; only a reopen clears it. It is
  // apart from the page manager's needs_recovery, which a failure that left the page
  // cache sound (say, corruption met in a system tree) never sets. Read without a lock,
  // like the page cache's failure flag, so a begin that is refused waits for no writer.
  void refuse_writes() noexcept;
  bool writes_refused() const noexcept;

  // What the last successful commit left in the system tables (LastCommitFacts); nothing
  // is known after open, so the first commit looks at every table. Read by the writer at
  // the start of its commit and renewed once at the end of a successful one; a failed
  // commit latches writes off before anything could rely on facts it left stale.
  LastCommitFacts last_commit_facts() const;
  void renew_last_commit_facts(const LastCommitFacts& facts);

 private:
  friend class TxnGuard;

  // begin_writer() with a new id, hold_writer_slot() without.
  TransactionId take_writer_slot(bool new_id);

  struct State {
    std::optional<TransactionId> writer;
    TransactionId transaction_counter;
    // Every entry has a count of at least 1.
    std::map<TransactionId, uint64_t> readers;
    std::unordered_map<TransactionId, TransactionId> deferred_commits;
    std::set<TransactionId> unprocessed_deferred_commits;
    SavepointId next_savepoint;
    std::map<SavepointId, TransactionId> valid_savepoints;
    LastCommitFacts last_commit;
  };
  class StateLock;

  StateLock lock_state() const;
  // The release of a guard dropped without TxnGuard::release(): never throws. A broken
  // invariant poisons the mutex instead, so the next user of the tracker reports it.
  void release_quietly(TransactionId id, bool is_write) noexcept;

  // Moves once when the writer is recorded and once when it is cleared, under the mutex.
  // The taking comes before every commit of that writer, so a thread that has seen one
  // of them (through the page manager's lock) reads an odd value or a later one; the
  // freeing is stored with release, so a thread that loads it sees all of them.
  void advance_writer_epoch() noexcept;

  mutable Poisonable<State> state_;
  mutable std::condition_variable writer_released_;
  std::atomic<bool> writes_refused_{false};
  std::atomic<uint64_t> writer_epoch_{0};
};

// The registration of one transaction in the tracker, shared by every handle of the
// transaction (the transaction, its catalogs, trees, tables and scans). The registration
// ends when the last reference goes: a writer's frees the writer slot, a reader's drops
// its reader count. A detached guard, for trees read before any transaction exists,
// has no id and no tracker and releases nothing.
class TxnGuard {
 public:
  static std::shared_ptr<TxnGuard> writer(std::shared_ptr<TransactionTracker> tracker, TransactionId id);
  // Takes the writer slot (TransactionTracker::begin_writer(), which waits) into a new
  // writer guard. A want of memory for the guard (std::bad_alloc) frees the slot again
  // rather than leave it held by nothing; it comes only once the slot was taken, so a
  // caller that meets it knows that every earlier writer has ended.
  static std::shared_ptr<TxnGuard> take_writer_slot(std::shared_ptr<TransactionTracker> tracker);
  // The same with TransactionTracker::hold_writer_slot(): for work that commits nothing.
  static std::shared_ptr<TxnGuard> hold_writer_slot(std::shared_ptr<TransactionTracker> tracker);
  static std::shared_ptr<TxnGuard> reader(std::shared_ptr<TransactionTracker> tracker, TransactionId id);
  static std::shared_ptr<TxnGuard> detached();

  TxnGuard(const TxnGuard&) = delete;
  TxnGuard& operator=(const TxnGuard&) = delete;
  // Ends the registration unless release() did. Also while unwinding: a writer slot left
  // held would make every later begin_writer wait forever. A broken tracker invariant
  // poisons the tracker instead of throwing.
  ~TxnGuard();

  // Ends the registration now, for a holder that knows it holds the only reference.
  // Fails with InternalFailure on a broken tracker invariant or a poisoned tracker.
  // Afterwards the guard holds no tracker, and neither it nor the destructor releases
  // anything again.
  void release();

  const std::optional<TransactionId>& transaction_id() const { return transaction_id_; }
  bool is_write() const { return is_write_; }

 private:
  TxnGuard(std::shared_ptr<TransactionTracker> tracker, std::optional<TransactionId> id, bool is_write)
      : tracker_(std::move(tracker)), transaction_id_(id), is_write_(is_write) {}
  // A writer guard for the slot `tracker` has just given this thread as `id`.
  static std::shared_ptr<TxnGuard> writer_on_slot(const std::shared_ptr<TransactionTracker>& tracker,
                                                  TransactionId id);

  std::shared_ptr<TransactionTracker> tracker_;
  std::optional<TransactionId> transaction_id_;
  bool is_write_;
};

}  // namespace vorn
