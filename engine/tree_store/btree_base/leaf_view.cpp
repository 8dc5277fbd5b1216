/*
 * Holds the parts of LeafView off the fast lookup path: reads for a leaf whose offset slots do not
 * all fit its page, byte totals over runs of entries, and a test of the whole layout. Positions
 * come from the start helpers, where entry num_pairs(), one past the last, stands for the end of
 * an area, so the difference of two starts is a size.
 */
#include "engine/tree_store/btree_base/leaf_view.h"

#include <string>

#include "engine/base/internal_failure.h"
#include "engine/base/little_endian.h"
#include "engine/base/required.h"

namespace vorn {

void leaf_index_failure(size_t len, size_t index) {
  internal_failure("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                   std::to_string(index));
}

void leaf_offset_failure() { internal_failure(NONE_UNWRAP_TEXT); }

uint64_t LeafView::required_key_start(size_t i) const { return required(key_start_at(i)); }

uint64_t LeafView::required_value_start(size_t i) const { return required(value_start_at(i)); }

// REQUIRES: i < num_pairs(), which entry_spans() tests first. A slot index past the count could
// still lie inside the page and read other bytes as an offset.
std::optional<EntrySpans> LeafView::entry_spans_checked(size_t i) const {
  const std::optional<uint64_t> key_start = key_start_at(i);
  const std::optional<uint64_t> key_end = key_end_at(i);
  const std::optional<uint64_t> value_start = value_start_at(i);
  const std::optional<uint64_t> value_end = value_end_at(i);
  if (!key_start || !key_end || !value_start || !value_end) return std::nullopt;
  check_range(*key_start, *key_end, page_.size());
  check_range(*value_start, *value_end, page_.size());
  return EntrySpans{{*key_start, *key_end}, {*value_start, *value_end}};
}

std::span<const uint8_t> LeafView::key_at_checked(size_t i) const {
  const std::optional<uint64_t> start = key_start_at(i);
  const std::optional<uint64_t> end = key_end_at(i);
  if (!start.has_value() || !end.has_value()) leaf_offset_failure();
  return page_slice(page_, *start, *end);
}

std::optional<PageRange> LeafView::value_span_checked(size_t i) const {
  const std::optional<uint64_t> start = value_start_at(i);
  const std::optional<uint64_t> end = value_end_at(i);
  if (!start || !end) return std::nullopt;
  check_range(*start, *end, page_.size());
  return PageRange{*start, *end};
}

std::optional<size_t> LeafView::value_offset(size_t i) const {
  if (num_pairs_ == 0 || i > num_pairs_) return std::nullopt;
  const std::optional<uint64_t> offset = value_start_at(i);
  if (!offset || *offset > page_.size()) return std::nullopt;
  return *offset;
}

size_t LeafView::key_area_end() const {
  VORN_CHECK(num_pairs_ > 0, "assertion failed: num_pairs > 0");
  const uint64_t end = required_key_start(num_pairs_);
  check_range(key_area_start(), end, page_.size());
  return end;
}

size_t LeafView::total_length() const {
  VORN_CHECK(num_pairs_ > 0, "assertion failed: num_pairs > 0");
  const uint64_t end = required_value_start(num_pairs_);
  check_range(key_area_start(), end, page_.size());
  return end;
}

size_t LeafView::key_bytes_between(size_t a, size_t b) const {
  // Returns before the check, so an empty leaf gives 0 too. Otherwise the result is the distance
  // between two starts: if keys 0 to 2 end at 30, 31 and 35, entries [1, 3) hold 35 - 30 = 5
  // bytes.
  if (b == 0) return 0;
  VORN_CHECK(a <= b && b <= num_pairs_, "assertion failed: a <= b && b <= num_pairs");
  const uint64_t start = required_key_start(a);
  const uint64_t end = required_key_start(b);
  check_range(start, end, page_.size());
  return end - start;
}

size_t LeafView::pair_bytes_between(size_t a, size_t b) const {
  if (b == 0) return 0;
  // Comes first because it checks a <= b <= num_pairs(), which the value reads below rely on.
  const size_t key_bytes = key_bytes_between(a, b);
  const uint64_t start = required_value_start(a);
  const uint64_t end = required_value_start(b);
  check_range(start, end, page_.size());
  return key_bytes + (end - start);
}

std::optional<LeafEntry> LeafView::highest_entry() const {
  VORN_CHECK(num_pairs_ > 0, "assertion failed: num_pairs > 0");
  return entry_at(num_pairs_ - 1);
}

bool LeafView::entries_in_order() const {
  // slot() reads without a bounds check, so the slots must be known to lie inside the page.
  if (!slots_inside_) return false;
  const uint64_t n = num_pairs_;
  const uint64_t size = page_.size();
  // Moves `end` past one area: n entries of a fixed width, or up its n end offsets in
  // the slots from `slots_at`, none below the one before; false when one runs backwards.
  const auto past_area = [&](const std::optional<uint32_t>& width, uint64_t slots_at, uint64_t& end) {
    if (width) {
      end += n * uint64_t{*width};
      return true;
    }
    for (uint64_t j = 0; j < n; ++j) {
      const uint64_t next = slot(slots_at + 4 * j);
      if (next < end) return false;
      end = next;
    }
    return true;
  };
  uint64_t end = key_area_start_;
  // `end` carries over from the keys to the values, so the first value may not end before the last
  // key does. It never falls, so one test after each area covers every entry in it.
  if (!past_area(shape_.fixed_key_width, HEADER_SIZE, end) || end > size) return false;
  return past_area(shape_.fixed_value_width, value_offsets_start_, end) && end <= size;
}

bool LeafView::can_replace_in_place(size_t i, size_t new_length) const {
  const std::optional<PageRange> old = value_span(i);
  const int64_t old_length = old ? static_cast<int64_t>(old->length()) : 0;
  // Signed, so that a shorter value gives a negative growth, which fits. With 96 bytes free and an
  // old value of 10, a new one of 106 fits and 107 does not. An empty leaf fails in
  // total_length().
  const int64_t free = static_cast<int64_t>(page_.size() - total_length());
  return static_cast<int64_t>(new_length) - old_length <= free;
}

}  // namespace vorn
