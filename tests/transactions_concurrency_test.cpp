/*
 * Runs several threads against one engine on a fake disk to check that write transactions exclude
 * each other and that a reader's snapshot stays fixed while commits go on. Worker threads report
 * through atomics, or through plain variables that are read after join(). Blocking can be tested
 * only by giving a thread time to get in and seeing that it did not, so a pass is no proof of
 * exclusion, while a reported overlap is real.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/transactions.h"
#include "tests/support/engine_fixture.h"

namespace vorn {
namespace {

using namespace test_support;

// Gives a thread that should be blocked every chance to get in anyway.
void let_others_run() {
  // Yielding is a hint to the scheduler and no guarantee, so a blocked thread is tested without a
  // fixed sleep.
  for (int i = 0; i < 2000; ++i) std::this_thread::yield();
}

TEST(TransactionsConcurrency, SecondWriterWaitsUntilTheFirstWritersLastHandleGoes) {
  FakeDiskEngine h;
  auto first = h.begin_write();
  const TransactionId first_id = first->transaction_id();
  // Held in an optional so that the handle can be destroyed at a chosen moment, apart from the
  // transaction.
  std::optional<Table> table = expect_ok(first->open_table("t"));
  std::atomic<bool> first_ended{false};
  std::atomic<bool> second_began{false};
  // These two are plain variables: the second thread writes them and this one reads them after
  // join(), which orders the accesses.
  std::optional<TransactionId> second_id;
  bool began_after_first_ended = false;

  std::thread second([&] {
    const auto txn = h.begin_write();
    began_after_first_ended = first_ended.load();
    second_id = txn->transaction_id();
    second_began.store(true);
    // It starts from the last commit: the first writer's table was rolled back.
    Result<bool, TableError> deleted = txn->delete_table("t");
    EXPECT_FALSE(expect_ok(std::move(deleted)));
  });

  let_others_run();
  EXPECT_FALSE(second_began.load());
  // Aborted, but its open table still holds the writer slot.
  first->abort();
  let_others_run();
  EXPECT_FALSE(second_began.load());
  // Set before the handle goes, because the second writer may start the instant the slot is free
  // and would otherwise still read false.
  first_ended.store(true);
  table.reset();
  second.join();
  EXPECT_TRUE(began_after_first_ended);
  EXPECT_EQ(second_id, first_id.next());
}

TEST(TransactionsConcurrency, WritersTakeTurnsAcrossThreads) {
  constexpr int WRITERS = 4;
  constexpr int COMMITS_EACH = 10;
  FakeDiskEngine h;
  std::atomic<int> live{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < WRITERS; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < COMMITS_EACH; ++i) {
        const auto txn = h.begin_write();
        // begin_write() returns once the slot is held, so a count other than zero means that two
        // writers are live together.
        if (live.fetch_add(1) != 0) overlapped.store(true);
        {
          Table table = expect_ok(txn->open_table("t"));
          put_all(table, {{"w" + std::to_string(w) + "-" + std::to_string(i), "v"}});
        }
        // Lowered while this thread still holds the slot, so that the next writer finds zero.
        // After the commit it could be too late.
        live.fetch_sub(1);
        ASSERT_TRUE(txn->commit().is_ok());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(overlapped.load());
  // Keys run from w0-0 to w3-9 and are all different, so a lost commit shows as fewer than 40
  // entries.
  EXPECT_EQ(test_support::committed_contents(h.engine(), "t").size(), static_cast<size_t>(WRITERS * COMMITS_EACH));
}

// Each commit i adds "k<i>" and sets "count" to i + 1, so a sound snapshot holds exactly
// the keys its count names.
bool consistent(const TableContents& contents) {
  const auto count = contents.find("count");
  // No count means that no commit was seen, which is sound only for an empty table. With a count
  // of 3 there must be four entries: count, k0, k1 and k2. The size check catches extra keys and
  // the loop catches missing ones.
  if (count == contents.end()) return contents.empty();
  const size_t n = std::stoul(count->second);
  if (contents.size() != n + 1) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!contents.contains("k" + std::to_string(i))) return false;
  }
  return true;
}

TEST(TransactionsConcurrency, ReadersKeepTheirSnapshotWhileTheWriterCommits) {
  constexpr int COMMITS = 40;
  constexpr int READERS = 3;
  FakeDiskEngine h;
  std::atomic<bool> done{false};
  std::atomic<int> broken{0};
  std::atomic<int> changed_under_reader{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < READERS; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        Result<ReadTxn, BeginError> reader = h.engine().begin_read();
        if (reader.is_err()) {
          broken.fetch_add(1);
          return;
        }
        Result<TableView, TableError> view = reader.value().open_table("t");
        // Before the first commit the table does not exist, so a failed open means another try
        // with a new reader.
        if (view.is_err()) continue;
        const TableContents first = contents_of(view.value());
        if (!consistent(first)) broken.fetch_add(1);
        std::this_thread::yield();
        // The same snapshot, read again after the writer had time to commit.
        if (contents_of(expect_ok(reader.value().open_table("t"))) != first) changed_under_reader.fetch_add(1);
      }
    });
  }

  for (int i = 0; i < COMMITS; ++i) {
    const auto txn = h.begin_write();
    {
      Table table = expect_ok(txn->open_table("t"));
      put_all(table, {{"k" + std::to_string(i), std::string(300, 'x')}, {"count", std::to_string(i + 1)}});
    }
    ASSERT_TRUE(txn->commit().is_ok());
  }
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(changed_under_reader.load(), 0);
  // Each reader ended with its turn of the loop, so no commit may still be held.
  EXPECT_EQ(h.tracker()->oldest_reader(), std::nullopt);
}

}  // namespace
}  // namespace vorn
