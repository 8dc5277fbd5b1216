#pragma once

// A write transaction's worth of state for tests of the tree mutation: a store over the
// fault-injecting backend, one WritableTree with its freed-page list and a tracking page
// tracker, simulated commits, and the page accounting that a change must keep: every
// page the tree ever held is still reachable, listed as freed, or free again, never two
// of these at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/tree_store/btree/writable_tree.h"
#include "engine/tree_store/btree_base/tree_shape.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "engine/tree_store/page_store/page_number.h"
#include "engine/tree_store/page_store/page_tracker.h"
#include "engine/tree_store/page_store/transaction_id.h"
#include "tests/support/fake_backend.h"
#include "tests/support/page_store_harness.h"
#include "tests/support/tree_checker.h"

namespace vorn::test_support {

class WritableTreeHarness {
 public:
  using PageSet = std::unordered_set<PageNumber, PageNumberHash>;

  explicit WritableTreeHarness(const TreeShape& shape, uint32_t page_size = 4096);
  WritableTreeHarness(const TreeShape& shape, const StoreOptions& options);

  PageManager& mem() { return *mem_; }
  const std::shared_ptr<PageManager>& shared_mem() const { return mem_; }
  FakeBackend& disk() { return *disk_; }
  WritableTree& tree() { return *tree_; }
  const TreeShape& shape() const { return shape_; }
  const SharedFreedPages& freed_pages() const { return freed_pages_; }
  const SharedPageTracker& tracker() const { return tracker_; }

  // Copies of the freed-page list and of the tracker's pages.
  std::vector<PageNumber> freed() const;
  PageSet tracked() const;
  // The pages of the tree as it was last committed.
  const PageSet& committed() const { return committed_; }

  // The whole tree, checked.
  TreeCheck check() const;
  // Problems of the page accounting against `check` (empty when every page is
  // accounted for exactly once).
  std::vector<std::string> account(const TreeCheck& check) const;

  // Resolves the pending checksums, commits the tree's root as the data root, frees the
  // pages the transaction listed as freed (no reader is left to see them) and starts the
  // next transaction with an empty list and a fresh tracker. Returns the problems found
  // in the tree and its accounting before the commit.
  std::vector<std::string> commit();

 private:
  TreeShape shape_;
  std::unique_ptr<FakeBackend> disk_;
  std::shared_ptr<PageManager> mem_;
  SharedFreedPages freed_pages_;
  SharedPageTracker tracker_;
  std::unique_ptr<WritableTree> tree_;
  TransactionId last_commit_;
  PageSet committed_;
};

}  // namespace vorn::test_support
