// Crashes a fixed workload at every write, sync and resize in turn and reopens every
// image the crash could leave: the store must always open, at its last durable commit
// or at the synced commit in flight, never anywhere else.

#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/base/internal_failure.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "tests/support/fake_backend.h"
#include "tests/support/page_store_harness.h"
#include "tests/support/simulated_disk.h"

namespace vorn {
namespace {

using test_support::CrashImagePlan;
using test_support::CrashSelection;
using test_support::FakeBackend;
using test_support::SimulatedDisk;
using test_support::StoreOptions;
using test_support::fake_root;
using test_support::finish_open;
using test_support::open_store;

// Open counts as one commit.
constexpr int WORKLOAD_COMMITS = 39;

// The commits a crash image may reopen at.
struct Expectation {
  CommitSnapshot durable;
  std::optional<CommitSnapshot> in_flight;

  bool allows(const CommitSnapshot& found) const { return found == durable || in_flight == found; }
};

CommitSnapshot snapshot_of(uint64_t id) {
  return CommitSnapshot{TransactionId(id), fake_root(id), fake_root(id + 1000)};
}

// Runs against `pages` until the first error, which the crash causes. Allocations of
// one to four pages, some larger ones that make the file grow, rewrites and frees, and
// commits of every kind: synced with each trim mode, two-phase, and deferred.
class Workload {
 public:
  // `large_pages` is the size of the allocations that make the file grow.
  Workload(PageManager& pages, Expectation& expectation, uint64_t large_pages)
      : pages_(pages), expectation_(expectation), large_pages_(large_pages) {}

  Result<void, EngineError> run() {
    expectation_.in_flight = CommitSnapshot{TransactionId(1), std::nullopt, std::nullopt};
    const TransactionId opened = VORN_TRY(finish_open(pages_));
    expectation_.durable = *expectation_.in_flight;
    expectation_.in_flight.reset();
    uint64_t id = opened.raw;
    for (int commit = 0; commit < WORKLOAD_COMMITS; ++commit) {
      ++id;
      in_transaction_ = true;
      VORN_TRY(change_pages(commit, id));
      in_transaction_ = false;
      VORN_TRY(end_transaction(commit, id));
    }
    return ok();
  }

  // Whether the failure came before the transaction reached its commit, so that it is
  // to be rolled back.
  bool failed_in_transaction() const { return in_transaction_; }

 private:
  Result<void, EngineError> change_pages(int commit, uint64_t id) {
    const int allocations = 1 + static_cast<int>(rng_() % 4);
    for (int i = 0; i < allocations; ++i) {
      uint64_t bytes = pages_.page_size_of() * (1 + rng_() % 3);
      if (commit % 7 == 6 && i == 0) bytes = pages_.page_size_of() * large_pages_;
      WritablePage page = VORN_TRY(pages_.allocate(bytes));
      std::fill(page.memory_mut().begin(), page.memory_mut().end(), static_cast<uint8_t>(id));
      own_.push_back(page.page_number());
      page.release();
    }
    if (!committed_.empty() && rng_() % 2 == 0) {
      const size_t victim = rng_() % committed_.size();
      pages_.free(committed_[victim], tracker_);
      committed_.erase(committed_.begin() + static_cast<ptrdiff_t>(victim));
    }
    if (own_.size() >= 2 && rng_() % 3 == 0) {
      WritablePage page = VORN_TRY(pages_.write_page(own_.front()));
      page.memory_mut()[0] ^= 0xFF;
      page.release();
      VORN_CHECK(pages_.free_if_own(own_.back(), tracker_), "a page of this transaction");
      own_.pop_back();
    }
    return ok();
  }

  Result<void, EngineError> end_transaction(int commit, uint64_t id) {
    const CommitSnapshot next = snapshot_of(id);
    if (commit % 5 == 1) {
      VORN_TRY(pages_.deferred_commit(next.data_root, next.system_root, next.transaction_id));
    } else {
      const bool two_phase = commit % 5 == 4;
      const TrimMode trims[] = {TrimMode::Partial, TrimMode::Full, TrimMode::Off};
      expectation_.in_flight = next;
      VORN_TRY(pages_.commit(next.data_root, next.system_root, next.transaction_id, two_phase, trims[commit % 3]));
      expectation_.durable = next;
      expectation_.in_flight.reset();
    }
    committed_.insert(committed_.end(), own_.begin(), own_.end());
    own_.clear();
    return ok();
  }

