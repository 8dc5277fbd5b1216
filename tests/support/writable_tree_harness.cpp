#include "tests/support/writable_tree_harness.h"

#include <gtest/gtest.h>

#include "engine/transaction_tracker.h"

namespace vorn::test_support {

WritableTreeHarness::WritableTreeHarness(const TreeShape& shape, uint32_t page_size)
    : WritableTreeHarness(shape, StoreOptions{.page_size = page_size}) {}

WritableTreeHarness::WritableTreeHarness(const TreeShape& shape, const StoreOptions& options)
    : shape_(shape),
      disk_(std::make_unique<FakeBackend>()),
      freed_pages_(make_shared_freed_pages()),
      tracker_(make_shared_page_tracker(PageTracker::tracking())) {
  mem_ = open_store(disk_->share(), options);
  if (mem_ == nullptr) return;
  Result<TransactionId, EngineError> opened = finish_open(*mem_);
  if (opened.is_err()) {
    ADD_FAILURE() << "finish_open failed: " << opened.error().display();
    return;
  }
  last_commit_ = opened.take_value();
  tree_ = std::make_unique<WritableTree>(shape_, std::nullopt, mem_, TxnGuard::detached(), freed_pages_, tracker_);
}

std::vector<PageNumber> WritableTreeHarness::freed() const { return *freed_pages_->lock().take_value(); }

WritableTreeHarness::PageSet WritableTreeHarness::tracked() const { return tracker_->lock().take_value()->pages(); }

TreeCheck WritableTreeHarness::check() const { return check_tree(*mem_, shape_, tree_->tree_root()); }

std::vector<std::string> WritableTreeHarness::account(const TreeCheck& check) const {
  std::vector<std::string> problems;
  const PageSet tracked_pages = tracked();
  PageSet reachable;
  for (const PageNumber& page : check.pages) {
    reachable.insert(page);
    if (committed_.contains(page)) continue;
    if (!tracked_pages.contains(page)) problems.push_back("reachable page " + page.debug_string() + " is not tracked");
    if (!mem_->uncommitted(page)) problems.push_back("reachable page " + page.debug_string() + " is not uncommitted");
  }
  for (const PageNumber& page : tracked_pages) {
    if (!reachable.contains(page)) problems.push_back("tracked page " + page.debug_string() + " is unreachable");
  }
  PageSet listed;
  for (const PageNumber& page : freed()) {
    if (!listed.insert(page).second) problems.push_back("page " + page.debug_string() + " listed as freed twice");
    if (!committed_.contains(page)) problems.push_back("listed page " + page.debug_string() + " is not committed");
    if (reachable.contains(page)) problems.push_back("listed page " + page.debug_string() + " is still reachable");
  }
  for (const PageNumber& page : committed_) {
    if (!reachable.contains(page) && !listed.contains(page))
      problems.push_back("committed page " + page.debug_string() + " is lost");
  }
  return problems;
}

std::vector<std::string> WritableTreeHarness::commit() {
  TreeCheck before = check();
  std::vector<std::string> problems = before.problems;
  const std::vector<std::string> accounting = account(before);
  problems.insert(problems.end(), accounting.begin(), accounting.end());

  Result<std::optional<TreeRoot>, EngineError> resolved = tree_->resolve_pending_checksums();
  if (resolved.is_err()) {
    problems.push_back("resolve: " + resolved.error().display());
    return problems;
  }
  last_commit_ = last_commit_.next();
  Result<void, EngineError> committed = mem_->commit(resolved.value(), std::nullopt, last_commit_, false, TrimMode::Off);
  if (committed.is_err()) {
    problems.push_back("commit: " + committed.error().display());
    return problems;
  }
  PageTracker quiet;
  for (const PageNumber& page : freed()) mem_->free(page, quiet);
  freed_pages_->lock().take_value()->clear();
  *tracker_->lock().take_value() = PageTracker::tracking();

  const TreeCheck after = check();
  problems.insert(problems.end(), after.problems.begin(), after.problems.end());
  committed_ = PageSet(after.pages.begin(), after.pages.end());
  return problems;
}

}  // namespace vorn::test_support
