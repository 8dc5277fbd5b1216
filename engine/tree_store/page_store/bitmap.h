#pragma once

// A bitmap of 64-bit words with summary levels above it, so that the lowest clear bit
// is found by descending from one root word. A set bit means used or unavailable, a
// clear bit free. The buddy allocators keep one per page order, and the region map one
// per order with a bit per region.
//
// Invariants: every bit at or beyond a level's length is set, including every bit of
// the spare words kept for growth; bit j of a non-leaf level is set exactly when word j
// of the level below is all ones; the root level has at most 64 bits.
//
// No locking: the page manager calls it under its state mutex.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/base/result.h"
#include "engine/error.h"

namespace vorn {

// One level of a HierarchicalBitmap: `len` bits in words, bit i in bit i % 64 of word
// i / 64. May hold more words than the length needs; those are all ones.
class BitmapLevel {
 public:
  BitmapLevel(uint32_t len, uint64_t num_words);

  uint32_t len() const { return len_; }
  std::span<const uint64_t> words() const { return words_; }
  // Fails with "assertion failed: bit < self.len" at or beyond the length.
  bool get(uint32_t bit) const;
  // The number of words the length covers, which is what the stored form holds.
  uint64_t stored_words() const;

 private:
  friend class HierarchicalBitmap;
  BitmapLevel(uint32_t len, std::vector<uint64_t> words) : len_(len), words_(std::move(words)) {}
  uint32_t len_;
  std::vector<uint64_t> words_;
};

class HierarchicalBitmap {
 public:
  // `len` bits, all set. The leaf has words for `capacity` bits; the bitmap is built tall
  // enough to grow to `min_capacity` bits later without adding levels.
  static HierarchicalBitmap create(uint32_t len, uint32_t capacity, uint32_t min_capacity);

  // The number of levels a bitmap able to hold `capacity` bits needs.
  static uint32_t height_for(uint32_t capacity);

  uint32_t len() const { return levels_.back().len(); }
  uint32_t get_height() const { return static_cast<uint32_t>(levels_.size()); }
  // Level 0 is the root. Fails with "assertion failed: i < self.get_height()".
  const BitmapLevel& get_level(uint32_t i) const;

  // Fails with "assertion failed: bit < self.len" at or beyond the length.
  bool get(uint32_t bit) const;
  // Fails with "assertion failed: bit < self.len" at or beyond the length.
  void set(uint32_t bit);
  // Fails with "{bit} must be less than {len}" at or beyond the length.
  void clear(uint32_t bit);
  // True when every bit in [begin, end) is set; the range must lie inside the length.
  bool all_set(uint32_t begin, uint32_t end) const;
  // The lowest clear bit.
  std::optional<uint32_t> first_clear_bit() const;

  // Changes the length; new bits take `fill`. Shrinking requires the dropped bits to be
  // set (they are then simply no longer counted). Fails with
  // "assertion failed: self.get_level(0).len() <= 64" beyond what the height allows.
  void resize(uint32_t new_len, bool fill);

  // Stored form: u32 level count h, h u32 end offsets (root first), then each level as
  // u32 length and the words its length covers.
  std::vector<uint8_t> to_bytes() const;
  // The length of the stored form. Fails with
  // "called `Result::unwrap()` on an `Err` value" beyond u32.
  uint32_t stored_len() const;
  // Writes the stored form into `out`, which must be stored_len() bytes long.
  void write_to(std::span<uint8_t> out) const;
  // Checks the structure (level lengths and word counts, summary bits, the bits beyond
  // each length) and returns EngineError::Corrupt for anything this system would not
  // have written; bytes after the last level are ignored.
  static Result<HierarchicalBitmap, EngineError> from_bytes(std::span<const uint8_t> bytes);

 private:
  explicit HierarchicalBitmap(std::vector<BitmapLevel> levels) : levels_(std::move(levels)) {}
  // Brings the summary bits over child words [first_word, end_word) of the leaf back in
  // line, level by level up to the root.
  void refresh_parents(uint64_t first_word, uint64_t end_word);
  std::vector<BitmapLevel> levels_;
};

}  // namespace vorn
