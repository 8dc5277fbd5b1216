#pragma once

// Writes one new branch page, in the layout BranchView reads, into bytes the caller holds
// exclusively. Every write is bounds-checked against the given bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/tree_store/btree_base/branch_view.h"
#include "engine/tree_store/btree_base/tree_shape.h"
#include "engine/tree_store/page_store/checksum.h"
#include "engine/tree_store/page_store/page_number.h"

namespace vorn {

// A child reference as a branch stores it.
struct BranchChild {
  PageNumber page;
  Checksum checksum;
  friend bool operator==(const BranchChild&, const BranchChild&) = default;
};

class BranchPageWriter {
 public:
  // Writes the type byte, the count and child 0; bytes 1 and 4 to 7 are left as the page
  // held them. No key, a count above 65535 or a page too short for the header and the
  // child slots is an internal failure.
  BranchPageWriter(std::span<uint8_t> page, const TreeShape& shape, size_t num_keys,
                   const BranchChild& first_child);

  // Writes separator key n and child n + 1. Keys go in order, n counting from 0; a key
  // of a fixed-width type must have exactly that width.
  void write_key(std::span<const uint8_t> key, const BranchChild& child, size_t n);

  // Checks that every key was written; returns the end of the data.
  size_t finish() const;

 private:
  void write_child(size_t i, const BranchChild& child);

  std::span<uint8_t> page_;
  std::optional<uint32_t> fixed_key_width_;
  size_t num_keys_;
  size_t keys_written_ = 0;
  // Where the next key goes.
  uint64_t key_end_;
};

// Writes a whole branch with `children` and the `keys` between them (one child more than
// keys); returns the end of the data. The page-filling half of a branch builder.
size_t write_branch_page(std::span<uint8_t> page, const TreeShape& shape,
                         std::span<const BranchChild> children,
                         std::span<const std::span<const uint8_t>> keys);

// A copy of an existing branch with child `index` split in two: `left`, `separator` and
// `right` in its place, the rest as it was. It writes the same bytes as
// write_branch_page over the same children and keys, but copies the runs of child slots
// and keys whole and moves the key offsets by two constants: the rebuild above every
// leaf split.
class SplitChildCopy {
 public:
  // None when the copy cannot be made directly: `index` beyond the last child, a
  // separator of the wrong width, a count or size past the layout's limits, or key
  // offsets of the branch that lie outside it or out of order. The checked path then
  // reports whatever is wrong.
  static std::optional<SplitChildCopy> of(const BranchView& branch, size_t index, const BranchChild& left,
                                          std::span<const uint8_t> separator, const BranchChild& right);

  size_t num_keys() const { return num_keys_; }
  // The end of the copy's data: the bytes write() needs.
  uint64_t size() const { return size_; }
  // Writes the copy into `page`, which must hold size() bytes; bytes 1 and 4 to 7 are
  // left as the page held them. Returns size().
  size_t write(std::span<uint8_t> page) const;

 private:
  SplitChildCopy(const BranchView& branch, size_t index, const BranchChild& left, std::span<const uint8_t> separator,
                 const BranchChild& right, uint64_t old_keys_start, uint64_t old_keys_end, uint64_t size);

  std::span<const uint8_t> old_;
  bool keys_variable_;
  size_t old_num_keys_;
  size_t num_keys_;
  size_t index_;
  BranchChild left_;
  std::span<const uint8_t> separator_;
  BranchChild right_;
  uint64_t old_keys_start_;
  uint64_t old_keys_end_;
  uint64_t size_;
};

// A copy of an existing branch with child `index` replaced by `child`, the rest as it
// was: the same bytes as write_branch_page over the same children and keys, made by
// copying the branch's data whole and rewriting the child's two slots. The rebuild
// above a child that was copied rather than split.
class ChildCopy {
 public:
  // None when the copy cannot be made directly: `index` beyond the last child, or key
  // offsets of the branch that lie outside it or out of order. The checked path then
  // reports whatever is wrong.
  static std::optional<ChildCopy> of(const BranchView& branch, size_t index, const BranchChild& child);

  size_t num_keys() const { return num_keys_; }
  // The end of the copy's data: the bytes write() needs.
  uint64_t size() const { return size_; }
  // Writes the copy into `page`, which must hold size() bytes; bytes 1 and 4 to 7 are
  // left as the page held them. Returns size().
  size_t write(std::span<uint8_t> page) const;

 private:
  ChildCopy(const BranchView& branch, size_t index, const BranchChild& child, uint64_t size)
      : old_(branch.page()), num_keys_(branch.num_keys()), index_(index), child_(child), size_(size) {}

  std::span<const uint8_t> old_;
  size_t num_keys_;
  size_t index_;
  BranchChild child_;
  uint64_t size_;
};

}  // namespace vorn
