#pragma once

// Collects the entries of a new leaf and writes it as one page or, when it does not fit,
// as two. Pages come from PageManager::allocate, sized exactly to the encoded leaf, and
// are recorded in the write transaction's PageTracker. No checksum is computed here: the
// caller references every page it gets back with CHECKSUM_PENDING.
//
// The builder borrows every key and value it is given: they must stay valid until the
// page is written. Sizes are running sums, so needs_split() is constant time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/base/poisonable.h"
#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/btree_base/leaf_page_writer.h"
#include "engine/tree_store/btree_base/leaf_view.h"
#include "engine/tree_store/btree_base/split_pages.h"
#include "engine/tree_store/btree_base/tree_shape.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "engine/tree_store/page_store/page_tracker.h"
#include "engine/tree_store/page_store/writable_page.h"

namespace vorn {

class LeafPageBuilder {
 public:
  // An empty builder with room for `capacity` pairs. Only the shape's widths are used.
  LeafPageBuilder(PageManager& mem, size_t capacity, const TreeShape& shape,
                  Poisonable<PageTracker>& allocated_pages);

  // Appends a pair; pairs go in key order.
  void add_pair(std::span<const uint8_t> key, std::span<const uint8_t> value);
  // Appends every entry of `leaf` in order except the one at `skip`. An entry the view
  // cannot give is an internal failure.
  void add_all_from(const LeafView& leaf, std::optional<size_t> skip = std::nullopt);

  size_t num_pairs() const { return pairs_.size(); }
  // The encoded size of one leaf holding every pair.
  uint64_t encoded_size() const;
  // More than one pair, and too large (or too many) for one page.
  bool needs_split() const;

  // Writes one leaf. The tracker stays locked across the allocation and the write; an
  // allocation error is returned with nothing written.
  Result<WritablePage, EngineError> write_page() &&;
  // Writes two leaves, split by the leaf split rule. REQUIRES: needs_split(). When the
  // right page cannot be allocated the error is returned and the left page, already
  // written, stays a page of the running transaction until its rollback.
  Result<SplitPages, EngineError> write_split_pages() &&;

 private:
  // Allocates, records and fills one leaf; the tracker is locked by the caller.
  Result<WritablePage, EngineError> write_leaf(PageTracker& tracker, std::span<const LeafPair> pairs);

  PageManager& mem_;
  TreeShape shape_;
  Poisonable<PageTracker>& allocated_pages_;
  std::vector<LeafPair> pairs_;
  uint64_t key_bytes_ = 0;
  uint64_t value_bytes_ = 0;
};

// A new leaf of one page holding the entries of `leaf` with (key, value) inserted as
// entry i, byte for byte what a builder given that entry list writes: the leaf's data is
// copied and the pair inserted in place, so the unchanged entries move as blocks rather
// than one by one. The page comes from PageManager::allocate, sized to the new leaf, and
// is recorded in `allocated_pages`. REQUIRES: the key is not in the leaf, 1 <= num_pairs
// < 65535, i <= num_pairs, leaf.entries_in_order(), keys and values of a fixed width
// exactly that wide, and !leaf_needs_split() for the new leaf (see leaf_fits_with_pair).
// An allocation error is returned with nothing written.
Result<WritablePage, EngineError> write_leaf_with_pair(PageManager& mem, const TreeShape& shape,
                                                       Poisonable<PageTracker>& allocated_pages,
                                                       const LeafView& leaf, size_t i,
                                                       std::span<const uint8_t> key,
                                                       std::span<const uint8_t> value);

// Whether write_leaf_with_pair() may write `leaf` with a new pair of these sizes: every
// requirement but the key's absence and the index holds.
bool leaf_fits_with_pair(const LeafView& leaf, uint64_t page_size, size_t key_size, size_t value_size);

}  // namespace vorn
