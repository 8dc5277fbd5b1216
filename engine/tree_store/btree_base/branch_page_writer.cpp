/*
 * Lays out new branch pages: the type byte, the key count at byte 2, the checksums from byte 8,
 * the page numbers, the end offsets of variable-width keys, and the key bytes last. A whole branch
 * is written in one direct pass if its checks succeed up front, and otherwise through
 * BranchPageWriter, which checks step by step. The two copy types start from an existing branch
 * instead: of() validates it and works out the size, so that a page can be allocated, and write()
 * then moves whole runs of bytes. They keep a view of the old page, which must stay readable and
 * unchanged until write() returns.
 */
#include "engine/tree_store/btree_base/branch_page_writer.h"

#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "engine/base/internal_failure.h"
#include "engine/base/little_endian.h"
#include "engine/tree_store/btree_base/page_bytes.h"
#include "engine/tree_store/btree_base/page_type.h"

namespace vorn {

BranchPageWriter::BranchPageWriter(std::span<uint8_t> page, const TreeShape& shape,
                                   size_t num_keys, const BranchChild& first_child)
    : page_(page), fixed_key_width_(shape.fixed_key_width), num_keys_(num_keys) {
  VORN_CHECK(num_keys > 0, "assertion failed: num_keys > 0");
  VORN_CHECK(page.size() >= 4 && num_keys <= MAX_PAGE_ENTRIES, UNWRAP_TEXT);
  page[0] = PAGE_TYPE_BRANCH;
  store_le<uint16_t>(page.data() + 2, static_cast<uint16_t>(num_keys));
  // The 8-byte header and n + 1 children of 24 bytes each make 32 + 24 * n, and variable-width
  // keys add 4 bytes each for their offsets. With 2 such keys the key bytes start at 32 + 48 + 8 =
  // 88.
  key_end_ = 32 + 24 * uint64_t{num_keys} + (fixed_key_width_ ? 0 : 4 * uint64_t{num_keys});
  // Child 0 has no key to its left, while every later child arrives together with the key before
  // it.
  write_child(0, first_child);
}

void BranchPageWriter::write_child(size_t i, const BranchChild& child) {
  const uint64_t checksum_slot = 8 + 16 * uint64_t{i};
  child.checksum.to_le_bytes(page_slice(page_, checksum_slot, checksum_slot + 16));
  // The page numbers sit behind all the checksums, so the final key count must be known before the
  // first child is written.
  store_le<uint64_t>(page_, 24 + 16 * uint64_t{num_keys_} + 8 * uint64_t{i}, child.page.to_packed());
}

void BranchPageWriter::write_key(std::span<const uint8_t> key, const BranchChild& child, size_t n) {
  VORN_CHECK(n < num_keys_, "assertion failed: n < self.num_keys");
  // Each key is placed where the one before it ended, so a skipped or repeated key would put the
  // bytes and the offsets out of step.
  VORN_CHECK_EQ(n, keys_written_);
  if (fixed_key_width_) VORN_CHECK_EQ(key.size(), size_t{*fixed_key_width_});
  write_child(n + 1, child);
  const uint64_t position = key_end_;
  key_end_ = position + key.size();
  // The slot holds the key's absolute end in the page, not its length: keys of 3 and 5 bytes
  // starting at 88 store 91 and 96.
  if (!fixed_key_width_) write_offset(page_, 32 + 24 * uint64_t{num_keys_} + 4 * uint64_t{n}, key_end_);
  copy_into(page_, position, key);
  ++keys_written_;
}

size_t BranchPageWriter::finish() const {
  // The count in the header was written up front, so stopping early would leave it promising keys
  // that the page does not hold.
  VORN_CHECK_EQ(keys_written_, num_keys_);
  return key_end_;
}

namespace {

// Writes the branch directly when every check the writer would make passes up front, as
// the leaf writer does; none when one fails.
std::optional<size_t> write_checked_branch(std::span<uint8_t> page, const TreeShape& shape,
                                           std::span<const BranchChild> children,
                                           std::span<const std::span<const uint8_t>> keys) {
  const size_t n = keys.size();
  if (n == 0 || n > MAX_PAGE_ENTRIES || children.size() != n + 1) return std::nullopt;
  uint64_t key_bytes = 0;
  for (const std::span<const uint8_t> key : keys) {
    if (shape.fixed_key_width && key.size() != *shape.fixed_key_width) return std::nullopt;
    key_bytes += key.size();
  }
  const bool keys_variable = shape.keys_variable();
  const uint64_t keys_start = 32 + 24 * uint64_t{n} + (keys_variable ? 4 * uint64_t{n} : 0);
  const uint64_t end = keys_start + key_bytes;
  // Key ends are stored as u32, so a larger end could not be recorded even in a page that had room
  // for it. All checks stand before the first store, because the stores below are not
  // bounds-checked, and a refusal leaves the page untouched for the checked writer.
  if (end > page.size() || end > std::numeric_limits<uint32_t>::max()) return std::nullopt;

  uint8_t* const bytes = page.data();
  bytes[0] = PAGE_TYPE_BRANCH;
  store_le<uint16_t>(bytes + 2, static_cast<uint16_t>(n));
  uint8_t* checksum_slot = bytes + 8;
  uint8_t* page_slot = bytes + 24 + 16 * uint64_t{n};
  for (const BranchChild& child : children) {
    store_le<uint64_t>(checksum_slot, child.checksum.low);
    store_le<uint64_t>(checksum_slot + 8, child.checksum.high);
    store_le<uint64_t>(page_slot, child.page.to_packed());
    checksum_slot += 16;
    page_slot += 8;
  }
  uint8_t* offset_slot = bytes + 32 + 24 * uint64_t{n};
  uint64_t key_end = keys_start;
  for (const std::span<const uint8_t> key : keys) {
    // An empty span may carry a null pointer, which memcpy does not allow even for zero bytes.
    if (!key.empty()) std::memcpy(bytes + key_end, key.data(), key.size());
    key_end += key.size();
    if (keys_variable) {
      store_le<uint32_t>(offset_slot, static_cast<uint32_t>(key_end));
      offset_slot += 4;
    }
  }
  return static_cast<size_t>(key_end);
}

}  // namespace

size_t write_branch_page(std::span<uint8_t> page, const TreeShape& shape,
                         std::span<const BranchChild> children,
                         std::span<const std::span<const uint8_t>> keys) {
  // Every split above a leaf rewrites its branch: the direct form, with the checked
  // writer left to report whatever does not fit.
  if (const std::optional<size_t> end = write_checked_branch(page, shape, children, keys)) return *end;
  // Checked before children[0] is read, which needs at least one child.
  VORN_CHECK_EQ(children.size(), keys.size() + 1);
  BranchPageWriter writer(page, shape, keys.size(), children[0]);
  for (size_t j = 0; j < keys.size(); ++j) writer.write_key(keys[j], children[j + 1], j);
  return writer.finish();
}

SplitChildCopy::SplitChildCopy(const BranchView& branch, size_t index, const BranchChild& left,
                               std::span<const uint8_t> separator, const BranchChild& right, uint64_t old_keys_start,
                               uint64_t old_keys_end, uint64_t size)
    : old_(branch.page()),
      keys_variable_(branch.shape().keys_variable()),
      old_num_keys_(branch.num_keys()),
      num_keys_(branch.num_keys() + 1),
      index_(index),
      left_(left),
      separator_(separator),
      right_(right),
      old_keys_start_(old_keys_start),
      old_keys_end_(old_keys_end),
      size_(size) {}

namespace {

// Where a branch's keys start and end, when its slots lie inside the page and its key
// offsets run in order up to no further than the page's end; none otherwise.
std::optional<std::pair<uint64_t, uint64_t>> ordered_key_area(const BranchView& branch) {
  const TreeShape& shape = branch.shape();
  const std::span<const uint8_t> old = branch.page();
  const uint64_t n = branch.num_keys();
  const bool keys_variable = shape.keys_variable();
  const uint64_t offsets_start = 32 + 24 * n;
  const uint64_t keys_start = offsets_start + (keys_variable ? 4 * n : 0);
  // Must come before the loop: the offsets it reads all lie below keys_start, so this check keeps
  // those reads inside the page.
  if (keys_start > old.size()) return std::nullopt;
  uint64_t keys_end = keys_start;
  if (keys_variable) {
    // Each offset ends a key: none may run backwards or past the page.
    const uint8_t* slot = old.data() + offsets_start;
    bool in_order = true;
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t end = load_le<uint32_t>(slot + 4 * i);
      // keys_end begins at keys_start, so the first offset may not point back into the slots
      // either. Equal neighbours pass, as they describe an empty key.
      in_order &= end >= keys_end;
      keys_end = end;
    }
    // In rising order the last end is the largest, so this one comparison bounds them all.
    if (!in_order || keys_end > old.size()) return std::nullopt;
  } else {
    keys_end += n * uint64_t{*shape.fixed_key_width};
    if (keys_end > old.size()) return std::nullopt;
  }
  return std::make_pair(keys_start, keys_end);
}

}  // namespace

