#pragma once

// A read-only view of one branch page. Cheap to copy; it borrows the page bytes, so it
// must not outlive the page handle they came from.
//
// Layout (all integers little-endian, offsets absolute from the page start), n keys:
//   0: type byte 2, 1: untouched, 2: u16 num_keys n, 4..8: untouched,
//   8: n + 1 child checksums (16 bytes each, low word first),
//   24 + 16n: n + 1 packed child page numbers (8 bytes each),
//   32 + 24n: n u32 key end offsets (variable-width keys only), then the keys.
// Every key under child i is <= key i and > key i-1.
//
// Stored offsets and slots are checked against the page before use, as in LeafView: the
// key offset slots once, when the view is made, and every separator's span when it is
// read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/base/internal_failure.h"
#include "engine/base/little_endian.h"
#include "engine/tree_store/btree_base/key_search.h"
#include "engine/tree_store/btree_base/page_bytes.h"
#include "engine/tree_store/btree_base/tree_shape.h"
#include "engine/tree_store/page_store/checksum.h"
#include "engine/tree_store/page_store/page_number.h"

namespace vorn {

// The child a search descends into.
struct ChildSearch {
  size_t index = 0;
  PageNumber page;
  friend bool operator==(const ChildSearch&, const ChildSearch&) = default;
};

class BranchView {
 public:
  static constexpr size_t HEADER_SIZE = 8;

  // Reads the key count; a page shorter than 4 bytes is an internal failure.
  BranchView(std::span<const uint8_t> page, const TreeShape& shape) : page_(page), shape_(shape) {
    check_range(0, 4, page.size());
    num_keys_ = load_le<uint16_t>(page.data() + 2);
    slots_inside_ = keys_start() <= page.size();
  }

  size_t num_keys() const { return num_keys_; }
  std::span<const uint8_t> page() const { return page_; }
  const TreeShape& shape() const { return shape_; }

  // Child i for i <= num_keys(); empty beyond the last child. A slot outside the page is
  // an internal failure.
  std::optional<PageNumber> child_at(size_t i) const;
  // The checksum stored for child i. REQUIRES: i <= num_keys(); a slot outside the page is
  // an internal failure.
  Checksum child_checksum(size_t i) const;
  // Separator key i; empty when i >= num_keys() or its offset slot lies outside the page.
  std::optional<std::span<const uint8_t>> key_at(size_t i) const;

  // The first child whose separator is not below `key`, the last child when every
  // separator is smaller. An unreadable separator is an internal failure.
  ChildSearch find_child(std::span<const uint8_t> key) const;

 private:
  uint64_t key_offsets_start() const { return 32 + 24 * uint64_t{num_keys_}; }
  uint64_t keys_start() const {
    return key_offsets_start() + (shape_.keys_variable() ? 4 * uint64_t{num_keys_} : 0);
  }

  // Separator i for i < num_keys(), read directly from the offset slots. REQUIRES:
  // slots_inside_.
  std::span<const uint8_t> separator(size_t i) const;
  // key_at over a branch whose key offset slots do not all lie inside the page.
  std::optional<std::span<const uint8_t>> key_at_checked(size_t i) const;

  std::span<const uint8_t> page_;
  TreeShape shape_;
  uint16_t num_keys_ = 0;
  // Whether every key offset slot lies inside the page.
  bool slots_inside_ = false;
};

// The descent's accessors are inline, with one bounds check per read.

inline std::optional<PageNumber> BranchView::child_at(size_t i) const {
  if (i > num_keys_) return std::nullopt;
  const uint64_t slot = 24 + 16 * uint64_t{num_keys_} + 8 * uint64_t{i};
  return PageNumber::from_packed(load_le<uint64_t>(page_, slot));
}

inline Checksum BranchView::child_checksum(size_t i) const {
  VORN_CHECK(i <= num_keys_, "assertion failed: i <= num_keys");
  const uint64_t slot = HEADER_SIZE + 16 * uint64_t{i};
  check_range(slot, slot + 16, page_.size());
  return Checksum{load_le<uint64_t>(page_.data() + slot), load_le<uint64_t>(page_.data() + slot + 8)};
}

inline std::span<const uint8_t> BranchView::separator(size_t i) const {
  const uint64_t keys = keys_start();
  if (shape_.fixed_key_width) {
    const uint64_t width = *shape_.fixed_key_width;
    return page_slice(page_, keys + i * width, keys + (i + 1) * width);
  }
  const uint8_t* slots = page_.data() + key_offsets_start();
  const uint64_t start = i == 0 ? keys : load_le<uint32_t>(slots + 4 * (i - 1));
  return page_slice(page_, start, load_le<uint32_t>(slots + 4 * i));
}

inline std::optional<std::span<const uint8_t>> BranchView::key_at(size_t i) const {
  if (i >= num_keys_) return std::nullopt;
  if (!slots_inside_) [[unlikely]] return key_at_checked(i);
  return separator(i);
}

inline ChildSearch BranchView::find_child(std::span<const uint8_t> key) const {
  if (shape_.compare == nullptr) [[unlikely]] internal_failure("assertion failed: shape.compare.is_some()");
  // Only the offset slots are fetched ahead: a branch is usually still in the processor's
  // cache, and the keys a search reads are a few of many lines.
  if (slots_inside_ && num_keys_ > 0) prefetch_lines(page_, key_offsets_start(), keys_start());
  size_t lo = 0;
  if (slots_inside_) [[likely]] {
    // separator(i), with the layout read once into locals as LeafView::find_key reads it.
    const uint8_t* const page = page_.data();
    const uint64_t size = page_.size();
    const uint64_t keys = keys_start();
    const uint64_t slots = key_offsets_start();
    const bool fixed = shape_.fixed_key_width.has_value();
    const uint64_t width = shape_.fixed_key_width.value_or(0);
    lo = search_keys(num_keys_, key, shape_, [=](size_t i) {
           uint64_t start = keys + i * width;
           uint64_t end = start + width;
           if (!fixed) {
             start = i == 0 ? keys : load_le<uint32_t>(page + slots + 4 * uint64_t{i - 1});
             end = load_le<uint32_t>(page + slots + 4 * uint64_t{i});
           }
           check_range(start, end, size);
           return std::span<const uint8_t>(page + start, end - start);
         }).index;
  } else {
    lo = search_keys(num_keys_, key, shape_, [this](size_t i) {
           const std::optional<std::span<const uint8_t>> checked = key_at_checked(i);
           if (!checked.has_value()) [[unlikely]] internal_failure(NONE_UNWRAP_TEXT);
           return *checked;
         }).index;
  }
  // lo <= num_keys(), so child lo exists; read here rather than through child_at's
  // optional, which the compiler builds in memory and reads back in other widths.
  const uint64_t slot = 24 + 16 * uint64_t{num_keys_} + 8 * uint64_t{lo};
  return ChildSearch{lo, PageNumber::from_packed(load_le<uint64_t>(page_, slot))};
}

}  // namespace vorn
