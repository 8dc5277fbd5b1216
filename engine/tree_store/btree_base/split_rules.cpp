/*
 * Computes page sizes and split positions from counts and byte totals alone, without touching a
 * page. A caller sizes the page, asks whether it needs a split, and only then asks for the split
 * point, whose preconditions the matching needs_split function already covers at the lower end.
 */
#include "engine/tree_store/btree_base/split_rules.h"

#include <algorithm>

#include "engine/base/internal_failure.h"
#include "engine/tree_store/btree_base/page_type.h"

namespace vorn {

uint64_t leaf_size(const TreeShape& shape, size_t num_pairs, uint64_t key_bytes,
                   uint64_t value_bytes) {
  // With fixed keys and variable values, 10 pairs cost 4 + 4 * 10 * 1 = 44 bytes before any key or
  // value bytes.
  const uint64_t columns = (shape.keys_variable() ? 1 : 0) + (shape.values_variable() ? 1 : 0);
  return 4 + 4 * uint64_t{num_pairs} * columns + key_bytes + value_bytes;
}

uint64_t branch_size(const TreeShape& shape, size_t num_keys, uint64_t key_bytes) {
  const uint64_t per_key = shape.keys_variable() ? 28 : 24;
  return 32 + per_key * uint64_t{num_keys} + key_bytes;
}

bool leaf_needs_split(size_t num_pairs, uint64_t size, uint64_t page_size) {
  return num_pairs > 1 && (size > page_size || num_pairs > MAX_PAGE_ENTRIES);
}

bool branch_needs_split(size_t num_keys, uint64_t size, uint64_t page_size) {
  return num_keys > 2 && (size > page_size || num_keys > MAX_PAGE_ENTRIES);
}

size_t leaf_split_point(std::span<const LeafPair> pairs) {
  const size_t n = pairs.size();
  VORN_CHECK(n >= 2, "assertion failed: num_pairs >= 2");
  VORN_CHECK(n <= 2 * MAX_PAGE_ENTRIES, "assertion failed: num_pairs <= 2 * MAX_PAGE_ENTRIES");
  uint64_t total = 0;
  for (const LeafPair& pair : pairs) total += pair.key.size() + pair.value.size();
  const uint64_t half = total / 2;
  size_t left = 0;
  uint64_t sum = 0;
  // Sizes 50, 10, 40 give half = 50, so one pair goes left. Sizes 10, 10, 100 never reach 60
  // within the bound, so the loop stops at n - 1 = 2.
  while (left < n - 1) {
    sum += pairs[left].key.size() + pairs[left].value.size();
    ++left;
    if (sum >= half) break;
  }
  // The byte rule alone can leave more pairs on one side than a page can count when
  // one huge pair sits among many small ones.
  const size_t lowest = n > MAX_PAGE_ENTRIES ? n - MAX_PAGE_ENTRIES : 1;
  const size_t highest = std::min(n - 1, MAX_PAGE_ENTRIES);
  // For 70000 pairs the result is held between 4465 and 65535. The check on n above keeps lowest
  // from passing highest, which std::clamp requires.
  return std::clamp(left, lowest, highest);
}

size_t branch_split_point(size_t num_keys) {
  VORN_CHECK(num_keys >= 3, "assertion failed: self.keys.len() >= 3");
  VORN_CHECK(num_keys <= 2 * MAX_PAGE_ENTRIES + 1,
             "assertion failed: num_keys <= 2 * MAX_PAGE_ENTRIES + 1");
  // Of 4 keys, index 2 moves up, leaving 2 on the left and 1 on the right. The maximum of 131071
  // leaves 65535 on each side.
  return num_keys / 2;
}

}  // namespace vorn