std::optional<SplitChildCopy> SplitChildCopy::of(const BranchView& branch, size_t index, const BranchChild& left,
                                                 std::span<const uint8_t> separator, const BranchChild& right) {
  const TreeShape& shape = branch.shape();
  const uint64_t n = branch.num_keys();
  // The copy has one key more than the branch, and that count must still fit the u16 in the
  // header.
  if (index > n || n + 1 > MAX_PAGE_ENTRIES) return std::nullopt;
  if (shape.fixed_key_width && separator.size() != *shape.fixed_key_width) return std::nullopt;
  const bool keys_variable = shape.keys_variable();
  const std::optional<std::pair<uint64_t, uint64_t>> area = ordered_key_area(branch);
  if (!area) return std::nullopt;
  const auto [keys_start, keys_end] = *area;
  // The old data grows by one child (24 bytes), one offset if keys are variable, and the
  // separator. With 2 variable keys in bytes 88 to 96 and a 4-byte separator, that is 88 + 24 + 4
  // + 8 + 4 = 128.
  const uint64_t size = keys_start + 24 + (keys_variable ? 4 : 0) + (keys_end - keys_start) + separator.size();
  // This limit also keeps the u32 offset sums in write() from overflowing.
  if (size > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return SplitChildCopy(branch, index, left, separator, right, keys_start, keys_end, size);
}

size_t SplitChildCopy::write(std::span<uint8_t> page) const {
  // The copies and stores below go through raw pointers and rely on this check. The page must not
  // overlap the old branch either, since memcpy does not allow it.
  check_range(0, size_, page.size());
  const uint64_t n = old_num_keys_;
  const uint64_t m = num_keys_;
  const uint64_t c = index_;
  const uint8_t* const from = old_.data();
  uint8_t* const to = page.data();
  to[0] = PAGE_TYPE_BRANCH;
  store_le<uint16_t>(to + 2, static_cast<uint16_t>(m));

  // Checksums, then page numbers: children [0, c), the two halves, then (c, n].
  const auto copy_slots = [&](uint64_t from_start, uint64_t to_start, uint64_t width) {
    // Children before c keep their index and those after it move up by one. With n = 3 and c = 1,
    // child 0 stays, children 2 and 3 become 3 and 4, and slots 1 and 2 are left for the halves.
    // When c is n the second copy is empty.
    std::memcpy(to + to_start, from + from_start, c * width);
    std::memcpy(to + to_start + (c + 2) * width, from + from_start + (c + 1) * width, (n - c) * width);
  };
  copy_slots(8, 8, 16);
  store_le<uint64_t>(to + 8 + 16 * c, left_.checksum.low);
  store_le<uint64_t>(to + 16 + 16 * c, left_.checksum.high);
  store_le<uint64_t>(to + 24 + 16 * c, right_.checksum.low);
  store_le<uint64_t>(to + 32 + 16 * c, right_.checksum.high);
  const uint64_t old_pages = 24 + 16 * n;
  const uint64_t pages = 24 + 16 * m;
  copy_slots(old_pages, pages, 8);
  store_le<uint64_t>(to + pages + 8 * c, left_.page.to_packed());
  store_le<uint64_t>(to + pages + 8 * (c + 1), right_.page.to_packed());

  // Keys [0, c), the separator, then keys [c, n).
  const uint64_t keys_start = 32 + 24 * m + (keys_variable_ ? 4 * m : 0);
  // The start of old key c, which is the end of key c - 1, or the start of the key area when c is
  // 0. For fixed-width keys the separator's size stands in for the width, as of() has checked that
  // they are equal.
  const uint64_t split_at = keys_variable_
                                ? (c == 0 ? old_keys_start_ : load_le<uint32_t>(from + 32 + 24 * n + 4 * (c - 1)))
                                : old_keys_start_ + c * separator_.size();
  const uint64_t head = split_at - old_keys_start_;
  std::memcpy(to + keys_start, from + old_keys_start_, head);
  if (!separator_.empty()) std::memcpy(to + keys_start + head, separator_.data(), separator_.size());
  std::memcpy(to + keys_start + head + separator_.size(), from + split_at, old_keys_end_ - split_at);

  if (keys_variable_) {
    // Offsets are absolute: the keys before the separator moved by the grown slot area,
    // those after it by the separator too.
    const uint8_t* old_slot = from + 32 + 24 * n;
    uint8_t* slot = to + 32 + 24 * m;
    // Take 2 old keys ending at 91 and 96, c = 1 and a 4-byte separator. The key area moves from
    // 88 to 116, so before is 28 and after is 32: the ends become 119, 123 for the separator, and
    // 128, which is also size().
    const uint32_t before = static_cast<uint32_t>(keys_start - old_keys_start_);
    const uint32_t after = before + static_cast<uint32_t>(separator_.size());
    for (uint64_t i = 0; i < c; ++i) store_le<uint32_t>(slot + 4 * i, load_le<uint32_t>(old_slot + 4 * i) + before);
    store_le<uint32_t>(slot + 4 * c, static_cast<uint32_t>(keys_start + head + separator_.size()));
    for (uint64_t i = c; i < n; ++i) store_le<uint32_t>(slot + 4 * (i + 1), load_le<uint32_t>(old_slot + 4 * i) + after);
  }
  return static_cast<size_t>(size_);
}

std::optional<ChildCopy> ChildCopy::of(const BranchView& branch, size_t index, const BranchChild& child) {
  if (index > branch.num_keys()) return std::nullopt;
  const std::optional<std::pair<uint64_t, uint64_t>> area = ordered_key_area(branch);
  if (!area) return std::nullopt;
  // The key count and key bytes do not change, so the end of the old key area is the size of the
  // copy, and no new limit needs checking.
  return ChildCopy(branch, index, child, area->second);
}

size_t ChildCopy::write(std::span<uint8_t> page) const {
  check_range(0, size_, page.size());
  const uint64_t n = num_keys_;
  const uint64_t c = index_;
  uint8_t* const to = page.data();
  to[0] = PAGE_TYPE_BRANCH;
  store_le<uint16_t>(to + 2, static_cast<uint16_t>(n));
  // Checksums, page numbers, key offsets and keys keep their places.
  std::memcpy(to + 8, old_.data() + 8, size_ - 8);
  // These stores must follow the whole copy, which brought over the old child's slots. With n = 3
  // and c = 1 the checksum goes to byte 24 and the page number to byte 80.
  store_le<uint64_t>(to + 8 + 16 * c, child_.checksum.low);
  store_le<uint64_t>(to + 16 + 16 * c, child_.checksum.high);
  store_le<uint64_t>(to + 24 + 16 * n + 8 * c, child_.page.to_packed());
  return static_cast<size_t>(size_);
}

}  // namespace vorn
