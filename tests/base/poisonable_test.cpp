#include "engine/base/poisonable.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "engine/error.h"

namespace vorn {
namespace {

// These tests take one lock at a time; lock_rank_test.cpp covers the order.
constexpr LockRank ANY_RANK = LockRank::PageTracker;

TEST(Poisonable, LockHeldWhileUnwindingPoisonsIt) {
  Poisonable<int> lock(ANY_RANK, 1);
  EXPECT_THROW(
      {
        auto guard = lock.lock().unwrap();
        *guard = 2;
        internal_failure("boom");
      },
      InternalFailure);
  EXPECT_TRUE(lock.is_poisoned());
  auto later = lock.lock();
  ASSERT_TRUE(later.is_err());
  EXPECT_EQ(EngineError(later.take_error()).display().rfind("Poisoned internal lock: ", 0), 0u);
}

TEST(Poisonable, GuardReleasedNormallyLeavesLockUsable) {
  Poisonable<int> lock(ANY_RANK, 1);
  { *lock.lock().unwrap() = 5; }
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_EQ(*lock.lock().unwrap(), 5);
}

// A guard taken while another exception is already in flight (inside a destructor run
// by unwinding, say) and released before that exception ends must not poison.
TEST(Poisonable, GuardTakenDuringUnwindingAndReleasedCleanlyDoesNotPoison) {
  Poisonable<int> lock(ANY_RANK, 0);
  struct TakesLockOnDestruction {
    Poisonable<int>* lock;
    ~TakesLockOnDestruction() { *lock->lock().unwrap() += 1; }
  };
  EXPECT_THROW(
      {
        TakesLockOnDestruction taker{&lock};
        internal_failure("boom");
      },
      InternalFailure);
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_EQ(*lock.lock().unwrap(), 1);
}

// A guard taken while one exception is in flight and left by a second one, thrown and
// caught inside the same destructor, poisons: the count it took at lock is not zero.
TEST(Poisonable, GuardTakenDuringUnwindingAndLeftByAnotherFailurePoisons) {
  Poisonable<int> lock(ANY_RANK, 0);
  struct FailsHoldingLockOnDestruction {
    Poisonable<int>* lock;
    ~FailsHoldingLockOnDestruction() {
      try {
        auto guard = lock->lock().unwrap();
        *guard = 7;
        internal_failure("second");
      } catch (const InternalFailure&) {
      }
    }
  };
  EXPECT_THROW(
      {
        FailsHoldingLockOnDestruction failing{&lock};
        internal_failure("first");
      },
      InternalFailure);
  EXPECT_TRUE(lock.is_poisoned());
}

// The guards read the in-flight count from the runtime's own per-thread state; it must
// agree with the standard library's at every depth of nested unwinding.
TEST(Poisonable, ExceptionCountAgreesWithTheStandardLibrary) {
  std::vector<std::pair<int, unsigned int>> seen;
  struct Records {
    std::vector<std::pair<int, unsigned int>>* seen;
    int depth;
    ~Records() {
      seen->emplace_back(std::uncaught_exceptions(), detail::exception_globals()->uncaught_exceptions);
      if (depth == 0) return;
      try {
        Records inner{seen, depth - 1};
        throw std::runtime_error("nested");
      } catch (const std::runtime_error&) {
      }
    }
  };
  seen.emplace_back(std::uncaught_exceptions(), detail::exception_globals()->uncaught_exceptions);
  try {
    Records outer{&seen, 2};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  ASSERT_EQ(seen.size(), 4u);
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].first, static_cast<int>(i));
    EXPECT_EQ(static_cast<int>(seen[i].second), seen[i].first);
  }
}

// The forms that treat a poisoned lock as a broken invariant: their guards poison on
// unwinding as lock()'s do, and a poisoned lock fails with the text of a failed unwrap.
struct OrFailCase {
  const char* name;
  std::function<void(Poisonable<int>&, PoisonableShared<int>&)> hold_and_fail;
  std::function<bool(Poisonable<int>&, PoisonableShared<int>&)> poisoned;
  std::function<void(Poisonable<int>&, PoisonableShared<int>&)> take_again;
};

