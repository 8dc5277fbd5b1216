/*
 * Keeps a set of page numbers that changes only while the state is Tracking; deactivate() and
 * close() both empty it and differ in whether later inserts and removes are ignored or fail.
 */
#include "engine/tree_store/page_store/page_tracker.h"

#include <utility>

#include "engine/base/allocation_faults.h"
#include "engine/base/internal_failure.h"

namespace vorn {

namespace {
constexpr const char* CLOSED_TEXT = "Page tracker is closed";
}

void PageTracker::insert(PageNumber page) {
  switch (state_) {
    case State::Inactive: return;
    case State::Tracking:
      VORN_CHECK(pages_.insert(page).second, "assertion failed: x.insert(page)");
      return;
    case State::Closed: internal_failure(CLOSED_TEXT);
  }
}

Result<void, EngineError> PageTracker::try_insert(PageNumber page) {
  // Asked only while Tracking, as the other states record nothing; a refusal comes before
  // insert(), so the set is unchanged.
  if (state_ == State::Tracking && allocation_faults::refuse()) return Err{EngineError::out_of_memory(std::nullopt)};
  return out_of_memory_as_error([&]() -> Result<void, EngineError> {
    insert(page);
    return ok();
  });
}

void PageTracker::remove(PageNumber page) {
  switch (state_) {
    case State::Inactive: return;
    case State::Tracking:
      VORN_CHECK(pages_.erase(page) == 1, "assertion failed: x.remove(&page)");
      return;
    case State::Closed: internal_failure(CLOSED_TEXT);
  }
}

void PageTracker::deactivate() {
  state_ = State::Inactive;
  PageSet().swap(pages_);
}

PageTracker::PageSet PageTracker::close() {
  state_ = State::Closed;
  // The exchange leaves an empty set behind for certain, which a bare move would not promise.
  return std::exchange(pages_, PageSet());
}

}  // namespace vorn
