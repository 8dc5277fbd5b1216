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
// runs past the page end is an internal failure wherever it is met. The offset slots
// are checked once, when the view is made: while they all lie inside the page (any
// leaf but a damaged one), an accessor reads them directly and checks only the spans
// they give. Nothing here allocates or copies page bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/base/internal_failure.h"
#include "engine/base/little_endian.h"
#include "engine/tree_store/btree_base/key_search.h"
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

class LeafView {
 public:
  static constexpr size_t HEADER_SIZE = 4;

  // A view of no page, with no entries: what a cursor holds before it stands on a leaf.
  LeafView() = default;
  // Reads the entry count; a page shorter than the header is an internal failure. The
  // type byte is not examined.
  LeafView(std::span<const uint8_t> page, const TreeShape& shape) : page_(page), shape_(shape) {
    check_range(0, HEADER_SIZE, page.size());
    num_pairs_ = load_le<uint16_t>(page.data() + 2);
    value_offsets_start_ = HEADER_SIZE + (shape_.keys_variable() ? 4 * uint64_t{num_pairs_} : 0);
    key_area_start_ = value_offsets_start_ + (shape_.values_variable() ? 4 * uint64_t{num_pairs_} : 0);
    slots_inside_ = key_area_start_ <= page.size();
  }

  size_t num_pairs() const { return num_pairs_; }
  std::span<const uint8_t> page() const { return page_; }
  const TreeShape& shape() const { return shape_; }

  // Entry i; empty when i >= num_pairs() or an offset slot it needs lies outside the page.
  std::optional<LeafEntry> entry_at(size_t i) const;
  // The same entry as page offsets. Forced inline: a scan calls it for every entry, and
  // the compiler kept it out of line.
  [[gnu::always_inline]] std::optional<EntrySpans> entry_spans(size_t i) const;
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
  // Every entry lies inside the page in layout order (each key starts where the one
  // before ends, the values follow the keys the same way): exactly when entry_at()
  // gives every entry. One pass over the offset slots.
  bool entries_in_order() const;

  // Binary search by the shape's key order; stops at the first equal key.
  KeySearch find_key(std::span<const uint8_t> key) const;
  // Whether value i can take `new_length` bytes without the data leaving the page; a
  // missing entry counts as a value of length 0.
  bool can_replace_in_place(size_t i, size_t new_length) const;

 private:
  uint64_t key_area_start() const { return key_area_start_; }
  std::optional<uint64_t> key_start_at(size_t i) const;
  std::optional<uint64_t> key_end_at(size_t i) const;
  std::optional<uint64_t> value_start_at(size_t i) const;
  std::optional<uint64_t> value_end_at(size_t i) const;
  uint64_t required_key_start(size_t i) const;
  uint64_t required_value_start(size_t i) const;

  // The same positions as the optional forms above, for a view whose offset slots all
  // lie inside the page. REQUIRES: slots_inside_, i <= num_pairs() (starts) or
  // i < num_pairs() (ends).
  uint64_t slot(uint64_t position) const { return load_le<uint32_t>(page_.data() + position); }
  uint64_t key_start(size_t i) const;
  uint64_t key_end(size_t i) const;
  uint64_t value_start(size_t i) const;
  uint64_t value_end(size_t i) const;
  // entry_spans, key_at and value_span over a leaf whose offset slots do not all lie inside the page.
  std::optional<EntrySpans> entry_spans_checked(size_t i) const;
  std::span<const uint8_t> key_at_checked(size_t i) const;
  std::optional<PageRange> value_span_checked(size_t i) const;

  std::span<const uint8_t> page_;
  TreeShape shape_;
  uint16_t num_pairs_ = 0;
  // Where the value offsets (variable-width values) and the keys begin.
  uint64_t value_offsets_start_ = 0;
  uint64_t key_area_start_ = 0;
  // Whether every offset slot of the num_pairs entries lies inside the page.
  bool slots_inside_ = false;
};

// The accessors of the lookup and scan paths are inline; the failures and the damaged
// leaf's checked reads stay out of line.

[[noreturn]] void leaf_index_failure(size_t len, size_t index);
[[noreturn]] void leaf_offset_failure();

// Key i starts where key i-1 ends; i == num_pairs gives the end of the key area.
inline std::optional<uint64_t> LeafView::key_start_at(size_t i) const {
  if (i == 0) return key_area_start_;
  if (shape_.fixed_key_width) return key_area_start_ + i * uint64_t{*shape_.fixed_key_width};
  return read_offset(page_, HEADER_SIZE + 4 * uint64_t{i - 1});
}

inline std::optional<uint64_t> LeafView::key_end_at(size_t i) const {
  if (shape_.fixed_key_width) return key_area_start_ + (i + 1) * uint64_t{*shape_.fixed_key_width};
  return read_offset(page_, HEADER_SIZE + 4 * uint64_t{i});
}

// Value i starts where value i-1 ends, value 0 at the end of the key area; i == num_pairs
// gives the end of the data.
inline std::optional<uint64_t> LeafView::value_start_at(size_t i) const {
  if (i == 0 || shape_.fixed_value_width) {
    const std::optional<uint64_t> key_end = key_start_at(num_pairs_);
    if (!key_end || i == 0) return key_end;
    return *key_end + i * uint64_t{*shape_.fixed_value_width};
  }
  return read_offset(page_, value_offsets_start_ + 4 * uint64_t{i - 1});
}