  PageManager& pages_;
  Expectation& expectation_;
  uint64_t large_pages_;
  std::mt19937_64 rng_{20240611};
  PageTracker tracker_;
  std::vector<PageNumber> committed_;
  std::vector<PageNumber> own_;
  bool in_transaction_ = false;
};

struct SweepConfig {
  const char* name;
  StoreOptions options;
  uint64_t large_pages;
};

class CrashSweep : public testing::TestWithParam<SweepConfig> {};

// A freshly created store: the sweep starts after the file's creation.
std::vector<uint8_t> created_store(const StoreOptions& options) {
  FakeBackend disk;
  VORN_CHECK(open_store(disk.share(), options) != nullptr, "a created store");
  return disk.contents();
}

// Runs the workload on `disk` as the engine would: a failed transaction is rolled
// back, a failed commit is not, and the page manager is closed at the end.
Expectation run_until_crash(SimulatedDisk& disk, const SweepConfig& config) {
  Expectation expectation{CommitSnapshot{}, std::nullopt};
  std::shared_ptr<PageManager> pages = open_store(disk.share(), config.options);
  if (pages == nullptr) return expectation;
  Workload workload(*pages, expectation, config.large_pages);
  if (workload.run().is_err() && workload.failed_in_transaction()) pages->discard_uncommitted_pages();
  (void)pages->close();
  return expectation;
}

std::string describe(const CommitSnapshot& snapshot) {
  return "commit " + std::to_string(snapshot.transaction_id.raw) +
         (snapshot.data_root.has_value() ? " with roots" : " without roots");
}

TEST_P(CrashSweep, EveryCrashImageReopensAtTheLastDurableOrTheInFlightCommit) {
  const SweepConfig& config = GetParam();
  const std::vector<uint8_t> created = created_store(config.options);

  uint64_t operations = 0;
  {
    SimulatedDisk disk(created);
    const Expectation complete = run_until_crash(disk, config);
    ASSERT_FALSE(complete.in_flight.has_value());
    ASSERT_EQ(complete.durable, snapshot_of(WORKLOAD_COMMITS + 1)) << "the workload ends with a synced commit";
    operations = disk.operations();
  }

  uint64_t images = 0;
  // One buffer for every image, so that each is built in memory already touched.
  std::vector<uint8_t> image;
  for (uint64_t crash_point = 1; crash_point <= operations; ++crash_point) {
    SCOPED_TRACE("crash at operation " + std::to_string(crash_point));
    SimulatedDisk disk(created);
    disk.crash_at_operation(crash_point);
    Expectation expectation;
    try {
      expectation = run_until_crash(disk, config);
    } catch (const InternalFailure& failure) {
      FAIL() << "internal failure while crashing: " << failure.what();
    }
    ASSERT_TRUE(disk.crashed());
    for (const CrashSelection& selection : disk.crash_selections(CrashImagePlan{4, 4, crash_point})) {
      SCOPED_TRACE(selection.name);
      ++images;
      disk.build_image(selection, image);
      auto store = std::make_unique<FakeBackend>(std::move(image));
      std::unique_ptr<FakeBackend> handle = store->share();
      try {
        Result<std::shared_ptr<PageManager>, OpenError> reopened =
            PageManager::open(std::move(store), true, config.options.page_size, config.options.region_size,
                              config.options.cache_budget);
        ASSERT_TRUE(reopened.is_ok()) << reopened.error().display();
        const CommitSlot primary = reopened.value()->lock_state()->header.primary();
        const CommitSnapshot found{primary.transaction_id, primary.data_root, primary.system_root};
        EXPECT_TRUE(expectation.allows(found))
            << "reopened at " << describe(found) << "; durable " << describe(expectation.durable)
            << (expectation.in_flight.has_value() ? ", in flight " + describe(*expectation.in_flight) : "");
      } catch (const InternalFailure& failure) {
        FAIL() << "internal failure on reopen: " << failure.what();
      }
      image = handle->take_contents();
    }
  }
  std::cout << config.name << ": " << operations << " crash points, " << images << " images\n";
}

INSTANTIATE_TEST_SUITE_P(
    PageSizes, CrashSweep,
    testing::Values(SweepConfig{"page size 4096", StoreOptions{4096, std::nullopt, uint64_t{1} << 30}, 64},
                    SweepConfig{"page size 1024, regions of 8 pages, small cache",
                                StoreOptions{1024, 8 * 1024, 48 * 1024}, 8}),
    [](const testing::TestParamInfo<SweepConfig>& info) {
      return info.param.options.page_size == 4096 ? std::string("Page4096") : std::string("Page1024SmallRegions");
    });

}  // namespace
}  // namespace vorn
