/*
 * Keeps the shared account of which commits are still in use and who may write. One mutex guards
 * the writer slot, the reader counts per commit, the deferred commits and the savepoints; a writer
 * waits on a condition variable until the slot is free. Readers, savepoints and deferred commits
 * all register by raising the count of a commit, so the lowest id in that map is the oldest commit
 * still needed. A TxnGuard ties one registration, or the slot, to a lifetime and gives it back
 * once, through release() or its destructor. A failed check under the mutex poisons the state,
 * after which waiting writers are woken to fail.
 */
#include "engine/transaction_tracker.h"

#include <exception>
#include <new>

#include "engine/base/allocation_faults.h"
#include "engine/base/internal_failure.h"

namespace vorn {

namespace {

constexpr const char* WRITER_MISMATCH = "assertion failed: state.writer == Some(id)";
constexpr const char* READER_MISSING = "assertion failed: state.readers.contains_key(&id)";

// A failure under the tracker mutex poisons it. Writers waiting for the slot would then
// wait for a release that may never come, so every one of them is woken to see the
// poison and fail instead.
class WakeWritersOnUnwind {
 public:
  // The number of exceptions in flight is remembered, so that an object made while another
  // exception already unwinds does not take that one for its own failure.
  explicit WakeWritersOnUnwind(std::condition_variable& writer_released)
      : writer_released_(writer_released), exceptions_at_start_(std::uncaught_exceptions()) {}
  WakeWritersOnUnwind(const WakeWritersOnUnwind&) = delete;
  WakeWritersOnUnwind& operator=(const WakeWritersOnUnwind&) = delete;
  ~WakeWritersOnUnwind() {
    // All waiters are woken, not one, because none of them can obtain the slot and each has to see
    // the poison for itself.
    if (std::uncaught_exceptions() > exceptions_at_start_) writer_released_.notify_all();
  }

 private:
  std::condition_variable& writer_released_;
  int exceptions_at_start_;
};

// Drops one registration of `id`; false when it has none.
bool drop_count(std::map<TransactionId, uint64_t>& readers, TransactionId id) {
  const auto entry = readers.find(id);
  if (entry == readers.end()) return false;
  // An entry is erased at zero, so a commit without registrations cannot show up as the oldest
  // reader. With a count of 2, the first drop leaves 1 and the second removes the entry.
  if (--entry->second == 0) readers.erase(entry);
  return true;
}

}  // namespace

// The tracker mutex held for one operation. The waker is declared first so that it runs
// last, after the guard has recorded any poison and unlocked.
class TransactionTracker::StateLock {
 public:
  StateLock(std::condition_variable& writer_released, Poisonable<State>& state)
      : wake_(writer_released), guard_(lock_or_fail(state)) {}

  State* operator->() const { return &*guard_; }
  Poisonable<State>::Guard& guard() { return guard_; }

