/*
 * Runs the transaction tracker from several threads to test its two promises: one writer at a
 * time, and readers that count as registered from the moment they get a snapshot. Writers take the
 * slot with begin_writer and give it back when the last handle on their guard goes. Threads record
 * what they see in shared flags, which are judged after every thread has been joined.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/transaction_tracker.h"

namespace vorn {
namespace {

// A commit source that writers advance while readers register.
class AtomicCommits : public LatestCommitSource {
 public:
  // The acquire load pairs with the writers' release store, and the snapshot carries just the id,
  // with no roots.
  Result<CommitSnapshot, EngineError> latest_commit() const override {
    return CommitSnapshot{TransactionId(latest.load(std::memory_order_acquire)), std::nullopt, std::nullopt};
  }
  std::atomic<uint64_t> latest{0};
};

TEST(TransactionTrackerConcurrency, SecondWriterWaitsForTheFirstWritersLastHandle) {
  const auto tracker = std::make_shared<TransactionTracker>(TransactionId(10));
  auto writer = TxnGuard::writer(tracker, tracker->begin_writer());
  // A second owner of the same guard: resetting writer alone must not free the slot.
  std::shared_ptr<TxnGuard> table_handle = writer;
  std::atomic<bool> last_handle_going{false};
  std::optional<TransactionId> second_id;
  bool waited = false;
  std::thread second([&] {
    const TransactionId got = tracker->begin_writer();
    // The flag is set before the last handle goes, so a writer that truly waited reads true; one
    // let in early would most likely read false.
    waited = last_handle_going.load();
    second_id = got;
    tracker->end_writer(got);
  });
  writer.reset();
  // Give the second writer every chance to get in while one handle still holds the slot.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  last_handle_going.store(true);
  table_handle.reset();
  second.join();
  EXPECT_TRUE(waited);
  // The tracker starts at 10, so the first writer has 11 and the second 12.
  EXPECT_EQ(second_id, TransactionId(12));
}

TEST(TransactionTrackerConcurrency, WritersTakeTurnsBesideReaders) {
  constexpr int WRITERS = 4;
  constexpr int COMMITS_EACH = 200;
  constexpr int READERS = 3;
  constexpr int READS_EACH = 500;
  const auto tracker = std::make_shared<TransactionTracker>(TransactionId(0));
  AtomicCommits commits;
  std::atomic<int> live_writers{0};
  std::atomic<bool> overlap{false};
  std::atomic<bool> reader_unseen{false};
  std::mutex ids_mutex;
  std::vector<uint64_t> ids;

  std::vector<std::thread> threads;
  for (int w = 0; w < WRITERS; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < COMMITS_EACH; ++i) {
        auto guard = TxnGuard::writer(tracker, tracker->begin_writer());
        if (live_writers.fetch_add(1) != 0) overlap.store(true);
        const uint64_t id = guard->transaction_id()->raw;
        {
          const std::lock_guard<std::mutex> lock(ids_mutex);
          ids.push_back(id);
        }
        commits.latest.store(id, std::memory_order_release);
        // Must come before the guard is reset. Once the slot is free the next writer may start,
        // and it would see a count of 1 and report an overlap.
        live_writers.fetch_sub(1);
        guard.reset();
      }
    });
  }
  for (int r = 0; r < READERS; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < READS_EACH; ++i) {
        const CommitSnapshot snapshot = tracker->add_reader(commits).take_value();
        // Takes over the registration made by add_reader and drops it on destruction; otherwise
        // oldest_reader() would not be empty at the end.
        const auto guard = TxnGuard::reader(tracker, snapshot.transaction_id);
        // This reader's own registration bounds the oldest reader from above.
        const auto oldest = tracker->oldest_reader();
        // A reader registered at 5 may see 3 or 5 as the oldest, but not 6 and not none.
        if (!oldest.has_value() || *oldest > snapshot.transaction_id) reader_unseen.store(true);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_FALSE(overlap.load());
  EXPECT_FALSE(reader_unseen.load());
  EXPECT_EQ(tracker->oldest_reader(), std::nullopt);
  std::sort(ids.begin(), ids.end());
  // 4 writers with 200 commits each must have drawn exactly the ids 1 to 800, without a gap or a
  // duplicate.
  std::vector<uint64_t> expected(WRITERS * COMMITS_EACH);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = i + 1;
  EXPECT_EQ(ids, expected);
}

TEST(TransactionTrackerConcurrency, PoisonWakesAWaitingWriterInsteadOfLeavingItWaiting) {
  const auto tracker = std::make_shared<TransactionTracker>(TransactionId(0));
  auto writer = TxnGuard::writer(tracker, tracker->begin_writer());
  std::atomic<bool> failed{false};
  std::thread waiting([&] {
    try {
      (void)tracker->begin_writer();
    } catch (const InternalFailure&) {
      failed.store(true);
    }
  });
  // Dropping a reader that was not registered breaks an invariant and poisons the tracker. The
  // waiting thread may reach begin_writer before or after this; it must get the failure either
  // way.
  EXPECT_THROW(tracker->drop_reader(TransactionId(99)), InternalFailure);
  // Released after the poisoning, so a waiter that got the slot in the ordinary way would leave
  // failed false.
  writer.reset();
  waiting.join();
  EXPECT_TRUE(failed.load());
}

}  // namespace
}  // namespace vorn
