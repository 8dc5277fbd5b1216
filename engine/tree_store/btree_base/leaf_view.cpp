#include "engine/tree_store/btree_base/leaf_view.h"

#include <string>

#include "engine/base/internal_failure.h"
#include "engine/base/little_endian.h"

namespace vorn {

namespace {

constexpr const char* OPTION_UNWRAP_TEXT = NONE_UNWRAP_TEXT;

std::string index_text(size_t len, size_t index) {
  return "index out of bounds: the len is " + std::to_string(len) + " but the index is " +
         std::to_string(index);
}

}  // namespace

LeafView::LeafView(std::span<const uint8_t> page, const TreeShape& shape)
    : page_(page), shape_(shape) {
  check_range(0, HEADER_SIZE, page.size());
  num_pairs_ = load_le<uint16_t>(page.data() + 2);
}

uint64_t LeafView::key_area_start() const {
  const uint64_t columns = (shape_.keys_variable() ? 1 : 0) + (shape_.values_variable() ? 1 : 0);
  return HEADER_SIZE + 4 * uint64_t{num_pairs_} * columns;
}

// Key i starts where key i-1 ends; i == num_pairs gives the end of the key area.
std::optional<uint64_t> LeafView::key_start_at(size_t i) const {
  if (i == 0) return key_area_start();
  if (shape_.fixed_key_width) return key_area_start() + i * uint64_t{*shape_.fixed_key_width};
  return key_end_at(i - 1);
}

std::optional<uint64_t> LeafView::key_end_at(size_t i) const {
  if (shape_.fixed_key_width) return key_area_start() + (i + 1) * uint64_t{*shape_.fixed_key_width};
  return read_offset(page_, HEADER_SIZE + 4 * uint64_t{i});
}

// Value i starts where value i-1 ends, value 0 at the end of the key area; i == num_pairs
// gives the end of the data.
std::optional<uint64_t> LeafView::value_start_at(size_t i) const {
  if (i == 0 || shape_.fixed_value_width) {
    const std::optional<uint64_t> key_end = key_start_at(num_pairs_);
    if (!key_end || i == 0) return key_end;
    return *key_end + i * uint64_t{*shape_.fixed_value_width};
  }
  return value_end_at(i - 1);
}

std::optional<uint64_t> LeafView::value_end_at(size_t i) const {
  if (shape_.fixed_value_width) return value_start_at(i + 1);
  const uint64_t key_offsets = shape_.keys_variable() ? 4 * uint64_t{num_pairs_} : 0;
  return read_offset(page_, HEADER_SIZE + key_offsets + 4 * uint64_t{i});
}

uint64_t LeafView::required_key_start(size_t i) const {
  const std::optional<uint64_t> start = key_start_at(i);
  VORN_CHECK(start.has_value(), OPTION_UNWRAP_TEXT);
  return *start;
}

uint64_t LeafView::required_value_start(size_t i) const {
  const std::optional<uint64_t> start = value_start_at(i);
  VORN_CHECK(start.has_value(), OPTION_UNWRAP_TEXT);
  return *start;
}

std::optional<EntrySpans> LeafView::entry_spans(size_t i) const {
  if (i >= num_pairs_) return std::nullopt;
  const std::optional<uint64_t> key_start = key_start_at(i);
  const std::optional<uint64_t> key_end = key_end_at(i);
  const std::optional<uint64_t> value_start = value_start_at(i);
  const std::optional<uint64_t> value_end = value_end_at(i);
  if (!key_start || !key_end || !value_start || !value_end) return std::nullopt;
  check_range(*key_start, *key_end, page_.size());
  check_range(*value_start, *value_end, page_.size());
  return EntrySpans{{*key_start, *key_end}, {*value_start, *value_end}};
}

std::optional<LeafEntry> LeafView::entry_at(size_t i) const {
  const std::optional<EntrySpans> spans = entry_spans(i);
  if (!spans) return std::nullopt;
  return LeafEntry{page_.subspan(spans->key.start, spans->key.length()),
                   page_.subspan(spans->value.start, spans->value.length())};
}

// The lookup path: at most two offset reads, no optional chains.
std::span<const uint8_t> LeafView::key_at(size_t i) const {
  VORN_CHECK(i < num_pairs_, index_text(num_pairs_, i));
  if (shape_.fixed_key_width) {
    const uint64_t start = key_area_start() + i * uint64_t{*shape_.fixed_key_width};
    return page_slice(page_, start, start + *shape_.fixed_key_width);
  }
  const std::optional<uint64_t> start =
      i == 0 ? std::optional<uint64_t>(key_area_start()) : read_offset(page_, HEADER_SIZE + 4 * (i - 1));
  const std::optional<uint64_t> end = read_offset(page_, HEADER_SIZE + 4 * uint64_t{i});
  VORN_CHECK(start.has_value() && end.has_value(), OPTION_UNWRAP_TEXT);
  return page_slice(page_, *start, *end);
}

std::optional<PageRange> LeafView::value_span(size_t i) const {
  if (i >= num_pairs_) return std::nullopt;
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
  if (b == 0) return 0;
  VORN_CHECK(a <= b && b <= num_pairs_, "assertion failed: a <= b && b <= num_pairs");
  const uint64_t start = required_key_start(a);
  const uint64_t end = required_key_start(b);
  check_range(start, end, page_.size());
  return end - start;
}

size_t LeafView::pair_bytes_between(size_t a, size_t b) const {
  if (b == 0) return 0;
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

KeySearch LeafView::find_key(std::span<const uint8_t> key) const {
  VORN_CHECK(shape_.compare != nullptr, "assertion failed: shape.compare.is_some()");
  size_t lo = 0;
  size_t hi = num_pairs_;
  while (lo < hi) {
    const size_t mid = (lo & hi) + ((lo ^ hi) >> 1);
    const std::strong_ordering order = shape_.order(key, key_at(mid));
    if (order > 0) {
      lo = mid + 1;
    } else if (order < 0) {
      hi = mid;
    } else {
      return KeySearch{true, mid};
    }
  }
  return KeySearch{false, lo};
}

bool LeafView::can_replace_in_place(size_t i, size_t new_length) const {
  const std::optional<PageRange> old = value_span(i);
  const int64_t old_length = old ? static_cast<int64_t>(old->length()) : 0;
  const int64_t free = static_cast<int64_t>(page_.size() - total_length());
  return static_cast<int64_t>(new_length) - old_length <= free;
}

}  // namespace vorn