inline std::optional<uint64_t> LeafView::value_end_at(size_t i) const {
  if (shape_.fixed_value_width) return value_start_at(i + 1);
  return read_offset(page_, value_offsets_start_ + 4 * uint64_t{i});
}

inline uint64_t LeafView::key_start(size_t i) const {
  if (i == 0) return key_area_start_;
  if (shape_.fixed_key_width) return key_area_start_ + i * uint64_t{*shape_.fixed_key_width};
  return slot(HEADER_SIZE + 4 * uint64_t{i - 1});
}

inline uint64_t LeafView::key_end(size_t i) const {
  if (shape_.fixed_key_width) return key_area_start_ + (i + 1) * uint64_t{*shape_.fixed_key_width};
  return slot(HEADER_SIZE + 4 * uint64_t{i});
}

inline uint64_t LeafView::value_start(size_t i) const {
  if (i == 0) return key_start(num_pairs_);
  if (shape_.fixed_value_width) return key_start(num_pairs_) + i * uint64_t{*shape_.fixed_value_width};
  return slot(value_offsets_start_ + 4 * uint64_t{i - 1});
}

inline uint64_t LeafView::value_end(size_t i) const {
  if (shape_.fixed_value_width) return value_start(i + 1);
  return slot(value_offsets_start_ + 4 * uint64_t{i});
}

inline std::optional<EntrySpans> LeafView::entry_spans(size_t i) const {
  if (i >= num_pairs_) return std::nullopt;
  if (!slots_inside_) [[unlikely]] return entry_spans_checked(i);
  const uint64_t key_start_offset = key_start(i);
  const uint64_t key_end_offset = key_end(i);
  const uint64_t value_start_offset = value_start(i);
  const uint64_t value_end_offset = value_end(i);
  check_range(key_start_offset, key_end_offset, page_.size());
  check_range(value_start_offset, value_end_offset, page_.size());
  return EntrySpans{{key_start_offset, key_end_offset}, {value_start_offset, value_end_offset}};
}

inline std::optional<LeafEntry> LeafView::entry_at(size_t i) const {
  const std::optional<EntrySpans> spans = entry_spans(i);
  if (!spans) return std::nullopt;
  return LeafEntry{page_.subspan(spans->key.start, spans->key.length()),
                   page_.subspan(spans->value.start, spans->value.length())};
}

// The lookup path: at most two offset reads, one span check.
inline std::span<const uint8_t> LeafView::key_at(size_t i) const {
  if (i >= num_pairs_) [[unlikely]] leaf_index_failure(num_pairs_, i);
  if (!slots_inside_) [[unlikely]] return key_at_checked(i);
  return page_slice(page_, key_start(i), key_end(i));
}

inline std::optional<PageRange> LeafView::value_span(size_t i) const {
  if (i >= num_pairs_) return std::nullopt;
  if (!slots_inside_) [[unlikely]] return value_span_checked(i);
  const uint64_t start = value_start(i);
  const uint64_t end = value_end(i);
  check_range(start, end, page_.size());
  return PageRange{start, end};
}

inline KeySearch LeafView::find_key(std::span<const uint8_t> key) const {
  if (shape_.compare == nullptr) [[unlikely]] internal_failure("assertion failed: shape.compare.is_some()");
  if (!slots_inside_) [[unlikely]]
    return search_keys(num_pairs_, key, shape_, [this](size_t i) { return key_at_checked(i); });
  const uint64_t value_area = key_start(num_pairs_);
  if (num_pairs_ > 0) {
    prefetch_lines(page_, 0, key_area_start_);
    prefetch_lines(page_, key_area_start_, value_area);
  }
  // The layout is read once, into locals the probes keep in registers rather than read
  // back through the view at every probe. In a variable-width column, entry i starts
  // at the end offset in slot i - 1, entry 0 at the start of its area.
  const uint8_t* const page = page_.data();
  const uint64_t size = page_.size();
  const uint64_t key_area = key_area_start_;
  const uint64_t value_slots = value_offsets_start_;
  const bool keys_fixed = shape_.fixed_key_width.has_value();
  const uint64_t key_width = shape_.fixed_key_width.value_or(0);
  const bool values_fixed = shape_.fixed_value_width.has_value();
  const uint64_t value_width = shape_.fixed_value_width.value_or(0);
  // Each probe also asks for its value's line: the search ends at an equal probe, and the
  // caller reads that value next, so its line is on the way while the keys are compared.
  return search_keys(num_pairs_, key, shape_, [=](size_t i) {
    uint64_t start = key_area + i * key_width;
    uint64_t end = start + key_width;
    if (!keys_fixed) {
      start = i == 0 ? key_area : load_le<uint32_t>(page + HEADER_SIZE + 4 * uint64_t{i - 1});
      end = load_le<uint32_t>(page + HEADER_SIZE + 4 * uint64_t{i});
    }
    uint64_t value = value_area + i * value_width;
    if (!values_fixed) value = i == 0 ? value_area : load_le<uint32_t>(page + value_slots + 4 * uint64_t{i - 1});
    if (value < size) __builtin_prefetch(page + value);
    check_range(start, end, size);
    return std::span<const uint8_t>(page + start, end - start);
  });
}

}  // namespace vorn
