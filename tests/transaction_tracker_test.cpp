/*
 * Checks the bookkeeping of live transactions: who holds the single writer slot, which commits
 * readers or savepoints keep alive, and which deferred commits are still to be settled or
 * processed. A test usually starts a tracker at a chosen counter, registers through it, wraps the
 * returned id in a TxnGuard and reads the effect back through queries such as oldest_reader(). A
 * fake commit source decides which commit a new reader lands on, so no engine or file is involved.
 * Guards end their registration on release or with their last reference, so reset() on the shared
 * pointers sets the order of events.
 */
#include "engine/transaction_tracker.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include "tests/support/failure_text.h"

namespace vorn {
namespace {

using test_support::failure_text;

// The latest commit as the page manager would report it.
class FakeCommits : public LatestCommitSource {
 public:
  // The call is counted before anything else, so a count of zero proves that the tracker did not
  // ask at all. A set error wins over the snapshot.
  Result<CommitSnapshot, EngineError> latest_commit() const override {
    ++calls;
    if (error) return Err{*error};
    return snapshot;
  }

  // Moves the transaction id alone and leaves the roots as they were, which is enough for tests
  // that look at ids.
  void commit(uint64_t id) { snapshot.transaction_id = TransactionId(id); }

  CommitSnapshot snapshot;
  std::optional<EngineError> error;
  // Mutable because latest_commit() is const and still has to count.
  mutable int calls = 0;
};

TransactionId id(uint64_t raw) { return TransactionId(raw); }

// The next writer gets counter + 1, so a start value of 10 makes the first writer 11. The tracker
// is shared because guards are built from the shared pointer.
std::shared_ptr<TransactionTracker> tracker_at(uint64_t counter) {
  return std::make_shared<TransactionTracker>(id(counter));
}

// A reader registered at commit `at` of `commits`.
std::shared_ptr<TxnGuard> reader_at(const std::shared_ptr<TransactionTracker>& tracker, FakeCommits& commits,
                                    uint64_t at) {
  commits.commit(at);
  // The registration exists before the guard does. The guard is given the id that add_reader()
  // returned, so it later drops exactly the entry that was made.
  return TxnGuard::reader(tracker, tracker->add_reader(commits).take_value().transaction_id);
}

// Poisons the tracker mutex the way a failed check under it does.
void poison(TransactionTracker& tracker) {
  // No test registers a reader at 123456, so this drop fails its check while the mutex is held.
  EXPECT_THROW(tracker.drop_reader(id(123456)), InternalFailure);
}

TEST(TransactionTracker, HandsOutIdsAfterTheStartValueAndNeverReusesThem) {
  const auto tracker = tracker_at(10);
  auto first = TxnGuard::writer(tracker, tracker->begin_writer());
  EXPECT_EQ(first->transaction_id(), id(11));
  EXPECT_TRUE(first->is_write());
  // Aborted: the guard goes without a commit.
  first.reset();
  // This returns only if the slot was given back. The aborted writer has used up 11, so the next
  // id is 12.
  const auto second = TxnGuard::writer(tracker, tracker->begin_writer());
  EXPECT_EQ(second->transaction_id(), id(12));
}

// The epoch is odd exactly while a writer holds the slot, whichever way the slot is
// freed: end_writer, a guard's release(), or a guard dropped. Readers leave it alone.
TEST(TransactionTracker, WriterEpochIsOddExactlyWhileAWriterHoldsTheSlot) {
  // Each begin and each end adds one, so the three writers below take the epoch from 0 to 6, with
  // 1, 3 and 5 while one of them is live.
  const auto tracker = tracker_at(0);
  FakeCommits commits;
  reader_at(tracker, commits, 0).reset();
  EXPECT_EQ(tracker->writer_epoch(), 0u);

  const TransactionId direct = tracker->begin_writer();
  EXPECT_EQ(tracker->writer_epoch(), 1u);
  tracker->end_writer(direct);
  EXPECT_EQ(tracker->writer_epoch(), 2u);

  auto released = TxnGuard::writer(tracker, tracker->begin_writer());
  EXPECT_EQ(tracker->writer_epoch(), 3u);
  const auto reader = reader_at(tracker, commits, 1);
  EXPECT_EQ(tracker->writer_epoch(), 3u);
  // The guard object lives on after this call, so the even epoch comes from release() itself and
  // not from the destructor.
  released->release();
  EXPECT_EQ(tracker->writer_epoch(), 4u);

  auto dropped = TxnGuard::writer(tracker, tracker->begin_writer());
  EXPECT_EQ(tracker->writer_epoch(), 5u);
  dropped.reset();
  EXPECT_EQ(tracker->writer_epoch(), 6u);
}

TEST(TransactionTracker, ReaderRegistersAtTheCommitWhoseRootsItGets) {
  const auto tracker = tracker_at(0);
  FakeCommits commits;
  // Filled in by hand because the whole snapshot is compared below, both roots included. The
  // reader has to be registered under the id of the same snapshot it receives, here 7, or it would
  // hold one commit and read another.
  commits.snapshot = CommitSnapshot{id(7), TreeRoot{PageNumber(0, 3, 0), Checksum{1, 2}, 5},
                                    TreeRoot{PageNumber(0, 4, 1), Checksum{3, 4}, 6}};
  auto registered = tracker->add_reader(commits);
  ASSERT_TRUE(registered.is_ok());
  EXPECT_EQ(registered.value(), commits.snapshot);
  EXPECT_EQ(tracker->oldest_reader(), id(7));
}

TEST(TransactionTracker, ReaderEntryGoesWithItsLastRegistration) {
  const auto tracker = tracker_at(0);
  FakeCommits commits;
  auto first = reader_at(tracker, commits, 7);
  // Both readers land on commit 7, so the tracker has to count two registrations under one id.
  // Dropping the first must not take the second one's hold away.
  auto second = reader_at(tracker, commits, 7);
  EXPECT_FALSE(first->is_write());
  first.reset();
  EXPECT_EQ(tracker->oldest_reader(), id(7));
  second.reset();
  EXPECT_EQ(tracker->oldest_reader(), std::nullopt);
  // The entry is gone, not left at zero: one more drop finds nothing to drop.
  EXPECT_EQ(failure_text([&] { tracker->drop_reader(id(7)); }),
            "assertion failed: state.readers.contains_key(&id)");
}

TEST(TransactionTracker, SharedGuardReleasesWithItsLastReference) {
  const auto tracker = tracker_at(0);
  FakeCommits commits;
  auto guard = reader_at(tracker, commits, 4);
  // This is a second owner of one registration, not a second registration, so resetting either
  // pointer alone ends nothing.
  std::shared_ptr<TxnGuard> tree_handle = guard;
  guard.reset();
  EXPECT_EQ(tracker->oldest_reader(), id(4));
  tree_handle.reset();
  EXPECT_EQ(tracker->oldest_reader(), std::nullopt);
}

TEST(TransactionTracker, SavepointHoldsItsTransactionAsReader) {
  const auto tracker = tracker_at(0);
  FakeCommits commits;
  EXPECT_FALSE(tracker->has_savepoints());
  EXPECT_EQ(tracker->oldest_savepoint(), std::nullopt);
  // The two kinds of id run in opposite directions here: savepoint 5 holds transaction 3 and
  // savepoint 2 holds transaction 6. The oldest reader is therefore 3, the lowest transaction,
  // while the oldest savepoint is 2, the lowest savepoint id, although its transaction is the
  // later one.
  tracker->add_savepoint(SavepointId(5), id(3));
  tracker->add_savepoint(SavepointId(2), id(6));
  const auto reader = reader_at(tracker, commits, 9);
  EXPECT_EQ(tracker->oldest_reader(), id(3));
  EXPECT_TRUE(tracker->has_savepoints());
  EXPECT_EQ(tracker->oldest_savepoint(), std::make_pair(SavepointId(2), id(6)));
}

TEST(TransactionTracker, NextSavepointIsRestoredOnlyBeforeAnySavepoint) {
  const auto tracker = tracker_at(0);
  EXPECT_EQ(tracker->next_savepoint(), SavepointId(0));
  tracker->set_next_savepoint(SavepointId(17));
  EXPECT_EQ(tracker->next_savepoint(), SavepointId(17));
  // Savepoint 1 lies below the restored 17, so the refusal that follows depends on a savepoint
  // being there and not on its number.
  tracker->add_savepoint(SavepointId(1), id(2));
  EXPECT_EQ(failure_text([&] { tracker->set_next_savepoint(SavepointId(18)); }),
            "assertion failed: state.valid_savepoints.is_empty()");
}

TEST(TransactionTracker, OldestDeferredReaderIsTheOldestReadCommitNotYetDurable) {
  const auto tracker = tracker_at(0);
  FakeCommits commits;
  const auto durable_reader = reader_at(tracker, commits, 5);
  // The second argument is the durable commit that 8 builds on, and the note holds it as a reader
  // would. Commit 5 now has two holds and commit 8 has none.
  ASSERT_TRUE(tracker->note_deferred_commit(id(8), id(5)).is_ok());
  // Commit 5 is read, but it is durable; nobody reads 8 yet.
  EXPECT_EQ(tracker->oldest_deferred_reader(), std::nullopt);
  auto deferred_reader = reader_at(tracker, commits, 8);
  EXPECT_EQ(tracker->oldest_deferred_reader(), id(8));
  // The plain query counts durable commits too, so it still answers 5 while the deferred one
  // answers 8.
  EXPECT_EQ(tracker->oldest_reader(), id(5));
  deferred_reader.reset();
  EXPECT_EQ(tracker->oldest_deferred_reader(), std::nullopt);
}

TEST(TransactionTracker, SettlingReleasesEveryAncestorCountButKeepsProcessing) {
  const auto tracker = tracker_at(0);
  // Each note adds a hold on commit 4, so there are two. Letting go of just one would leave
  // oldest_reader() at 4 after the settling.
  ASSERT_TRUE(tracker->note_deferred_commit(id(5), id(4)).is_ok());
  ASSERT_TRUE(tracker->note_deferred_commit(id(6), id(4)).is_ok());
  EXPECT_EQ(tracker->oldest_reader(), id(4));
  tracker->settle_deferred_commits();
  EXPECT_EQ(tracker->oldest_reader(), std::nullopt);
  EXPECT_TRUE(tracker->is_unprocessed(id(5)));
  EXPECT_TRUE(tracker->is_unprocessed(id(6)));
  EXPECT_EQ(tracker->oldest_unprocessed(), id(5));
  // Nothing is left to settle.
  tracker->settle_deferred_commits();
  EXPECT_EQ(tracker->oldest_reader(), std::nullopt);
}

TEST(TransactionTracker, MarkingProcessedRemovesOnlyThatCommit) {
  const auto tracker = tracker_at(0);
  EXPECT_EQ(tracker->oldest_unprocessed(), std::nullopt);
  ASSERT_TRUE(tracker->note_deferred_commit(id(5), id(4)).is_ok());
  ASSERT_TRUE(tracker->note_deferred_commit(id(6), id(4)).is_ok());
  // Commit 9 was never noted, and marking it is accepted without any effect.
  tracker->mark_processed(id(9));
  EXPECT_EQ(tracker->oldest_unprocessed(), id(5));
  tracker->mark_processed(id(5));
  EXPECT_FALSE(tracker->is_unprocessed(id(5)));
  EXPECT_EQ(tracker->oldest_unprocessed(), id(6));
  // Processing does not settle: 4 is still held twice.
  EXPECT_EQ(tracker->oldest_reader(), id(4));
}

TEST(TransactionTracker, SourceErrorRegistersNoReader) {
  const auto tracker = tracker_at(0);
  FakeCommits commits;
  // This merely serves as an error that is easy to recognise. The tracker's own mutex is intact,
  // or oldest_reader() below would throw.
  commits.error = EngineError::poisoned_lock();
  auto registered = tracker->add_reader(commits);
  ASSERT_TRUE(registered.is_err());
  EXPECT_EQ(registered.error().kind(), EngineError::Kind::PoisonedLock);
  EXPECT_EQ(tracker->oldest_reader(), std::nullopt);
}

TEST(TransactionTracker, PoisonedTrackerRefusesReadersAndFailsEverythingElse) {
  const auto tracker = tracker_at(0);
  FakeCommits commits;
  poison(*tracker);
  // add_reader() returns a Result, so the poisoned mutex comes back as an error value.
  // begin_writer() and oldest_reader() return plain values and can report it only by throwing.
  auto registered = tracker->add_reader(commits);
  ASSERT_TRUE(registered.is_err());
  EXPECT_EQ(registered.error().kind(), EngineError::Kind::PoisonedLock);
  EXPECT_EQ(registered.error().display(), EngineError::poisoned_lock().display());
  // The refusal comes before the commit source is asked.
  EXPECT_EQ(commits.calls, 0);
  EXPECT_EQ(failure_text([&] { tracker->begin_writer(); }), UNWRAP_TEXT);
  EXPECT_EQ(failure_text([&] { (void)tracker->oldest_reader(); }), UNWRAP_TEXT);
}

TEST(TransactionTracker, EndingAnotherWriterIsAnInternalFailure) {
  const auto tracker = tracker_at(0);
  EXPECT_EQ(failure_text([&] { tracker->end_writer(id(1)); }), "assertion failed: state.writer == Some(id)");
  // A fresh tracker is needed because the failure above poisoned the first one. The first case has
  // no writer at all; this one has a live writer and a wrong id, 2 instead of 1.
  const auto other = tracker_at(0);
  const TransactionId live = other->begin_writer();
  EXPECT_EQ(failure_text([&] { other->end_writer(live.next()); }),
            "assertion failed: state.writer == Some(id)");
}

TEST(TransactionTracker, WriteLatchStaysSetAndIsReadableOnAPoisonedTracker) {
  const auto tracker = tracker_at(0);
  EXPECT_FALSE(tracker->writes_refused());
  tracker->refuse_writes();
  // From here on a query that takes the mutex throws, so the latch must be readable without it.
  poison(*tracker);
  // The engine reads the latch after an internal failure, when the mutex may be poisoned.
  EXPECT_TRUE(tracker->writes_refused());
  // Setting the latch again has to work without the mutex too, and must not flip it back.
  tracker->refuse_writes();
  EXPECT_TRUE(tracker->writes_refused());
}

TEST(TxnGuard, ExplicitReleaseEndsTheRegistrationOnce) {
  const auto tracker = tracker_at(0);
  FakeCommits commits;
  auto reader = reader_at(tracker, commits, 3);
  reader->release();
  EXPECT_EQ(tracker->oldest_reader(), std::nullopt);
  // The first release used up the registration at 3, so this call and the destructor after it have
  // to do nothing.
  reader->release();
  reader.reset();
  // A second drop would have poisoned the tracker.
  EXPECT_TRUE(tracker->add_reader(commits).is_ok());

  auto writer = TxnGuard::writer(tracker, tracker->begin_writer());
  writer->release();
  // The tracker starts at 0, so the first writer was 1. The call returns because release() freed
  // the slot, even though the guard object still exists.
  EXPECT_EQ(tracker->begin_writer(), id(2));
}

TEST(TxnGuard, ExplicitReleaseReportsABrokenInvariant) {
  const auto tracker = tracker_at(0);
  // Nothing was registered at 8, so the release runs into the tracker's check. An explicit call
  // may throw, and the failure reaches its caller.
  const auto guard = TxnGuard::reader(tracker, id(8));
  EXPECT_EQ(failure_text([&] { guard->release(); }), "assertion failed: state.readers.contains_key(&id)");
}

TEST(TxnGuard, DroppedGuardWithABrokenInvariantPoisonsInsteadOfThrowing) {
  const auto tracker = tracker_at(0);
  FakeCommits commits;
  const TransactionId live = tracker->begin_writer();
  auto guard = TxnGuard::writer(tracker, live);
  // Ends the writer without the guard's knowledge, so the guard still believes it has a slot to
  // free.
  tracker->end_writer(live);
  // Destructors are noexcept by default, so a failure leaving this one would end the program. It
  // has to stay inside, and the poisoned mutex is the sign that remains.
  guard.reset();
  auto registered = tracker->add_reader(commits);
  ASSERT_TRUE(registered.is_err());
  EXPECT_EQ(registered.error().kind(), EngineError::Kind::PoisonedLock);
}

TEST(TxnGuard, WriterSlotIsFreedEvenWhenItsGuardGoesWhileUnwinding) {
  const auto tracker = tracker_at(10);
  // The exception leaves the block while the guard is alive, so the slot is freed during stack
  // unwinding. A second exception escaping at that point would call std::terminate. The guard's
  // writer was 11, which makes the next one 12.
  EXPECT_THROW(
      {
        const auto guard = TxnGuard::writer(tracker, tracker->begin_writer());
        internal_failure("assertion failed: a failing write");
      },
      InternalFailure);
  // Would wait forever if the slot had stayed held.
  EXPECT_EQ(tracker->begin_writer(), id(12));
}

TEST(TxnGuard, DetachedGuardReleasesNothing) {
  const auto tracker = tracker_at(0);
  FakeCommits commits;
  const auto reader = reader_at(tracker, commits, 2);
  // This guard is given no tracker and carries no id. The live reader at 2 is there to show that
  // its release and its end touch no registration.
  auto detached = TxnGuard::detached();
  EXPECT_EQ(detached->transaction_id(), std::nullopt);
  detached->release();
  detached.reset();
  EXPECT_EQ(tracker->oldest_reader(), id(2));
}

}  // namespace
}  // namespace vorn
