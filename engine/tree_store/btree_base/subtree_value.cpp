/*
 * Writes and finds references to nested trees in a multimap table's values. The scan covers a
 * single page and does not descend, so walking the outer tree's other pages, or the nested trees
 * returned, is up to the caller.
 */
#include "engine/tree_store/btree_base/subtree_value.h"

#include <string>

#include "engine/base/internal_failure.h"
#include "engine/base/required.h"
#include "engine/tree_store/btree_base/leaf_view.h"
#include "engine/tree_store/btree_base/page_type.h"

namespace vorn {

std::array<uint8_t, MULTIMAP_SUBTREE_VALUE_SIZE> encode_subtree_value(const TreeRoot& root) {
  std::array<uint8_t, MULTIMAP_SUBTREE_VALUE_SIZE> value{};
  value[0] = MULTIMAP_SUBTREE_TAG;
  root.write_to(std::span<uint8_t>(value).subspan(1));
  return value;
}

std::vector<TreeRoot> multimap_subtree_roots(std::span<const uint8_t> page,
                                             std::optional<uint32_t> fixed_key_width) {
  const uint8_t type = page_type_of(page);
  if (type == PAGE_TYPE_BRANCH) return {};
  VORN_CHECK(type == PAGE_TYPE_LEAF, UNREACHABLE_TEXT);

  // The null key order is fine because entries are fetched by index, never searched. Values are
  // variable-width since inline ones and nested references may differ in length.
  const LeafView leaf(page, TreeShape{nullptr, fixed_key_width, std::nullopt});
  std::vector<TreeRoot> roots;
  for (size_t i = 0; i < leaf.num_pairs(); ++i) {
    const std::span<const uint8_t> value = required(leaf.entry_at(i)).value;
    VORN_CHECK(!value.empty(), "index out of bounds: the len is 0 but the index is 0");
    if (value[0] == MULTIMAP_INLINE_TAG) continue;
    VORN_CHECK(value[0] == MULTIMAP_SUBTREE_TAG, UNREACHABLE_TEXT);
    // Checked before the root is decoded, since the tag alone does not prove that 32 bytes follow
    // it.
    VORN_CHECK(value.size() >= MULTIMAP_SUBTREE_VALUE_SIZE,
               "range end index 33 out of range for slice of length " +
                   std::to_string(value.size()));
    roots.push_back(TreeRoot::from_bytes(value.subspan(1)));
  }
  return roots;
}

}  // namespace vorn
