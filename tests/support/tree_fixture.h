#pragma once

// Trees for tests: an in-memory store over the fault-injecting backend, and whole trees
// written bottom-up with the page builders from a sorted list of entries.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/tree_store/btree_base/tree_shape.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "engine/tree_store/page_store/page_tracker.h"
#include "engine/tree_store/page_store/tree_root.h"
#include "tests/support/fake_backend.h"
#include "tests/support/page_store_harness.h"
#include "tests/support/tree_pages.h"

namespace vorn::test_support {

struct TreeStore {
  // Steers and inspects the store the page manager runs on.
  std::unique_ptr<FakeBackend> disk;
  std::shared_ptr<PageManager> pages;
  SharedPageTracker tracker;
};

// An opened store, ready for a write transaction, with a tracking page tracker. A store
// that fails to open fails the test with the error's text and ends it.
TreeStore open_tree_store(const StoreOptions& options);
TreeStore open_tree_store(uint32_t page_size = 4096);

struct TreeLayout {
  // Entries per leaf and children per branch (at least 2).
  size_t per_leaf = 3;
  size_t per_branch = 3;
  // Reference every page with CHECKSUM_PENDING instead of its checksum.
  bool pending = false;
};

// Writes `entries` (sorted by the shape's order, unique keys) as a tree; empty for no
// entries. Every page stays in the write buffer.
std::optional<TreeRoot> build_tree(TreeStore& store, const TreeShape& shape,
                                   const std::vector<Entry>& entries, const TreeLayout& layout = {});

// Commits the roots as the next transaction, so later reads may pass KnownClean.
void commit_tree(TreeStore& store, std::optional<TreeRoot> root);

// How a test damages a page in the backend.
enum class PageDamage : uint8_t {
  // One bit of byte 1, which no reader looks at but every page's checksum covers: the
  // page still reads as it did, only its checksum tells.
  FlippedBit,
  // Every byte zero.
  Zeroed,
};

// Damages `page` as stored in the backend (it must have been written out) and empties
// the read cache, so that the next read of the page meets the damaged bytes.
void damage_stored_page(TreeStore& store, PageNumber page, PageDamage damage = PageDamage::FlippedBit);

}  // namespace vorn::test_support
