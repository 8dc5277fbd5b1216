#pragma once

// The record of the pages one side of a write transaction allocates, shared by
// reference count between its catalog, its trees and the page builders, and always
// used under its own mutex (SharedPageTracker). The builders insert every page they
// allocate; the page manager's frees remove the page they free.
//
// Three states: Inactive ignores inserts and removes; Tracking holds a set, in which a
// page may be inserted only once and removed only when present; Closed refuses both
// ("Page tracker is closed"). Switching states and taking the set belong to the write
// transaction.

#include <memory>
#include <unordered_set>

#include "engine/base/poisonable.h"
#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/page_store/page_number.h"

namespace vorn {

class PageTracker {
 public:
  enum class State : uint8_t { Inactive, Tracking, Closed };
  using PageSet = std::unordered_set<PageNumber, PageNumberHash>;

  // Inactive.
  PageTracker() = default;
  static PageTracker inactive() { return PageTracker(State::Inactive); }
  // Tracking, with an empty set.
  static PageTracker tracking() { return PageTracker(State::Tracking); }
  static PageTracker closed() { return PageTracker(State::Closed); }

  State state() const { return state_; }
  // The pages recorded so far; empty unless Tracking.
  const PageSet& pages() const { return pages_; }

  // Tracking: fails with "assertion failed: x.insert(page)" when the page is already
  // recorded. Closed: fails with "Page tracker is closed".
  void insert(PageNumber page);
  // insert() for a holder of the tracker's mutex: a want of memory for the record is
  // OutOfMemory, with the tracker unchanged, rather than a std::bad_alloc that would
  // poison the mutex.
  Result<void, EngineError> try_insert(PageNumber page);
  // Tracking: fails with "assertion failed: x.remove(&page)" when the page is not
  // recorded. Closed: fails with "Page tracker is closed".
  void remove(PageNumber page);

  // Back to Inactive, dropping any recorded set.
  void deactivate();
  // Takes the recorded set (empty unless Tracking) and leaves the tracker Closed.
  PageSet close();

 private:
  explicit PageTracker(State state) : state_(state) {}
  State state_ = State::Inactive;
  PageSet pages_;
};

// The form the transaction's catalogs and trees share.
using SharedPageTracker = std::shared_ptr<Poisonable<PageTracker>>;

inline SharedPageTracker make_shared_page_tracker(PageTracker tracker) {
  return std::make_shared<Poisonable<PageTracker>>(LockRank::PageTracker, std::move(tracker));
}

}  // namespace vorn
