/*
 * Opens stores over a fake backend, writes whole trees into them and damages stored pages.
 * `build_tree` works from the leaves up, since a branch holds its children's page numbers and
 * checksums. A test that wants damage calls `build_tree`, then `commit_tree`, then
 * `damage_stored_page`, which rewrites the page behind the page manager's back.
 */
#include "tests/support/tree_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "engine/tree_store/btree_base/branch_page_builder.h"
#include "engine/tree_store/btree_base/leaf_page_builder.h"
#include "engine/tree_store/btree_base/page_checksum.h"
#include "tests/support/expect_ok.h"

namespace vorn::test_support {
namespace {

// What a parent needs of a finished page. `last_key` is the greatest key below it and becomes the
// separator to its right.
struct Built {
  PageNumber page;
  Checksum checksum;
  Bytes last_key;
};

Checksum reference_checksum(const WritablePage& page, const TreeShape& shape, bool leaf, bool pending) {
  if (pending) return CHECKSUM_PENDING;
  if (leaf) return expect_ok(checksum_leaf_page(page.memory(), page.page_number(), shape));
  return expect_ok(checksum_branch_page(page.memory(), page.page_number(), shape));
}

}  // namespace

TreeStore open_tree_store(const StoreOptions& options) {
  auto disk = std::make_unique<FakeBackend>();
  std::shared_ptr<PageManager> pages = open_store(disk->share(), options);
  if (pages == nullptr) throw std::runtime_error("the test store failed to open");
  expect_ok(finish_open(*pages));
  return TreeStore{std::move(disk), std::move(pages), make_shared_page_tracker(PageTracker::tracking())};
}

TreeStore open_tree_store(uint32_t page_size) { return open_tree_store(StoreOptions{.page_size = page_size}); }

// Seven entries at three per leaf make leaves of 3, 3 and 1, and one branch over them. A single
// leaf is itself the root.
std::optional<TreeRoot> build_tree(TreeStore& store, const TreeShape& shape,
                                   const std::vector<Entry>& entries, const TreeLayout& layout) {
  if (entries.empty()) return std::nullopt;
  std::vector<Built> level;
  for (size_t first = 0; first < entries.size(); first += layout.per_leaf) {
    const size_t end = std::min(entries.size(), first + layout.per_leaf);
    LeafPageBuilder builder(*store.pages, end - first, shape, *store.tracker);
    for (size_t i = first; i < end; ++i) builder.add_pair(entries[i].key, entries[i].value);
    WritablePage page = expect_ok(std::move(builder).write_page());
    // The checksum is computed from the page's memory, so it has to be taken before `release`.
    level.push_back(Built{page.page_number(), reference_checksum(page, shape, true, layout.pending),
                          entries[end - 1].key});
    page.release();
  }
  while (level.size() > 1) {
    // Groups of per_branch children; a lone last child joins the group before it, since
    // a branch needs two.
    std::vector<size_t> starts;
    for (size_t first = 0; first < level.size(); first += layout.per_branch) starts.push_back(first);
    // Four children at three per branch start groups at 0 and 3; dropping the 3 leaves one branch
    // of four. With `per_branch` at least 2 the first group is never dropped.
    if (level.size() - starts.back() == 1) starts.pop_back();
    std::vector<Built> parents;
    for (size_t g = 0; g < starts.size(); ++g) {
      const size_t first = starts[g];
      const size_t end = g + 1 < starts.size() ? starts[g + 1] : level.size();
      BranchPageBuilder builder(*store.pages, end - first, shape, *store.tracker);
      for (size_t i = first; i < end; ++i) {
        builder.add_child(level[i].page, level[i].checksum);
        // Keys stand between children, so the last child's greatest key is not written here; it
        // goes up as this branch's own `last_key`.
        if (i + 1 < end) builder.add_key(level[i].last_key);
      }
      WritablePage page = expect_ok(std::move(builder).write_page());
      parents.push_back(Built{page.page_number(), reference_checksum(page, shape, false, layout.pending),
                              level[end - 1].last_key});
      page.release();
    }
    level = std::move(parents);
  }
  return TreeRoot{level[0].page, level[0].checksum, entries.size()};
}

void commit_tree(TreeStore& store, std::optional<TreeRoot> root) {
  const TransactionId id = expect_ok(store.pages->latest_transaction_id()).next();
  expect_ok(store.pages->commit(root, std::nullopt, id, false, TrimMode::Off));
}

// The page must be committed, as it is read with `KnownClean`. Flipping the same bit a second time
// restores the page.
void damage_stored_page(TreeStore& store, PageNumber page, PageDamage damage) {
  const PageRef stored = expect_ok(store.pages->read_page(page, CacheHint::KnownClean));
  Bytes bytes(stored.memory().begin(), stored.memory().end());
  if (damage == PageDamage::FlippedBit) {
    bytes[1] ^= 0x01;
  } else {
    std::fill(bytes.begin(), bytes.end(), 0);
  }
  expect_ok(store.disk->write_at(stored.offset(), bytes));
  // Without this the next read could be served from the cache with the undamaged bytes.
  store.pages->storage().drop_read_cache();
}

}  // namespace vorn::test_support
