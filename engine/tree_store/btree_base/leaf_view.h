#pragma once

// A read-only view of one leaf page. Cheap to copy; it borrows the page bytes, so it
// must not outlive the page handle they came from.
//
// Layout (all integers little-endian, offsets absolute from the page start):
//   0: type byte 1, 1: untouched, 2: u16 num_pairs n,
//   4: n u32 key end offsets (variable-width keys only),
//   then n u32 value end offsets (variable-width values only),
//   then the keys back to back, then the values back to back; the data ends at
//   `total_length()`, and the bytes after it are unused.
//
// Every stored offset is checked against the page before it is used: an offset slot
// outside the page makes the optional accessors empty, and a span that is reversed or
// runs past the page end is an internal failure wherever it is met. Nothing here
// allocates or copies page bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/tree_store/btree_base/page_bytes.h"
#include "engine/tree_store/btree_base/tree_shape.h"

namespace vorn {

// The key and value of one entry, inside the page bytes.
struct LeafEntry {
  std::span<const uint8_t> key;
  std::span<const uint8_t> value;
};

// Where one entry lies in its page.
struct EntrySpans {
  PageRange key;
  PageRange value;
  friend bool operator==(const EntrySpans&, const EntrySpans&) = default;
};

// The outcome of a leaf search: found at `index`, or not found with `index` the position
// the key would be inserted at.
struct KeySearch {
  bool found = false;
  size_t index = 0;
  friend bool operator==(const KeySearch&, const KeySearch&) = default;
};

class LeafView {
 public:
  static constexpr size_t HEADER_SIZE = 4;

  // Reads the entry count; a page shorter than the header is an internal failure. The
  // type byte is not examined.
  LeafView(std::span<const uint8_t> page, const TreeShape& shape);

  size_t num_pairs() const { return num_pairs_; }
  std::span<const uint8_t> page() const { return page_; }
  const TreeShape& shape() const { return shape_; }

  // Entry i; empty when i >= num_pairs() or an offset slot it needs lies outside the page.
  std::optional<LeafEntry> entry_at(size_t i) const;
  // The same entry as page offsets.
  std::optional<EntrySpans> entry_spans(size_t i) const;
  // Key i; i >= num_pairs() or an unreadable offset is an internal failure.
  std::span<const uint8_t> key_at(size_t i) const;
  // The offsets of value i; empty as for entry_at.
  std::optional<PageRange> value_span(size_t i) const;
  // The start of value i for i <= num_pairs(); value_offset(num_pairs()) is the end of the
  // data. Empty when the leaf is empty, i > num_pairs(), or the offset lies outside the page.
  std::optional<size_t> value_offset(size_t i) const;

  // The end of the key area; an empty leaf is an internal failure.
  size_t key_area_end() const;
  // The end of the data; an empty leaf, or an end beyond the page, is an internal failure.
  size_t total_length() const;
  // Key bytes of entries [a, b); 0 when b is 0. REQUIRES: a <= b <= num_pairs().
  size_t key_bytes_between(size_t a, size_t b) const;
  // Key and value bytes of entries [a, b); 0 when b is 0. REQUIRES: a <= b <= num_pairs().
  size_t pair_bytes_between(size_t a, size_t b) const;
  // The last entry; an empty leaf is an internal failure.
  std::optional<LeafEntry> highest_entry() const;

  // Binary search by the shape's key order; stops at the first equal key.
  KeySearch find_key(std::span<const uint8_t> key) const;
  // Whether value i can take `new_length` bytes without the data leaving the page; a
  // missing entry counts as a value of length 0.
  bool can_replace_in_place(size_t i, size_t new_length) const;

 private:
  uint64_t key_area_start() const;
  std::optional<uint64_t> key_start_at(size_t i) const;
  std::optional<uint64_t> key_end_at(size_t i) const;
  std::optional<uint64_t> value_start_at(size_t i) const;
  std::optional<uint64_t> value_end_at(size_t i) const;
  uint64_t required_key_start(size_t i) const;
  uint64_t required_value_start(size_t i) const;

  std::span<const uint8_t> page_;
  TreeShape shape_;
  uint16_t num_pairs_ = 0;
};

}  // namespace vorn
