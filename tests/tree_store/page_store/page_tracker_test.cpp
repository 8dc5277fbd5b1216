/*
 * Drives a page tracker through its inactive, tracking and closed states, checking what insert and
 * remove do in each. Rejected calls are expected to throw InternalFailure, whose text is compared
 * exactly, so rewording a message breaks these tests. Closing hands back the recorded pages.
 */
#include "engine/tree_store/page_store/page_tracker.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/base/internal_failure.h"

namespace vorn {
namespace {

// Copies the message out before the exception is destroyed; other exception types pass through and
// fail the test.
std::string failure_text(const std::function<void()>& action) {
  try {
    action();
  } catch (const InternalFailure& failure) {
    return failure.what();
  }
  // No failure gives an empty string, which cannot match an expected message.
  return "";
}

TEST(PageTracker, InactiveIgnoresInsertsAndRemoves) {
  PageTracker tracker;
  tracker.insert(PageNumber(0, 1, 0));
  tracker.remove(PageNumber(0, 2, 0));
  EXPECT_EQ(tracker.state(), PageTracker::State::Inactive);
  EXPECT_TRUE(tracker.close().empty());
  EXPECT_EQ(tracker.state(), PageTracker::State::Closed);
}

TEST(PageTracker, TrackingRecordsEachPageOnceAndRemovesOnlyRecordedPages) {
  PageTracker tracker = PageTracker::tracking();
  tracker.insert(PageNumber(0, 1, 0));
  tracker.insert(PageNumber(0, 1, 1));
  EXPECT_EQ(failure_text([&] { tracker.insert(PageNumber(0, 1, 0)); }),
            "assertion failed: x.insert(page)");
  tracker.remove(PageNumber(0, 1, 1));
  EXPECT_EQ(failure_text([&] { tracker.remove(PageNumber(0, 1, 1)); }),
            "assertion failed: x.remove(&page)");
  // Two inserts less one removal leave one page, so neither rejected call may have altered the
  // set.
  const PageTracker::PageSet pages = tracker.close();
  EXPECT_EQ(pages, PageTracker::PageSet({PageNumber(0, 1, 0)}));
}

TEST(PageTracker, ClosedRefusesInsertAndRemove) {
  PageTracker tracker = PageTracker::closed();
  EXPECT_EQ(failure_text([&] { tracker.insert(PageNumber(0, 1, 0)); }), "Page tracker is closed");
  EXPECT_EQ(failure_text([&] { tracker.remove(PageNumber(0, 1, 0)); }), "Page tracker is closed");
}

TEST(PageTracker, DeactivatingDropsTheRecordedSet) {
  PageTracker tracker = PageTracker::tracking();
  tracker.insert(PageNumber(2, 3, 0));
  tracker.deactivate();
  EXPECT_EQ(tracker.state(), PageTracker::State::Inactive);
  EXPECT_TRUE(tracker.pages().empty());
}

}  // namespace
}  // namespace vorn
