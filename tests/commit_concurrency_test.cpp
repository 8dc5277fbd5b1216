#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "engine/commit.h"
#include "engine/transactions.h"
#include "tests/support/page_accounting.h"
#include "tests/support/engine_fixture.h"

namespace vorn {
namespace {

using namespace test_support;

constexpr int KEYS = 60;

// What commit `generation` leaves in the table: every key not deleted in that round,
// each value naming the generation. A reader that sees anything else read a torn or
// reused page.
TableContents generation_contents(int generation) {
  TableContents out;
  for (int i = 0; i < KEYS; ++i) {
    if ((i + generation) % 5 == 0) continue;
    out.emplace("key" + std::to_string(100 + i),
                "g" + std::to_string(generation) + ":" + std::string(150 + (i * 37 + generation) % 300, 'x'));
  }
  return out;
}

int generation_of(const TableContents& contents) {
  const std::string& value = contents.begin()->second;
  return std::stoi(value.substr(1, value.find(':') - 1));
}

// The writer overwrites and deletes in every commit, every `synced_every`-th commit
// synced and the others deferred, while a reader thread takes snapshot after snapshot
// and checks each is one whole commit, never older than the one before.
class ReaderBesideWriter : public ::testing::TestWithParam<int> {};

TEST_P(ReaderBesideWriter, EverySnapshotIsOneWholeCommit) {
  const int synced_every = GetParam();
  FakeDiskEngine h;
  const auto write_generation = [&](int generation) {
    std::unique_ptr<WriteTxn> txn = h.begin_write();
    if (generation % synced_every != 0) txn->set_durability(Durability::Deferred);
    {
      Table table = expect_ok(txn->open_table("t"));
      const TableContents wanted = generation_contents(generation);
      for (int i = 0; i < KEYS; ++i) {
        const std::string key = "key" + std::to_string(100 + i);
        const auto entry = wanted.find(key);
        std::optional<ValueGuard> old = entry == wanted.end() ? expect_ok(table.remove(bytes(key)))
                                                              : expect_ok(table.insert(bytes(key), bytes(entry->second)));
        if (old.has_value()) old->release();
      }
      table.close();
    }
    Result<void, CommitFailure> committed = txn->commit();
    ASSERT_TRUE(committed.is_ok()) << committed.error().display();
  };
  write_generation(0);

  std::atomic<bool> done{false};
  std::atomic<int> snapshots{0};
  std::thread reader([&] {
    int last = 0;
    while (!done.load(std::memory_order_acquire)) {
      ReadTxn snapshot = h.begin_read();
      const TableContents seen = contents_of(expect_ok(snapshot.open_table("t")));
      const int generation = generation_of(seen);
      EXPECT_GE(generation, last);
      EXPECT_TRUE(seen == generation_contents(generation)) << "generation " << generation;
      last = generation;
      snapshots.fetch_add(1, std::memory_order_relaxed);
    }
  });
  for (int generation = 1; generation <= 300; ++generation) write_generation(generation);
  done.store(true, std::memory_order_release);
  reader.join();
  EXPECT_GT(snapshots.load(), 0);

  // With the reader gone, a synced commit leaves every page accounted for.
  write_generation(301 - 301 % synced_every + synced_every);
  const test_support::PageAccount account = test_support::account_pages(h.mem());
  EXPECT_TRUE(account.problems.empty()) << account.problems.front();
}

INSTANTIATE_TEST_SUITE_P(SyncedEvery, ReaderBesideWriter, ::testing::Values(1, 7),
                         [](const auto& info) { return "SyncedEvery" + std::to_string(info.param); });

}  // namespace
}  // namespace vorn
