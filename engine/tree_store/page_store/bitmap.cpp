/*
 * Keeps a bitmap as a tree of 64-bit words in which a summary bit is set exactly when the word
 * below it is all ones, so a clear bit is found by reading one word per level. Levels are held
 * root first and leaf last. Bits past a level's length are kept set, so a partly used last word
 * can count as full; setting, clearing and resizing preserve both rules. The stored form holds
 * only the words each length needs, and reading it back checks the same rules before a bitmap is
 * returned.
 */
#include "engine/tree_store/page_store/bitmap.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

#include "engine/base/internal_failure.h"
#include "engine/base/little_endian.h"

namespace vorn {

namespace {

constexpr uint64_t ALL_ONES = ~uint64_t{0};

// Rounds up without adding 63 first, which could wrap for a large n: 128 gives 2, 130 gives 3.
uint64_t ceil_div64(uint64_t n) { return n / 64 + (n % 64 != 0 ? 1 : 0); }

void put_bit(uint64_t& word, uint64_t bit, bool value) {
  const uint64_t mask = uint64_t{1} << (bit % 64);
  word = value ? (word | mask) : (word & ~mask);
}

// The mask of the bits of a level's last stored word that lie at or beyond its length.
uint64_t beyond_len_mask(uint32_t len) {
  // A length of 70 uses 6 bits of its last word, so bits 6 to 63 are in the mask. A multiple of 64
  // leaves no such bits.
  return len % 64 == 0 ? 0 : ALL_ONES << (len % 64);
}

Err<EngineError> damaged(const char* what) {
  return Err{EngineError::corrupt(std::string("allocator state: ") + what)};
}

}  // namespace

// Every word starts as all ones, so a new level has all its bits set and its spare capacity
// already follows the rule for bits past the length.
BitmapLevel::BitmapLevel(uint32_t len, uint64_t num_words) : len_(len), words_(num_words, ALL_ONES) {
  VORN_CHECK(num_words >= ceil_div64(len), "assertion failed: len <= capacity");
}

bool BitmapLevel::get(uint32_t bit) const {
  VORN_CHECK(bit < len_, "assertion failed: bit < self.len");
  return (words_[bit / 64] >> (bit % 64)) & 1;
}

// Can be less than the words held in memory, which also cover spare capacity.
uint64_t BitmapLevel::stored_words() const { return ceil_div64(len_); }

// Counts levels until one word is enough: 64 bits need 1 level, 65 need 2, and 4097 need 3, by way
// of 65 words and then 2.
uint32_t HierarchicalBitmap::height_for(uint32_t capacity) {
  uint32_t height = 1;
  uint64_t bits = capacity;
  while (bits > 64) {
    bits = ceil_div64(bits);
    ++height;
  }
  return height;
}

HierarchicalBitmap HierarchicalBitmap::create(uint32_t len, uint32_t capacity, uint32_t min_capacity) {
  VORN_CHECK(len <= capacity, "assertion failed: len <= capacity");
  // Built leaf first, reversed at the end.
  std::vector<BitmapLevel> levels;
  levels.emplace_back(len, ceil_div64(capacity));
  uint64_t bit_capacity = capacity;
  // Lengths follow the bits in use and word counts the capacity. Length 100 with capacity 5000
  // gives a leaf of 79 words, a level of length 2 in 2 words, and a root of length 1 in 1 word.
  while (bit_capacity > 64) {
    const BitmapLevel& below = levels.back();
    const auto up_len = static_cast<uint32_t>(ceil_div64(below.len()));
    // Read before emplace_back, which may move the levels and leave `below` dangling.
    const uint64_t below_words = below.words_.size();
    levels.emplace_back(up_len, ceil_div64(below_words));
    bit_capacity = below_words;
  }
  // Extra levels on top, so that growing to min_capacity never changes the height.
  const uint32_t needed = height_for(min_capacity);
  while (levels.size() < needed) {
    const auto up_len = static_cast<uint32_t>(ceil_div64(levels.back().len()));
    levels.emplace_back(up_len, ceil_div64(up_len));
  }
  std::reverse(levels.begin(), levels.end());
  return HierarchicalBitmap(std::move(levels));
}

const BitmapLevel& HierarchicalBitmap::get_level(uint32_t i) const {
  VORN_CHECK(i < get_height(), "assertion failed: i < self.get_height()");
  return levels_[i];
}

bool HierarchicalBitmap::get(uint32_t bit) const { return levels_.back().get(bit); }

void HierarchicalBitmap::set(uint32_t bit) {
  BitmapLevel& leaf = levels_.back();
  VORN_CHECK(bit < leaf.len_, "assertion failed: bit < self.len");
  uint64_t& word = leaf.words_[bit / 64];
  put_bit(word, bit, true);
  // A summary bit may be set only if the whole word below is full, so this flag is carried
  // upwards.
  bool full = word == ALL_ONES;
  uint64_t b = bit;
  for (size_t i = levels_.size() - 1; i-- > 0;) {
    BitmapLevel& level = levels_[i];
    const uint64_t d = b / 64;
    VORN_CHECK(d < level.len_, "assertion failed: bit < self.len");
    uint64_t& up = level.words_[d / 64];
    put_bit(up, d, full);
    // Once a word on the way is not full, the bits above it are written as clear, which they
    // already were.
    full = full && up == ALL_ONES;
    b = d;
  }
}

// A word with a clear bit is not full, so the summary bit on each level above is cleared without
// looking at the words. A bit past the length fails at the leaf, before anything has changed.
void HierarchicalBitmap::clear(uint32_t bit) {
  uint64_t b = bit;
  for (size_t i = levels_.size(); i-- > 0;) {
    BitmapLevel& level = levels_[i];
    if (b >= level.len_) {
      internal_failure(std::to_string(b) + " must be less than " + std::to_string(level.len_));
    }
    put_bit(level.words_[b / 64], b, false);
    b /= 64;
  }
}

bool HierarchicalBitmap::all_set(uint32_t begin, uint32_t end) const {
  const BitmapLevel& leaf = levels_.back();
  VORN_CHECK(begin <= end && end <= leaf.len_, "assertion failed: range inside the bitmap");
  uint64_t bit = begin;
  while (bit < end) {
    const uint64_t in_word = bit % 64;
    const uint64_t count = std::min<uint64_t>(64 - in_word, end - bit);
    // A count of 64 is handled apart because shifting a 64-bit value by 64 is undefined. For the
    // range 60 to 70 the first mask covers bits 60 to 63 and the second the low 6 bits of the next
    // word.
    const uint64_t mask = (count == 64 ? ALL_ONES : ((uint64_t{1} << count) - 1)) << in_word;
    if ((leaf.words_[bit / 64] & mask) != mask) return false;
    bit += count;
  }
  return true;
}

std::optional<uint32_t> HierarchicalBitmap::first_clear_bit() const {
  const BitmapLevel& root = levels_.front();
  // Bits past the root's length are ones, so a root word of all ones means that no bit is clear
  // anywhere.
  if (root.len_ == 0 || root.words_.empty() || root.words_[0] == ALL_ONES) return std::nullopt;
  uint64_t b = static_cast<uint64_t>(std::countr_one(root.words_[0]));
  for (size_t i = 1; i < levels_.size(); ++i) {
    const std::vector<uint64_t>& words = levels_[i].words_;
    VORN_CHECK(b < words.size() && words[b] != ALL_ONES, NONE_UNWRAP_TEXT);
    // A clear summary bit b promises a clear bit in word b below. With b = 1 and the lowest clear
    // bit of that word at 5, the next b is 69.
    b = b * 64 + static_cast<uint64_t>(std::countr_one(words[b]));
  }
  VORN_CHECK(b < levels_.back().len_, NONE_UNWRAP_TEXT);
  return static_cast<uint32_t>(b);
}

// Recomputes the summary bits over the leaf words from first_word up to, not including, end_word,
// one level at a time.
void HierarchicalBitmap::refresh_parents(uint64_t first_word, uint64_t end_word) {
  for (size_t i = levels_.size() - 1; i-- > 0;) {
    const std::vector<uint64_t>& child = levels_[i + 1].words_;
    std::vector<uint64_t>& parent = levels_[i].words_;
    VORN_CHECK(end_word <= child.size() && ceil_div64(end_word) <= parent.size(),
               "assertion failed: summary words cover the level below");
    for (uint64_t j = first_word; j < end_word; ++j) put_bit(parent[j / 64], j, child[j] == ALL_ONES);
    // Rounding down and up covers each parent word touched: child words 70 to 129 change parent
    // words 1 and 2, so the next range is 1 to 3.
    first_word /= 64;
    end_word = ceil_div64(end_word);
  }
}

void HierarchicalBitmap::resize(uint32_t new_len, bool fill) {
  // Check the height first, so that a refused resize leaves the bitmap as it was.
  uint64_t root_len = new_len;
  for (size_t i = 1; i < levels_.size(); ++i) root_len = ceil_div64(root_len);
  VORN_CHECK(root_len <= 64, "assertion failed: self.get_level(0).len() <= 64");
  const uint32_t old_len = len();
  if (new_len < old_len) {
    // The dropped bits end up past the new length, where they have to be ones.
    VORN_CHECK(all_set(new_len, old_len), "assertion failed: a bitmap shrinks only over set bits");
  }

  uint64_t n = new_len;
  for (size_t i = levels_.size(); i-- > 0;) {
    BitmapLevel& level = levels_[i];
    const uint64_t needed = ceil_div64(n);
    // Words are added but never taken away, so shrinking keeps the capacity.
    if (level.words_.size() < needed) level.words_.resize(needed, ALL_ONES);
    if (i + 1 == levels_.size()) {
      // Gives the new leaf bits their value when growing; when shrinking, the loop does not run.
      for (uint64_t bit = old_len; bit < n; ++bit) put_bit(level.words_[bit / 64], bit, fill);
    }
    level.len_ = static_cast<uint32_t>(n);
    n = ceil_div64(n);
  }
  // Words of the leaf whose bits changed; the summary bits above them follow.
  const uint64_t low = std::min(old_len, new_len);
  const uint64_t high = std::max(old_len, new_len);
  refresh_parents(low / 64, ceil_div64(high));
}

uint32_t HierarchicalBitmap::stored_len() const {
  // The record is a level count, one end offset per level, then each level's length and words.
  // Lengths 2 and 100 take 4 + 8 + 12 + 20 = 44 bytes.
  uint64_t total = 4 + 4 * uint64_t{levels_.size()};
  for (const BitmapLevel& level : levels_) total += 4 + 8 * level.stored_words();
  if (total > std::numeric_limits<uint32_t>::max()) internal_failure(UNWRAP_TEXT);
  return static_cast<uint32_t>(total);
}

void HierarchicalBitmap::write_to(std::span<uint8_t> out) const {
  VORN_CHECK_EQ(uint64_t{out.size()}, uint64_t{stored_len()});
  const uint64_t table_end = 4 + 4 * uint64_t{levels_.size()};
  store_le<uint32_t>(out.data(), static_cast<uint32_t>(levels_.size()));
  uint64_t at = table_end;
  for (size_t i = 0; i < levels_.size(); ++i) {
    // The table holds where each level ends, counted from the start of the record; in the 44-byte
    // example the entries are 24 and 44.
    at += 4 + 8 * levels_[i].stored_words();
    store_le<uint32_t>(out.data() + 4 + 4 * i, static_cast<uint32_t>(at));
  }
  at = table_end;
  for (const BitmapLevel& level : levels_) {
    store_le<uint32_t>(out.data() + at, level.len_);
    at += 4;
    for (uint64_t w = 0; w < level.stored_words(); ++w, at += 8) store_le<uint64_t>(out.data() + at, level.words_[w]);
  }
}

std::vector<uint8_t> HierarchicalBitmap::to_bytes() const {
  std::vector<uint8_t> out(stored_len());
  write_to(out);
  return out;
}

Result<HierarchicalBitmap, EngineError> HierarchicalBitmap::from_bytes(std::span<const uint8_t> bytes) {
  const uint64_t size = bytes.size();
  if (size < 4) return damaged("bitmap record is truncated");
  const uint32_t height = load_le<uint32_t>(bytes.data());
  // Computed in 64 bits so that a huge height cannot wrap, and compared with the record's size
  // before the height is used to reserve memory.
  const uint64_t table_end = 4 + 4 * uint64_t{height};
  if (height == 0 || table_end > size) return damaged("bitmap level table is broken");

  std::vector<BitmapLevel> levels;
  levels.reserve(height);
  uint64_t start = table_end;
  for (uint32_t i = 0; i < height; ++i) {
    const uint64_t end = load_le<uint32_t>(bytes.data() + 4 + 4 * uint64_t{i});
    // Each level starts where the one before it ended, so ends may not go backwards or past the
    // record.
    if (end < start || end > size) return damaged("bitmap level lies outside its record");
    const uint64_t level_bytes = end - start;
    if (level_bytes < 4 || (level_bytes - 4) % 8 != 0) return damaged("bitmap level has a broken size");
    const uint32_t len = load_le<uint32_t>(bytes.data() + start);
    const uint64_t num_words = (level_bytes - 4) / 8;
    if (num_words != ceil_div64(len)) return damaged("bitmap level word count does not match its length");
    std::vector<uint64_t> words(num_words);
    for (uint64_t w = 0; w < num_words; ++w) words[w] = load_le<uint64_t>(bytes.data() + start + 4 + 8 * w);
    // A clear bit out there would be taken for a free one by first_clear_bit, or keep a full word
    // from counting as full.
    if (num_words > 0 && (words.back() & beyond_len_mask(len)) != beyond_len_mask(len)) {
      return damaged("bitmap bits beyond its length are clear");
    }
    levels.push_back(BitmapLevel(len, std::move(words)));
    start = end;
  }

  // first_clear_bit looks at only one word of the root.
  if (levels.front().len() > 64) return damaged("bitmap root is longer than one word");
  for (uint32_t i = 0; i + 1 < height; ++i) {
    const BitmapLevel& parent = levels[i];
    const BitmapLevel& child = levels[i + 1];
    // This has to come before the loop: with matching lengths, each j below names an existing word
    // of the child.
    if (parent.len() != ceil_div64(child.len())) return damaged("bitmap level lengths disagree");
    for (uint32_t j = 0; j < parent.len(); ++j) {
      if (parent.get(j) != (child.words_[j] == ALL_ONES)) {
        return damaged("bitmap summary disagrees with the level below");
      }
    }
  }
  return HierarchicalBitmap(std::move(levels));
}

}  // namespace vorn
