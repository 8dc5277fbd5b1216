#pragma once

// Walks a whole tree of a write transaction and reports every broken tree invariant it
// finds, so that tests of the mutation can check the full tree after any change:
//   - keys strictly ascending inside every leaf and across leaves;
//   - every key under child i of a branch above separator i-1 and at most separator i;
//   - no page with zero or more than 65535 pairs or keys, no page reached twice;
//   - the root's entry count equal to the number of entries;
//   - every reference (branch slot or root) to a page of the running transaction holding
//     CHECKSUM_PENDING, every reference to a committed page holding that page's checksum.
// It checks no minimum page fill. A page it cannot read is reported, not followed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/tree_store/btree_base/tree_shape.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "engine/tree_store/page_store/page_number.h"
#include "engine/tree_store/page_store/tree_root.h"

namespace vorn::test_support {

struct TreeEntry {
  std::vector<uint8_t> key;
  std::vector<uint8_t> value;
};

struct TreeCheck {
  // Empty for a sound tree.
  std::vector<std::string> problems;
  // Every page reached, parents before children.
  std::vector<PageNumber> pages;
  // Every entry, in key order.
  std::vector<TreeEntry> entries;
  size_t depth = 0;

  bool sound() const { return problems.empty(); }
  // The problems, one per line.
  std::string report() const;
};

TreeCheck check_tree(PageManager& mem, const TreeShape& shape, const std::optional<TreeRoot>& root);

// Checks only the pages on the path from the root to where `key` belongs: the checksum
// rule for every reference on it, and that the key's leaf is ordered and lies between
// the separators the descent passed. Cheap enough to run after every change.
std::vector<std::string> check_path(PageManager& mem, const TreeShape& shape,
                                    const std::optional<TreeRoot>& root, std::span<const uint8_t> key);

}  // namespace vorn::test_support