TEST(PoisonableOrFail, GuardsPoisonOnUnwindingAndPoisonedLocksFailAsAnUnwrap) {
  const std::vector<OrFailCase> cases = {
      {"lock_or_fail",
       [](Poisonable<int>& lock, PoisonableShared<int>&) {
         auto guard = lock_or_fail(lock);
         *guard = 2;
         internal_failure("boom");
       },
       [](Poisonable<int>& lock, PoisonableShared<int>&) { return lock.is_poisoned(); },
       [](Poisonable<int>& lock, PoisonableShared<int>&) { static_cast<void>(lock_or_fail(lock)); }},
      {"lock_or_fail (shared)",
       [](Poisonable<int>&, PoisonableShared<int>& shared) {
         auto guard = lock_or_fail(shared);
         *guard = 2;
         internal_failure("boom");
       },
       [](Poisonable<int>&, PoisonableShared<int>& shared) { return shared.is_poisoned(); },
       [](Poisonable<int>&, PoisonableShared<int>& shared) { static_cast<void>(read_or_fail(shared)); }},
  };
  for (const OrFailCase& c : cases) {
    SCOPED_TRACE(c.name);
    Poisonable<int> lock(ANY_RANK, 1);
    PoisonableShared<int> shared(ANY_RANK, 1);
    EXPECT_THROW(c.hold_and_fail(lock, shared), InternalFailure);
    EXPECT_TRUE(c.poisoned(lock, shared));
    try {
      c.take_again(lock, shared);
      ADD_FAILURE() << "a poisoned lock was handed out";
    } catch (const InternalFailure& failure) {
      EXPECT_STREQ(failure.what(), UNWRAP_TEXT);
    }
  }
  // Released normally, they leave the locks usable, and a shared guard never poisons.
  Poisonable<int> lock(ANY_RANK, 1);
  PoisonableShared<int> shared(ANY_RANK, 1);
  { *lock_or_fail(lock) = 4; }
  { *lock_or_fail(shared) = 5; }
  EXPECT_THROW(
      {
        auto reader = read_or_fail(shared);
        internal_failure("boom");
      },
      InternalFailure);
  EXPECT_EQ(*lock_or_fail(lock), 4);
  EXPECT_EQ(*read_or_fail(shared), 5);
}

TEST(Poisonable, MovedGuardPoisonsOnlyOnce) {
  Poisonable<int> lock(ANY_RANK, 0);
  {
    auto first = lock.lock().unwrap();
    auto second = std::move(first);
    *second = 3;
  }
  EXPECT_FALSE(lock.is_poisoned());
}

TEST(Poisonable, TryLockGivesNothingWhileAnotherThreadHoldsItAndRefusesAPoisonedLock) {
  Poisonable<int> lock(ANY_RANK, 7);
  {
    auto held = lock.lock().take_value();
    std::thread other([&] {
      auto tried = lock.try_lock();
      ASSERT_TRUE(tried.is_ok());
      EXPECT_FALSE(tried.take_value().has_value());
    });
    other.join();
  }
  {
    auto tried = lock.try_lock();
    ASSERT_TRUE(tried.is_ok());
    auto guard = tried.take_value();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(**guard, 7);
  }
  try {
    auto guard = lock.try_lock().take_value();
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.try_lock().is_err());
}

TEST(PoisonableShared, WriterUnwindingPoisonsReadersAndWriters) {
  PoisonableShared<int> lock(ANY_RANK, 1);
  EXPECT_THROW(
      {
        auto guard = lock.write().unwrap();
        internal_failure("boom");
      },
      InternalFailure);
  EXPECT_TRUE(lock.read().is_err());
  EXPECT_TRUE(lock.write().is_err());
}

TEST(PoisonableShared, ReaderUnwindingDoesNotPoison) {
  PoisonableShared<int> lock(ANY_RANK, 1);
  EXPECT_THROW(
      {
        auto guard = lock.read().unwrap();
        internal_failure("boom");
      },
      InternalFailure);
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_EQ(*lock.read().unwrap(), 1);
}

TEST(PoisonableShared, ReadersShareTheLock) {
  PoisonableShared<int> lock(ANY_RANK, 7);
  auto first = lock.read().unwrap();
  int seen = 0;
  std::thread other([&] { seen = *lock.read().unwrap(); });
  other.join();
  EXPECT_EQ(seen, 7);
  EXPECT_EQ(*first, 7);
}

}  // namespace
}  // namespace vorn
