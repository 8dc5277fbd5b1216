/*
 * Checks that a lock taken against the rank order is refused with a text naming both locks, and
 * that the ranks a thread holds are forgotten exactly when their guards let go. Each test holds
 * one lock and tries another inside failure_text, which turns a refusal into a string to compare.
 * The later tests use such a probe to see which ranks still count as held after a reset, a move, a
 * refusal or a poisoning.
 */
#include "engine/base/lock_rank.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/base/poisonable.h"
#include "tests/support/failure_text.h"

namespace vorn {
namespace {

using test_support::failure_text;
using test_support::NO_FAILURE;

class LockRankCheck : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running; without the checks, the nestings expected to
  // fail would go through.
  void SetUp() override {
    if (!LOCK_RANKS_CHECKED) GTEST_SKIP() << "this build does not check lock ranks (VORN_LOCK_RANKS is off)";
  }
};

// Takes `second` while holding `first`; the text of the failure, or NO_FAILURE.
std::string nested(LockRank first, LockRank second) {
  // Two separate locks, one exclusive and one shared, so a pair of equal ranks is refused for the
  // rank alone, and a read is held to the order too.
  Poisonable<int> outer(first, 0);
  PoisonableShared<int> inner(second, 0);
  auto held = outer.lock().unwrap();
  return failure_text([&] { auto taken = inner.read().unwrap(); });
}

struct NestingCase {
  const char* name;
  LockRank first;
  LockRank second;
  std::string expected;
};

TEST_F(LockRankCheck, NestedLocksFollowTheTable) {
  const std::vector<NestingCase> cases = {
      {"in order", LockRank::TransactionTracker, LockRank::FreedPages, NO_FAILURE},
      {"skipping ranks", LockRank::Store, LockRank::InMemoryBackend, NO_FAILURE},
      {"out of order", LockRank::PageManagerState, LockRank::TransactionTracker,
       "lock order: taking the transaction tracker lock while holding the page manager state lock"},
      {"one rank nested", LockRank::ReadCacheStripe, LockRank::ReadCacheStripe,
       "lock order: taking the read-cache stripe lock while holding the read-cache stripe lock"},
      {"page set before state", LockRank::UncommittedPages, LockRank::PageManagerState,
       "lock order: taking the page manager state lock while holding the uncommitted pages lock"},
  };
  for (const NestingCase& c : cases) EXPECT_EQ(nested(c.first, c.second), c.expected) << c.name;
}

TEST_F(LockRankCheck, ReleasesInAnyOrderForgetExactlyTheReleasedRank) {
  Poisonable<int> tracker(LockRank::TransactionTracker, 0);
  Poisonable<int> freed(LockRank::FreedPages, 0);
  std::optional<Poisonable<int>::Guard> outer(tracker.lock().unwrap());
  std::optional<Poisonable<int>::Guard> inner(freed.lock().unwrap());
  outer.reset();
  // Only freed is still held, so this refusal comes from its rank, although tracker itself is free
  // again.
  EXPECT_NE(failure_text([&] { auto again = tracker.lock().unwrap(); }), NO_FAILURE);
  inner.reset();
  EXPECT_EQ(failure_text([&] { auto again = tracker.lock().unwrap(); }), NO_FAILURE);
}

TEST_F(LockRankCheck, MovedGuardReleasesItsRankOnce) {
  Poisonable<int> state(LockRank::PageManagerState, 0);
  Poisonable<int> tracker(LockRank::PageTracker, 0);
  {
    // Declared outside the inner block so that the guard moved into it outlives first, whose
    // destructor must not give up the rank.
    std::optional<Poisonable<int>::Guard> moved;
    {
      auto first = state.lock().unwrap();
      moved.emplace(std::move(first));
    }
    EXPECT_NE(failure_text([&] { auto taken = tracker.lock().unwrap(); }), NO_FAILURE);
  }
  EXPECT_EQ(failure_text([&] { auto taken = tracker.lock().unwrap(); }), NO_FAILURE);
  // A second release of the moved-from guard would have left the count below zero, and
  // this nesting would then pass unnoticed.
  auto held = state.lock().unwrap();
  EXPECT_NE(failure_text([&] { auto taken = tracker.lock().unwrap(); }), NO_FAILURE);
}

TEST_F(LockRankCheck, RefusedOrPoisonedLockHoldsNoRank) {
  Poisonable<int> state(LockRank::PageManagerState, 0);
  Poisonable<int> tracker(LockRank::PageTracker, 0);
  {
    auto held = state.lock().unwrap();
    EXPECT_NE(failure_text([&] { auto taken = tracker.lock().unwrap(); }), NO_FAILURE);
  }
  EXPECT_THROW(
      {
        auto guard = state.lock().unwrap();
        internal_failure("holder failed");
      },
      InternalFailure);
  EXPECT_TRUE(state.lock().is_err());
  // Passes only if nothing was left behind: a rank kept from the refused tracker lock or from the
  // poisoned state lock would make this a refusal.
  EXPECT_EQ(failure_text([&] { auto taken = tracker.lock().unwrap(); }), NO_FAILURE);
}

}  // namespace
}  // namespace vorn
