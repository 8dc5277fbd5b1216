#pragma once

// Collects the children and separator keys of a new branch and writes it as one page or,
// when it does not fit, as two with the middle key moving up. Pages are allocated and
// recorded as the leaf builder does; no checksum is computed here.
//
// Separator keys are borrowed: they must stay valid until the page is written, or until
// take_parts() has copied them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/base/poisonable.h"
#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/btree_base/branch_page_writer.h"
#include "engine/tree_store/btree_base/branch_view.h"
#include "engine/tree_store/btree_base/split_pages.h"
#include "engine/tree_store/btree_base/tree_shape.h"
#include "engine/tree_store/page_store/checksum.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "engine/tree_store/page_store/page_number.h"
#include "engine/tree_store/page_store/page_tracker.h"
#include "engine/tree_store/page_store/writable_page.h"

namespace vorn {

// What a branch builder held, with its keys copied: what a delete carries up when the
// rebuilt branch is too small to stand on its own.
struct BranchParts {
  std::vector<BranchChild> children;
  std::vector<std::vector<uint8_t>> keys;
};

class BranchPageBuilder {
 public:
  // An empty builder with room for `capacity` children (at least one) and one key fewer.
  // Only the shape's key width is used.
  BranchPageBuilder(PageManager& mem, size_t capacity, const TreeShape& shape,
                    Poisonable<PageTracker>& allocated_pages);

  void add_child(PageNumber page, Checksum checksum);
  void add_key(std::span<const uint8_t> key);
  // Appends every child of `branch` (with its stored checksum), then every key. A key
  // the view cannot give is an internal failure.
  void add_all_from(const BranchView& branch);
  // Appends `branch` with one run of neighbouring children, [first, first + count), and
  // the keys between them replaced by `children` and `keys` (one key fewer than
  // children): the copy of a branch with a child replaced, split, merged with its
  // neighbour or dropped. A run replaced by nothing takes one neighbouring key along:
  // the one after it, or the one before it when the run ends the branch. The keys are
  // borrowed like add_key's. A run outside the branch, or a key the view cannot give, is
  // an internal failure.
  void add_all_replacing(const BranchView& branch, size_t first, size_t count, std::span<const BranchChild> children,
                         std::span<const std::span<const uint8_t>> keys);

  size_t num_children() const { return children_.size(); }
  size_t num_keys() const { return keys_.size(); }
  // The encoded size of one branch holding every key.
  uint64_t encoded_size() const;
  // More than two keys, and too large (or too many) for one page.
  bool needs_split() const;

  // Writes one branch. REQUIRES: at least one key, and one child more than keys.
  Result<WritablePage, EngineError> write_page() &&;
  // Writes two branches: keys [0, d) with children [0, d] to the left, keys (d, k) with
  // children (d, k] to the right, d = k / 2; key d is the separator and goes to neither.
  // REQUIRES: at least three keys. A failed right allocation leaves the left page with
  // the running transaction, as for the leaf builder.
  Result<SplitPages, EngineError> write_split_pages() &&;
  // Hands over the children and copies of the keys; allocates no page.
  BranchParts take_parts() &&;

 private:
  Result<WritablePage, EngineError> write_branch(PageTracker& tracker,
                                                 std::span<const BranchChild> children,
                                                 std::span<const std::span<const uint8_t>> keys);

  PageManager& mem_;
  TreeShape shape_;
  Poisonable<PageTracker>& allocated_pages_;
  std::vector<BranchChild> children_;
  std::vector<std::span<const uint8_t>> keys_;
  uint64_t key_bytes_ = 0;
};

// Writes the copy to a page of its own, allocated and recorded as the builder's pages are.
Result<WritablePage, EngineError> write_split_child_copy(PageManager& mem, Poisonable<PageTracker>& allocated_pages,
                                                         const SplitChildCopy& copy);

// The same for a copy with one child replaced.
Result<WritablePage, EngineError> write_child_copy(PageManager& mem, Poisonable<PageTracker>& allocated_pages,
                                                   const ChildCopy& copy);

}  // namespace vorn
