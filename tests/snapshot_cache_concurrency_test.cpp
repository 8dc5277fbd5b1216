#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/snapshot_cache.h"
#include "tests/support/engine_fixture.h"

namespace vorn {
namespace {

using namespace test_support;

constexpr int GENERATIONS = 300;
constexpr int READERS = 3;

// Generation g of table "t": keys "a" and "b" both naming g, and filler keys whose long
// values make every commit give pages up, so that a page a snapshot still sees would be
// reused at once if the kept snapshot did not hold it.
TableContents generation_contents(int generation) {
  TableContents out{{"a", std::to_string(generation)}, {"b", std::to_string(generation)}};
  for (int i = 0; i < 12; ++i) out.emplace("f" + std::to_string(i), std::string(300, static_cast<char>('a' + generation % 26)));
  return out;
}

std::string value_in(const TableView& view, std::string_view key) {
  std::optional<ValueGuard> found = expect_ok(view.get(bytes(key)));
  if (!found.has_value()) return "";
  std::string value = text_of(found->bytes());
  found->release();
  return value;
}

// One thread commits generation after generation (synced and deferred in turn) and
// announces each once its commit has returned; another commits to a second table in
// between; readers on three threads read through the engine's kept snapshot. Each read
// must see one whole commit, and never one older than a commit announced before the
// read began.
TEST(SnapshotCacheConcurrency, ReadsNeverSeeACommitOlderThanOneAlreadyAcknowledged) {
  FakeDiskEngine h;
  commit_put(h.engine(), "t", generation_contents(0));
  std::atomic<int> acknowledged{0};
  std::atomic<bool> done{false};

  std::thread writer([&] {
    for (int generation = 1; generation <= GENERATIONS; ++generation) {
      commit_put(h.engine(), "t", generation_contents(generation),
                 generation % 2 == 0 ? Durability::Synced : Durability::Deferred);
      acknowledged.store(generation, std::memory_order_release);
    }
    done.store(true, std::memory_order_release);
  });
  std::thread other_writer([&] {
    for (int round = 0; !done.load(std::memory_order_acquire); ++round)
      commit_put(h.engine(), "u", {{"r", std::to_string(round)}});
  });
  std::vector<std::thread> readers;
  std::atomic<int> reads{0};
  for (int r = 0; r < READERS; ++r) {
    readers.emplace_back([&, r] {
      int last = 0;
      for (int step = 0; !done.load(std::memory_order_acquire); ++step) {
        const int before = acknowledged.load(std::memory_order_acquire);
        const std::shared_ptr<const TableView> view = expect_ok(h.engine().latest_table("t"));
        ASSERT_NE(view, nullptr);
        const int generation = std::stoi(value_in(*view, "a"));
        EXPECT_GE(generation, before);
        EXPECT_GE(generation, last);
        EXPECT_EQ(value_in(*view, "b"), std::to_string(generation));
        if ((step + r) % 16 == 0) {
          EXPECT_TRUE(contents_of(*view) == generation_contents(generation)) << "generation " << generation;
          EXPECT_FALSE(expect_ok(expect_ok(h.engine().latest_read())->list_tables()).empty());
        }
        last = generation;
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  writer.join();
  other_writer.join();
  for (std::thread& reader : readers) reader.join();

  EXPECT_GT(reads.load(), 0);
  const std::shared_ptr<const TableView> view = expect_ok(h.engine().latest_table("t"));
  EXPECT_TRUE(contents_of(*view) == generation_contents(GENERATIONS));
}

}  // namespace
}  // namespace vorn
