/*
 * Computes the checksum of a leaf or branch page over its data only, so the bytes after the data
 * do not affect it. The end of the data follows from the entry count, the fixed widths and, for
 * variable-width columns, the last stored end offset; checksum_up_to() tests that end and hashes.
 * check_page_checksum() picks the page kind by the type byte and compares the result with the
 * expected one.
 */
#include "engine/tree_store/btree_base/page_checksum.h"

#include <optional>
#include <string>

#include "engine/base/little_endian.h"
#include "engine/tree_store/btree_base/branch_view.h"
#include "engine/tree_store/btree_base/leaf_view.h"
#include "engine/tree_store/btree_base/page_bytes.h"
#include "engine/tree_store/btree_base/page_type.h"
#include "engine/tree_store/page_store/xxh3.h"

namespace vorn {

namespace {

Result<Checksum, EngineError> checksum_up_to(std::span<const uint8_t> page, uint64_t end,
                                             const char* kind, PageNumber page_number) {
  if (end > page.size()) {
    return Err{EngineError::corrupt(std::string(kind) + " page " + page_number.debug_string() +
                                    " corrupted. Last offset " + std::to_string(end) +
                                    " beyond end of data " + std::to_string(page.size()))};
  }
  return xxh3_checksum(page.first(end));
}

}  // namespace

Result<Checksum, EngineError> checksum_leaf_page(std::span<const uint8_t> page,
                                                 PageNumber page_number, const TreeShape& shape) {
  // A page under 4 bytes is an internal failure here, not a corrupt error; check_page_checksum()
  // tests the size before it calls.
  check_range(0, 4, page.size());
  const uint64_t n = load_le<uint16_t>(page.data() + 2);
  // With no pairs the slot below would be 0, and the header itself would be read as an offset.
  if (n == 0) {
    return Err{EngineError::corrupt("Leaf page " + page_number.debug_string() +
                                    " corrupted. Number of pairs is zero")};
  }
  const uint64_t key_width = shape.fixed_key_width.value_or(0);
  const uint64_t value_width = shape.fixed_value_width.value_or(0);
  uint64_t end = 4 + n * (key_width + value_width);
  // The slots start at 4, so the last of n is at 4 + 4 * (n - 1) = 4 * n, or at 8 * n with two
  // columns: 12 or 24 for 3 pairs.
  if (shape.keys_variable() || shape.values_variable()) {
    // The last stored end offset: of the values when they vary, else of the keys.
    const uint64_t slot = shape.values_variable() && shape.keys_variable() ? 8 * n : 4 * n;
    const std::optional<uint64_t> last = read_offset(page, slot);
    if (!last) {
      return Err{EngineError::corrupt("Leaf page " + page_number.debug_string() +
                                      " corrupted. Couldn't find offset for pair " +
                                      std::to_string(n - 1))};
    }
    // Fixed-width values have no slots, so their bytes are added behind the last key: keys ending
    // at 40 and 3 values of 8 bytes give 64.
    end = shape.values_variable() ? *last : *last + n * value_width;
  }
  return checksum_up_to(page, end, "Leaf", page_number);
}

Result<Checksum, EngineError> checksum_branch_page(std::span<const uint8_t> page,
                                                   PageNumber page_number, const TreeShape& shape) {
  check_range(0, 4, page.size());
  const uint64_t n = load_le<uint16_t>(page.data() + 2);
  if (n == 0) {
    return Err{EngineError::corrupt("Branch page " + page_number.debug_string() +
                                    " corrupted. Number of keys is zero")};
  }
  uint64_t end = 0;
  if (shape.fixed_key_width) {
    end = 32 + n * (24 + uint64_t{*shape.fixed_key_width});
  } else {
    // The last of n key end offsets, 4 bytes each, behind the first 32 + 24 * n bytes: 32 + 72 + 8
    // = 112 for 3 keys.
    const std::optional<uint64_t> last = read_offset(page, 28 + 28 * n);
    if (!last) {
      return Err{EngineError::corrupt("Branch page " + page_number.debug_string() +
                                      " corrupted. Can't find offset for key " +
                                      std::to_string(n - 1))};
    }
    end = *last;
  }
  return checksum_up_to(page, end, "Branch", page_number);
}

Result<void, EngineError> check_page_checksum(std::span<const uint8_t> page, PageNumber page_number,
                                              const Checksum& expected, const TreeShape& shape) {
  const uint8_t type = page.empty() ? 0 : page[0];
  std::optional<Checksum> computed;
  if (type == PAGE_TYPE_LEAF && page.size() >= LeafView::HEADER_SIZE) {
    computed = VORN_TRY(checksum_leaf_page(page, page_number, shape));
  } else if (type == PAGE_TYPE_BRANCH && page.size() >= BranchView::HEADER_SIZE) {
    computed = VORN_TRY(checksum_branch_page(page, page_number, shape));
  }
  // A page of another type, or one too short for its header, leaves `computed` empty and is
  // reported as a mismatch too.
  if (computed.has_value() && *computed == expected) return ok();
  return Err{EngineError::corrupt("Page " + page_number.debug_string() + " corrupted: checksum mismatch")};
}

}  // namespace vorn
