/*
 * Turns sorted key/value pairs into leaf pages, by one of two paths. The builder gathers borrowed
 * spans with running byte totals, and its caller picks one page or two from needs_split(); both
 * writes go through write_leaf, which allocates, records and fills a page. The other path skips
 * the pair list: once leaf_fits_with_pair has agreed, write_leaf_with_pair copies an existing
 * leaf's bytes and lets LeafEditor open the gap. Both hold the tracker's lock from before the
 * allocation until the page is filled.
 */
#include "engine/tree_store/btree_base/leaf_page_builder.h"

#include <cstring>

#include "engine/base/internal_failure.h"
#include "engine/base/required.h"
#include "engine/tree_store/btree_base/leaf_editor.h"
#include "engine/tree_store/btree_base/page_type.h"
#include "engine/tree_store/btree_base/split_rules.h"

namespace vorn {

LeafPageBuilder::LeafPageBuilder(PageManager& mem, size_t capacity, const TreeShape& shape,
                                 Poisonable<PageTracker>& allocated_pages)
    : mem_(mem), shape_(shape), allocated_pages_(allocated_pages) {
  pairs_.reserve(capacity);
}

void LeafPageBuilder::add_pair(std::span<const uint8_t> key, std::span<const uint8_t> value) {
  pairs_.push_back(LeafPair{key, value});
  key_bytes_ += key.size();
  value_bytes_ += value.size();
}

void LeafPageBuilder::add_all_from(const LeafView& leaf, std::optional<size_t> skip) {
  for (size_t i = 0; i < leaf.num_pairs(); ++i) {
    // An empty `skip` equals no index, so every entry is then taken.
    if (skip == i) continue;
    const LeafEntry entry = required(leaf.entry_at(i));
    add_pair(entry.key, entry.value);
  }
}

uint64_t LeafPageBuilder::encoded_size() const {
  return leaf_size(shape_, pairs_.size(), key_bytes_, value_bytes_);
}

bool LeafPageBuilder::needs_split() const {
  return leaf_needs_split(pairs_.size(), encoded_size(), mem_.page_size_of());
}

Result<WritablePage, EngineError> LeafPageBuilder::write_leaf(PageTracker& tracker,
                                                              std::span<const LeafPair> pairs) {
  // Summed afresh because `pairs` may be just one half of a split, while the running totals cover
  // the whole list.
  uint64_t key_bytes = 0;
  uint64_t value_bytes = 0;
  for (const LeafPair& pair : pairs) {
    key_bytes += pair.key.size();
    value_bytes += pair.value.size();
  }
  const uint64_t size = leaf_size(shape_, pairs.size(), key_bytes, value_bytes);
  WritablePage page = VORN_TRY(mem_.allocate(size));
  VORN_TRY(tracker.try_insert(page.page_number()));
  const size_t end = write_leaf_page(page.memory_mut(), shape_, pairs);
  // The page was allocated from the computed size, so the writer must end exactly there.
  VORN_CHECK_EQ(uint64_t{end}, size);
  return page;
}

Result<WritablePage, EngineError> LeafPageBuilder::write_page() && {
  auto tracker = lock_or_fail(allocated_pages_);
  return write_leaf(*tracker, pairs_);
}

Result<SplitPages, EngineError> LeafPageBuilder::write_split_pages() && {
  const size_t split = leaf_split_point(pairs_);
  const std::span<const LeafPair> pairs(pairs_);
  auto tracker = lock_or_fail(allocated_pages_);
  WritablePage left = VORN_TRY(write_leaf(*tracker, pairs.first(split)));
  WritablePage right = VORN_TRY(write_leaf(*tracker, pairs.subspan(split)));
  // The key returned between the pages is the left page's last, hence its largest, and it still
  // borrows the caller's bytes rather than the new page. With split = 3, the left page holds pairs
  // 0 to 2 and the key is that of pair 2.
  return SplitPages{std::move(left), pairs[split - 1].key, std::move(right)};
}

namespace {

// The size of `leaf` with one more pair of these sizes; `leaf` has its entries in order.
uint64_t size_with_pair(const LeafView& leaf, size_t key_size, size_t value_size) {
  const size_t n = leaf.num_pairs();
  const uint64_t key_bytes = leaf.key_bytes_between(0, n);
  // Values run from the end of the key area to the end of the data, so the difference is their
  // total length.
  const uint64_t value_bytes = leaf.total_length() - leaf.key_area_end();
  return leaf_size(leaf.shape(), n + 1, key_bytes + key_size, value_bytes + value_size);
}

}  // namespace

bool leaf_fits_with_pair(const LeafView& leaf, uint64_t page_size, size_t key_size, size_t value_size) {
  const TreeShape& shape = leaf.shape();
  const size_t n = leaf.num_pairs();
  // insert_pair refuses an empty leaf and one already at the entry limit, so both are turned away
  // before any sizes are computed.
  if (n == 0 || n >= MAX_PAGE_ENTRIES) return false;
  if (shape.fixed_key_width && key_size != *shape.fixed_key_width) return false;
  if (shape.fixed_value_width && value_size != *shape.fixed_value_width) return false;
  if (!leaf.entries_in_order()) return false;
  return !leaf_needs_split(n + 1, size_with_pair(leaf, key_size, value_size), page_size);
}

Result<WritablePage, EngineError> write_leaf_with_pair(PageManager& mem, const TreeShape& shape,
                                                       Poisonable<PageTracker>& allocated_pages,
                                                       const LeafView& leaf, size_t i,
                                                       std::span<const uint8_t> key,
                                                       std::span<const uint8_t> value) {
  const uint64_t length = leaf.total_length();
  // Sized by the leaf's own shape but edited below with `shape`, so the two must agree on widths.
  const uint64_t size = size_with_pair(leaf, key.size(), value.size());
  auto tracker = lock_or_fail(allocated_pages);
  WritablePage page = VORN_TRY(mem.allocate(size));
  VORN_TRY(tracker->try_insert(page.page_number()));
  const std::span<uint8_t> bytes = page.memory_mut();
  VORN_CHECK(length < size && size <= bytes.size(), "assertion failed: the new leaf fits its page");
  // The new page is zeroed: past the copied data it stays so, as a written leaf leaves
  // it; byte 1, which a leaf writer never sets, is cleared like the rest.
  std::memcpy(bytes.data(), leaf.page().data(), length);
  bytes[1] = 0;
  // The editor sees exactly `size` bytes, so its room check passes with nothing to spare. With
  // both columns variable, a 3-byte key and a 5-byte value add 3 + 5 + 8 = 16 bytes, the 8 being
  // two new offset slots.
  LeafEditor(bytes.first(size), shape).insert_pair(i, key, value);
  return page;
}

}  // namespace vorn
