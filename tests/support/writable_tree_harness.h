#pragma once

// A write transaction's worth of state for tests of the tree mutation: a store over the
// fault-injecting backend, one WritableTree with its freed-page list and a tracking page
// tracker, trees written from entries as the transaction's own pages or an earlier
// commit's, simulated commits, and the page accounting that a change must keep.
//
// The accounting: every page the tree reaches is either the last commit's or one the
// transaction allocated and tracks; every tracked page is reachable; every listed
// (freed) page belongs to the last commit, is no longer reachable and is listed once;
// every page of the last commit is reachable or listed; and no reachable or listed page
// is free in the allocators or shares an order-0 page with another of them. Pages a
// test allocates itself, outside the tree, are left to it.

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
#include "engine/tree_store/page_store/page_ref.h"
#include "engine/tree_store/page_store/page_tracker.h"
#include "engine/tree_store/page_store/tree_root.h"
#include "tests/support/fake_backend.h"
#include "tests/support/page_store_harness.h"
#include "tests/support/tree_checker.h"
#include "tests/support/tree_fixture.h"
#include "tests/support/tree_pages.h"

namespace vorn::test_support {

class WritableTreeHarness {
 public:
  using PageSet = std::unordered_set<PageNumber, PageNumberHash>;

  // An opened store and an empty tree of `shape`.
  explicit WritableTreeHarness(const TreeShape& shape, uint32_t page_size = 4096);
  WritableTreeHarness(const TreeShape& shape, const StoreOptions& options);

  // Replaces the empty tree with one written from `entries` in `layout` (see
  // build_tree; its `pending` is ignored). The pages are the running transaction's own,
  // referenced as pending, and tracked; with `committed` the tree is then committed, so
  // that its pages are the last commit's, referenced with their checksums.
  void build(const std::vector<Entry>& entries, TreeLayout layout = {}, bool committed = false);
  // Replaces the tree with one over `root`, for trees a test writes itself into
  // store(); the pages it wrote must be tracked.
  void adopt(std::optional<TreeRoot> root);

  TreeStore& store() { return store_; }
  PageManager& mem() { return *store_.pages; }
  const std::shared_ptr<PageManager>& shared_mem() const { return store_.pages; }
  FakeBackend& disk() { return *store_.disk; }
  WritableTree& tree() { return *tree_; }
  const TreeShape& shape() const { return shape_; }
  const SharedFreedPages& freed_pages() const { return freed_pages_; }
  const SharedPageTracker& tracker() const { return store_.tracker; }

  // The tree's root; an internal failure when the tree is empty.
  TreeRoot root() const;
  // A page of the store, as the running transaction sees it.
  PageRef page(PageNumber number) const;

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
  // The problems of the tree and of its accounting, as a commit would find them now.
  std::vector<std::string> problems() const;

  // Resolves the pending checksums, commits the tree's root as the data root, frees the
  // pages the transaction listed as freed (no reader is left to see them) and starts the
  // next transaction with an empty list and a fresh tracker. Returns the problems found
  // in the tree and its accounting before the commit, and in the tree after it.
  std::vector<std::string> commit();

 private:
  TreeShape shape_;
  TreeStore store_;
  SharedFreedPages freed_pages_;
  std::unique_ptr<WritableTree> tree_;
  PageSet committed_;
};

}  // namespace vorn::test_support
