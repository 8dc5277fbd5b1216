/*
 * Runs one mutable tree over a test store through successive write transactions and cross-checks
 * the pages it uses. Each adopted root gets a new WritableTree that shares the store's page
 * manager, the tracker and one freed-page list, so a mutation leaves its traces where the harness
 * can read them back. A full check walks the tree, then compares its pages with the tracked, the
 * listed and the last committed sets. A commit makes that check first, and afterwards the pages it
 * reaches become the committed set for the next round.
 */
#include "tests/support/writable_tree_harness.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "engine/base/internal_failure.h"
#include "engine/base/required.h"
#include "engine/transaction_tracker.h"
#include "engine/tree_store/page_store/cache_hint.h"
#include "tests/support/expect_ok.h"
#include "tests/support/page_accounting.h"

namespace vorn::test_support {

WritableTreeHarness::WritableTreeHarness(const TreeShape& shape, uint32_t page_size)
    : WritableTreeHarness(shape, StoreOptions{.page_size = page_size}) {}

WritableTreeHarness::WritableTreeHarness(const TreeShape& shape, const StoreOptions& options)
    : shape_(shape), store_(open_tree_store(options)), freed_pages_(make_shared_freed_pages()) {
  // The accessors dereference tree_ without a check, so even an empty harness needs a tree object
  // from the start.
  adopt(std::nullopt);
}

void WritableTreeHarness::build(const std::vector<Entry>& entries, TreeLayout layout, bool committed) {
  VORN_CHECK(!tree_->tree_root().has_value(), "assertion failed: the harness's tree is empty before a build");
  // Written as the transaction's own pages either way; a commit resolves the checksums
  // as it would for any tree.
  layout.pending = true;
  // Building over a tree that already had pages would leave them tracked but unreachable, or
  // committed but lost, hence the check above.
  adopt(build_tree(store_, shape_, entries, layout));
  if (committed) {
    const std::vector<std::string> found = commit();
    EXPECT_EQ(found, std::vector<std::string>()) << "committing the built tree";
  }
}

// Leaves the freed list, the tracker and committed_ as they are: the new tree carries on in the
// same transaction, and the old tree's pages are not freed here.
void WritableTreeHarness::adopt(std::optional<TreeRoot> root) {
  tree_ = std::make_unique<WritableTree>(shape_, root, store_.pages, TxnGuard::detached(), freed_pages_,
                                         store_.tracker);
}

TreeRoot WritableTreeHarness::root() const { return required(tree_->tree_root()); }

PageRef WritableTreeHarness::page(PageNumber number) const {
  return expect_ok(store_.pages->read_page(number, CacheHint::MayBeDirty));
}

// The lock's guard lives until the end of the full expression, so the list is copied while still
// locked.
std::vector<PageNumber> WritableTreeHarness::freed() const { return *expect_ok(freed_pages_->lock()); }

WritableTreeHarness::PageSet WritableTreeHarness::tracked() const {
  return expect_ok(store_.tracker->lock())->pages();
}

TreeCheck WritableTreeHarness::check() const { return check_tree(*store_.pages, shape_, tree_->tree_root()); }

// Suppose the last commit had pages {1, 2} and the tree now reaches {1, 3}, with 3 tracked and 2
// listed: nothing is reported. Without 2 in the list, page 2 is lost; with 3 untracked, page 3 is
// reported as such.
std::vector<std::string> WritableTreeHarness::account(const TreeCheck& check) const {
  std::vector<std::string> problems;
  PageManager& mem = *store_.pages;
  const PageSet tracked_pages = tracked();
  PageSet reachable;
  for (const PageNumber& page : check.pages) {
    reachable.insert(page);
    // Pages of the last commit belong to no running transaction, so they are exempt from the two
    // tests below.
    if (committed_.contains(page)) continue;
    if (!tracked_pages.contains(page)) problems.push_back("reachable page " + page.debug_string() + " is not tracked");
    if (!mem.uncommitted(page)) problems.push_back("reachable page " + page.debug_string() + " is not uncommitted");
  }
  for (const PageNumber& page : tracked_pages) {
    if (!reachable.contains(page)) problems.push_back("tracked page " + page.debug_string() + " is unreachable");
  }
  const std::vector<PageNumber> listed_pages = freed();
  PageSet listed;
  for (const PageNumber& page : listed_pages) {
    if (!listed.insert(page).second) problems.push_back("page " + page.debug_string() + " listed as freed twice");
    if (!committed_.contains(page)) problems.push_back("listed page " + page.debug_string() + " is not committed");
    if (reachable.contains(page)) problems.push_back("listed page " + page.debug_string() + " is still reachable");
  }
  for (const PageNumber& page : committed_) {
    if (!reachable.contains(page) && !listed.contains(page))
      problems.push_back("committed page " + page.debug_string() + " is lost");
  }

  // The allocators' side: a page still reached or waiting in the list must stay allocated,
  // and no two of them may cover the same order-0 page, or it could be handed out twice.
  // A page reached twice or listed twice is reported above already.
  const Order0Set free = free_order0_pages(mem);
  std::map<Order0Page, PageNumber> owners;
  // emplace keeps the first owner of a part, so the later page is the one reported. A page claimed
  // as both reachable and listed finds itself as owner, which is no overlap. Each claim stops at
  // its first problem.
  const auto claim = [&](const PageNumber& page, const char* role) {
    const std::vector<Order0Page> parts = order0_pages_of(page);
    for (const Order0Page& part : parts) {
      const auto [owner, fresh] = owners.emplace(part, page);
      if (!fresh && owner->second != page) {
        problems.push_back(std::string(role) + " page " + page.debug_string() + " overlaps page " +
                           owner->second.debug_string());
        return;
      }
    }
    for (const Order0Page& part : parts) {
      if (free.contains(part)) {
        problems.push_back(std::string(role) + " page " + page.debug_string() + " is free in the allocators");
        return;
      }
    }
  };
  for (const PageNumber& page : reachable) claim(page, "reachable");
  for (const PageNumber& page : listed) claim(page, "listed");
  return problems;
}

std::vector<std::string> WritableTreeHarness::problems() const {
  // One walk serves both halves, so the accounting is judged against the same pages as the
  // structure.
  const TreeCheck now = check();
  std::vector<std::string> found = now.problems;
  const std::vector<std::string> accounting = account(now);
  found.insert(found.end(), accounting.begin(), accounting.end());
  return found;
}

// Problems found beforehand do not stop the commit. If a step fails, the function returns early
// with the freed list, the tracker and committed_ still those of the unfinished transaction.
std::vector<std::string> WritableTreeHarness::commit() {
  std::vector<std::string> found = problems();
  PageManager& mem = *store_.pages;
  Result<std::optional<TreeRoot>, EngineError> resolved = tree_->resolve_pending_checksums();
  if (resolved.is_err()) {
    found.push_back("resolve: " + resolved.error().display());
    return found;
  }
  Result<TransactionId, EngineError> latest = mem.latest_transaction_id();
  if (latest.is_err()) {
    found.push_back("latest transaction id: " + latest.error().display());
    return found;
  }
  Result<void, EngineError> committed =
      mem.commit(resolved.value(), std::nullopt, latest.value().next(), false, TrimMode::Off);
  if (committed.is_err()) {
    found.push_back("commit: " + committed.error().display());
    return found;
  }
  PageTracker quiet;
  // Freed after the commit has succeeded, since until then the previous commit's tree still refers
  // to these pages. freed() returns a copy, so the list is not locked during the loop.
  for (const PageNumber& page : freed()) mem.free(page, quiet);
  expect_ok(freed_pages_->lock())->clear();
  *expect_ok(store_.tracker->lock()) = PageTracker::tracking();

  const TreeCheck after = check();
  found.insert(found.end(), after.problems.begin(), after.problems.end());
  // Taken from the tree as it stands after the commit; the next account() measures against this
  // set.
  committed_ = PageSet(after.pages.begin(), after.pages.end());
  return found;
}

}  // namespace vorn::test_support