 private:
  WakeWritersOnUnwind wake_;
  Poisonable<State>::Guard guard_;
};

TransactionTracker::StateLock TransactionTracker::lock_state() const {
  return StateLock(writer_released_, state_);
}

TransactionTracker::TransactionTracker(TransactionId counter) : state_(LockRank::TransactionTracker, State{.transaction_counter = counter}) {}

TransactionId TransactionTracker::begin_writer() { return take_writer_slot(true); }

TransactionId TransactionTracker::hold_writer_slot() { return take_writer_slot(false); }

// Blocks until no writer holds the slot. With `new_id` the counter advances and the writer gets a
// fresh id; without it the slot is held under the current counter value, and no id is used up.
TransactionId TransactionTracker::take_writer_slot(bool new_id) {
  StateLock state = lock_state();
  // The wait gives up the mutex while it sleeps, which lets end_writer in. The condition is tested
  // again after each wake, since another thread may have taken the slot first.
  writer_released_.wait(state.guard().native(),
                        [&] { return !state->writer.has_value() || state_.is_poisoned(); });
  // Poisoned while this thread waited: the slot can no longer be trusted.
  if (state_.is_poisoned()) internal_failure(UNWRAP_TEXT);
  if (new_id) state->transaction_counter = state->transaction_counter.next();
  state->writer = state->transaction_counter;
  // Taking the slot and freeing it each move the epoch by one, so it is odd while a writer holds
  // the slot and even while it is free: 4 becomes 5 here and 6 at the release.
  advance_writer_epoch();
  return state->transaction_counter;
}

// The id must be that of the current holder. A mismatch fails under the mutex and leaves the slot
// as it was.
void TransactionTracker::end_writer(TransactionId id) {
  StateLock state = lock_state();
  VORN_CHECK(state->writer == id, WRITER_MISMATCH);
  state->writer.reset();
  advance_writer_epoch();
  // One waiter is enough, as only one can take the slot; its own release wakes the next.
  writer_released_.notify_one();
}

// Read without the mutex. The acquire load pairs with the release store below, so a caller that
// sees a new epoch also sees what was written before it was published.
uint64_t TransactionTracker::writer_epoch() const noexcept { return writer_epoch_.load(std::memory_order_acquire); }

void TransactionTracker::advance_writer_epoch() noexcept {
  // Only the mutex holder writes it, so a plain increment cannot lose a step.
  writer_epoch_.store(writer_epoch_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// A poisoned lock is returned as an error here, where StateLock would throw. The waker is
// therefore declared by hand, ahead of the lock, to keep the same order of destruction.
Result<CommitSnapshot, EngineError> TransactionTracker::add_reader(const LatestCommitSource& source) {
  WakeWritersOnUnwind wake(writer_released_);
  auto locked = state_.lock();
  if (locked.is_err()) return Err{EngineError(locked.take_error())};
  auto state = locked.take_value();
  // Read under the tracker mutex, so no commit can release the pages of this snapshot
  // between reading it and registering at it.
  CommitSnapshot snapshot = VORN_TRY(source.latest_commit());
  if (const auto found = state->readers.find(snapshot.transaction_id); found != state->readers.end()) {
    // A commit that already has an entry takes this path, which needs no memory and so cannot
    // fail.
    ++found->second;
    return snapshot;
  }
  // A commit's first reader needs an entry: a want of memory for it registers nothing.
  if (allocation_faults::refuse()) return Err{EngineError::out_of_memory(std::nullopt)};
  return out_of_memory_as_error([&]() -> Result<CommitSnapshot, EngineError> {
    state->readers.emplace(snapshot.transaction_id, 1);
    return snapshot;
  });
}

void TransactionTracker::drop_reader(TransactionId id) {
  StateLock state = lock_state();
  VORN_CHECK(drop_count(state->readers, id), READER_MISSING);
}

// Registers the deferred commit `id` and counts as one reader of its durable ancestor, which keeps
// that ancestor's pages from reuse until the commit is forgotten or settled.
Result<void, EngineError> TransactionTracker::note_deferred_commit(TransactionId id, TransactionId durable_ancestor) {
  StateLock state = lock_state();
  if (allocation_faults::refuse()) return Err{EngineError::out_of_memory(std::nullopt)};
  // All three records or none: each insert that throws undoes the ones before it.
  try {
    const auto deferred = state->deferred_commits.try_emplace(id, durable_ancestor).first;
    try {
      const auto unprocessed = state->unprocessed_deferred_commits.insert(id).first;
      try {
        // Last of the three because it needs no undoing: if the map cannot make the entry, the
        // count is unchanged and the two handlers below remove the earlier records.
        ++state->readers[durable_ancestor];
      } catch (const std::bad_alloc&) {
        state->unprocessed_deferred_commits.erase(unprocessed);
        throw;
      }
    } catch (const std::bad_alloc&) {
      state->deferred_commits.erase(deferred);
      throw;
    }
  } catch (const std::bad_alloc&) {
    return Err{EngineError::out_of_memory(std::nullopt)};
  }
  return ok();
}

// Takes back all of note_deferred_commit: the ancestor's registration, the ancestor record and the
// unprocessed mark.
void TransactionTracker::forget_deferred_commit(TransactionId id) {
  StateLock state = lock_state();
  const auto deferred = state->deferred_commits.find(id);
  VORN_CHECK(deferred != state->deferred_commits.end(), "assertion failed: the deferred commit was noted");
  VORN_CHECK(drop_count(state->readers, deferred->second), READER_MISSING);
  state->deferred_commits.erase(deferred);
  state->unprocessed_deferred_commits.erase(id);
}

// Ends the hold that deferred commits have on their ancestors. If commits 8 and 9 both name
// ancestor 5, its count falls by two. The unprocessed marks stay, since they are cleared
// separately by mark_processed.
void TransactionTracker::settle_deferred_commits() {
  StateLock state = lock_state();
  std::unordered_map<TransactionId, TransactionId> settled;
  settled.swap(state->deferred_commits);
  for (const auto& [id, ancestor] : settled) VORN_CHECK(drop_count(state->readers, ancestor), READER_MISSING);
}

bool TransactionTracker::is_unprocessed(TransactionId id) const {
  StateLock state = lock_state();
  return state->unprocessed_deferred_commits.count(id) != 0;
}

void TransactionTracker::mark_processed(TransactionId id) {
  StateLock state = lock_state();
  state->unprocessed_deferred_commits.erase(id);
}

// Moves the set node itself instead of copying the id, so neither this nor unmark_processed
// allocates, and an undo cannot fail for want of memory. An id that is not marked leaves `marked`
// as it was.
void TransactionTracker::mark_processed(TransactionId id, std::set<TransactionId>& marked) {
  StateLock state = lock_state();
  if (auto mark = state->unprocessed_deferred_commits.extract(id)) marked.insert(std::move(mark));
}

void TransactionTracker::unmark_processed(std::set<TransactionId>& marked) {
  StateLock state = lock_state();
  // An id that is already back in the tracker's set stays behind in `marked`; the others are moved
  // over.
  state->unprocessed_deferred_commits.merge(marked);
}

std::optional<TransactionId> TransactionTracker::oldest_unprocessed() const {
  StateLock state = lock_state();
  if (state->unprocessed_deferred_commits.empty()) return std::nullopt;
  return *state->unprocessed_deferred_commits.begin();
}

// The map is ordered by id and holds no zero counts, so its first key is the answer. Savepoints
// and the ancestors of deferred commits count here as readers too.
std::optional<TransactionId> TransactionTracker::oldest_reader() const {
  StateLock state = lock_state();
  if (state->readers.empty()) return std::nullopt;
  return state->readers.begin()->first;
}

// Walks the ids upwards and returns the first that is itself a deferred commit. With readers at 5,
// 8 and 9 and deferred commits 8 and 9, the result is 8.
std::optional<TransactionId> TransactionTracker::oldest_deferred_reader() const {
  StateLock state = lock_state();
  for (const auto& [id, count] : state->readers) {
    if (state->deferred_commits.count(id) != 0) return id;
  }
  return std::nullopt;
}

uint64_t TransactionTracker::reader_count(TransactionId id) const {
  StateLock state = lock_state();
  const auto entry = state->readers.find(id);
  return entry == state->readers.end() ? 0 : entry->second;
}

// A savepoint holds its commit through an ordinary reader count, so oldest_reader() covers it
// without looking at the savepoints.
void TransactionTracker::add_savepoint(SavepointId savepoint, TransactionId transaction_id) {
  StateLock state = lock_state();
  ++state->readers[transaction_id];
  state->valid_savepoints[savepoint] = transaction_id;
}

// Accepted only while no savepoint is registered, so it has to come before the first
// add_savepoint.
void TransactionTracker::set_next_savepoint(SavepointId next) {
  StateLock state = lock_state();
  VORN_CHECK(state->valid_savepoints.empty(), "assertion failed: state.valid_savepoints.is_empty()");
  state->next_savepoint = next;
}

SavepointId TransactionTracker::next_savepoint() const {
  StateLock state = lock_state();
  return state->next_savepoint;
}

bool TransactionTracker::has_savepoints() const {
  StateLock state = lock_state();
  return !state->valid_savepoints.empty();
}

std::optional<std::pair<SavepointId, TransactionId>> TransactionTracker::oldest_savepoint() const {
  StateLock state = lock_state();
  if (state->valid_savepoints.empty()) return std::nullopt;
  return *state->valid_savepoints.begin();
}

// One-way: no code here sets the flag back. It is atomic, so it can be raised and read without the
// mutex, even when that is poisoned.
void TransactionTracker::refuse_writes() noexcept { writes_refused_.store(true, std::memory_order_release); }

bool TransactionTracker::writes_refused() const noexcept { return writes_refused_.load(std::memory_order_acquire); }

LastCommitFacts TransactionTracker::last_commit_facts() const {
  StateLock state = lock_state();
  return state->last_commit;
}

void TransactionTracker::renew_last_commit_facts(const LastCommitFacts& facts) {
  StateLock state = lock_state();
  state->last_commit = facts;
}

// The form of end_writer and drop_reader for destructors: where those throw on a mismatch, this
// poisons the state, so that the next user of the lock reports it.
void TransactionTracker::release_quietly(TransactionId id, bool is_write) noexcept {
  auto locked = state_.lock();
  if (locked.is_err()) {
    // Nothing here can be trusted any more; waiting writers must wake to see that.
    writer_released_.notify_all();
    return;
  }
  auto state = locked.take_value();
  const bool released = is_write ? state->writer == id : drop_count(state->readers, id);
  // Reached when the slot belongs to another id or the reader has no entry. The accounts no longer
  // agree with the guards, so later callers must not build on them.
  if (!released) {
    state.poison();
    writer_released_.notify_all();
    return;
  }
  if (is_write) {
    state->writer.reset();
    advance_writer_epoch();
    writer_released_.notify_one();
  }
}

// Wraps a slot that `id` already holds; it takes nothing from the tracker itself.
std::shared_ptr<TxnGuard> TxnGuard::writer(std::shared_ptr<TransactionTracker> tracker, TransactionId id) {
  return std::shared_ptr<TxnGuard>(new TxnGuard(std::move(tracker), id, true));
}

std::shared_ptr<TxnGuard> TxnGuard::take_writer_slot(std::shared_ptr<TransactionTracker> tracker) {
  return writer_on_slot(tracker, tracker->begin_writer());
}

std::shared_ptr<TxnGuard> TxnGuard::hold_writer_slot(std::shared_ptr<TransactionTracker> tracker) {
  return writer_on_slot(tracker, tracker->hold_writer_slot());
}

// Has to give the slot back itself on failure, since until the id is set no guard answers for it.
std::shared_ptr<TxnGuard> TxnGuard::writer_on_slot(const std::shared_ptr<TransactionTracker>& tracker,
                                                   TransactionId id) {
  std::shared_ptr<TxnGuard> guard;
  try {
    // Made without the id, so that a guard that is gone again before it holds the slot
    // releases nothing, and the slot is freed here once.
    std::unique_ptr<TxnGuard> made(new TxnGuard(tracker, std::nullopt, true));
    // Making the shared count may also run out of memory. `made` still owns the guard then, and
    // destroys it without an id.
    guard = std::shared_ptr<TxnGuard>(std::move(made));
  } catch (const std::bad_alloc&) {
    tracker->end_writer(id);
    throw;
  }
  // From here on the guard owns the slot; nothing after this line can throw.
  guard->transaction_id_ = id;
  return guard;
}

std::shared_ptr<TxnGuard> TxnGuard::reader(std::shared_ptr<TransactionTracker> tracker, TransactionId id) {
  return std::shared_ptr<TxnGuard>(new TxnGuard(std::move(tracker), id, false));
}

// With neither tracker nor id, its destructor and release() both do nothing.
std::shared_ptr<TxnGuard> TxnGuard::detached() {
  return std::shared_ptr<TxnGuard>(new TxnGuard(nullptr, std::nullopt, false));
}

TxnGuard::~TxnGuard() {
  if (tracker_ != nullptr && transaction_id_.has_value()) tracker_->release_quietly(*transaction_id_, is_write_);
}

// The explicit way to end a registration, which reports a mismatch instead of only poisoning the
// state.
void TxnGuard::release() {
  // The tracker is moved out first, so a second call or the destructor finds nothing to release,
  // even when the call below throws.
  const std::shared_ptr<TransactionTracker> tracker = std::move(tracker_);
  if (tracker == nullptr || !transaction_id_.has_value()) return;
  if (is_write_) {
    tracker->end_writer(*transaction_id_);
  } else {
    tracker->drop_reader(*transaction_id_);
  }
}

}  // namespace vorn
