/*
 * Pins down the branch page layout and how BranchView reads and searches it, on good pages and on
 * damaged ones. Pages come from write_branch_page through branch_page_of and are then overwritten
 * or cut. Fixed cases check exact offsets, search results and failure texts. The randomized test
 * turns each outcome of the view into text with outcome_of and compares it with BranchModel, which
 * reads the same page slot by slot, so results, missing keys and failures must all agree.
 */
#include "engine/tree_store/btree_base/branch_view.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/base/little_endian.h"
#include "engine/tree_store/btree_base/branch_page_writer.h"
#include "tests/support/test_seed.h"
#include "tests/support/tree_pages.h"

namespace vorn {
namespace {

using namespace test_support;

const TreeShape VARIABLE{test_support::bytewise, std::nullopt, std::nullopt};

// Both checksum halves and the page number change with the index, so a value read from a
// neighbouring slot shows. Child 2 has the checksum halves 22 and 26.
BranchChild child(uint32_t index) {
  return BranchChild{PageNumber(0, index, 0), Checksum{index * 11ull, index * 13ull}};
}

Bytes branch_page_of(const TreeShape& shape, const std::vector<Bytes>& keys, size_t page_size) {
  Bytes page(page_size, 0);
  std::vector<BranchChild> children;
  std::vector<std::span<const uint8_t>> key_spans;
  // Slot i gets child(i + 1), which is why the tests expect child(1) at slot 0. One more child
  // than keys is needed.
  for (uint32_t i = 0; i <= keys.size(); ++i) children.push_back(child(i + 1));
  for (const Bytes& key : keys) key_spans.push_back(key);
  write_branch_page(page, shape, children, key_spans);
  return page;
}

TEST(BranchLayout, OneVariableKeyIsStoredAsDocumented) {
  const Bytes page = branch_page_of(VARIABLE, {hex("61 62 63")}, 128);
  EXPECT_EQ(page[0], 2);
  EXPECT_EQ(load_le<uint16_t>(page.data() + 2), 1);
  EXPECT_EQ(Checksum::from_le_bytes(std::span(page).subspan(8, 16)), child(1).checksum);
  EXPECT_EQ(Checksum::from_le_bytes(std::span(page).subspan(24, 16)), child(2).checksum);
  EXPECT_EQ(load_le<uint64_t>(page.data() + 40), child(1).page.to_packed());
  EXPECT_EQ(load_le<uint64_t>(page.data() + 48), child(2).page.to_packed());
  // Key ends are stored as offsets from the start of the page, not as lengths: the key bytes start
  // at 60, after the 4-byte offset at 56, and 60 + 3 = 63.
  EXPECT_EQ(load_le<uint32_t>(page.data() + 56), 63u);
  EXPECT_EQ(Bytes(page.begin() + 60, page.begin() + 63), hex("61 62 63"));

  const BranchView branch(page, VARIABLE);
  EXPECT_EQ(branch.num_keys(), 1u);
  EXPECT_EQ(branch.child_at(0), child(1).page);
  EXPECT_EQ(branch.child_at(1), child(2).page);
  // An index past the last child gives no value; it is not a failure.
  EXPECT_FALSE(branch.child_at(2).has_value());
  EXPECT_EQ(branch.child_checksum(1), child(2).checksum);
  EXPECT_EQ(bytes_of(*branch.key_at(0)), hex("61 62 63"));
  EXPECT_FALSE(branch.key_at(1).has_value());
}

TEST(BranchLayout, FixedKeysFollowTheChildSlots) {
  const TreeShape shape{test_support::bytewise, 2, std::nullopt};
  const Bytes page = branch_page_of(shape, {hex("01 01"), hex("02 02")}, 128);
  const BranchView branch(page, shape);
  // 32 + 24 * 2 = 80: no key offsets with fixed keys.
  EXPECT_EQ(Bytes(page.begin() + 80, page.begin() + 84), hex("01 01 02 02"));
  // Key 1 is found by multiplying: 80 + 1 * 2 = 82, up to 84.
  EXPECT_EQ(bytes_of(*branch.key_at(1)), hex("02 02"));
  EXPECT_EQ(branch.child_at(2), child(3).page);
}

TEST(BranchSearch, SelectsTheFirstSeparatorNotBelowTheKey) {
  const Bytes page = branch_page_of(VARIABLE, {hex("10"), hex("20"), hex("30")}, 256);
  const BranchView branch(page, VARIABLE);
  const struct {
    Bytes key;
    size_t child;
  } cases[] = {
      {hex("20"), 1}, {hex("25"), 2}, {hex("35"), 3}, {hex("05"), 0},
      {hex("10"), 0}, {hex("30"), 2}, {hex("10 00"), 1}, {{}, 0},
  };
  // A key equal to a separator goes to the child on its left. For 25 the search probes 20 and goes
  // right, probes 30 and goes left, and ends at child 2. The key 10 00 sorts after its prefix 10,
  // so it gets child 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.key));
    EXPECT_EQ(branch.find_child(c.key), (ChildSearch{c.child, child(uint32_t(c.child) + 1).page}));
  }
}

std::strong_ordering all_equal(std::span<const uint8_t>, std::span<const uint8_t>) {
  return std::strong_ordering::equal;
}

TEST(BranchSearch, UnitKeySelectsTheMiddleChild) {
  const TreeShape unit{all_equal, 0, 0};
  const struct {
    size_t keys;
    size_t child;
  } cases[] = {{1, 0}, {2, 1}, {3, 1}, {5, 2}};
  // Since all keys compare equal, the first probe ends the search, at keys / 2 rounded down: 5
  // keys give child 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    const Bytes page = branch_page_of(unit, std::vector<Bytes>(c.keys), 512);
    EXPECT_EQ(BranchView(page, unit).find_child({}).index, c.child);
  }
}

TEST(DamagedBranch, SeparatorBeyondThePageEndsInInternalFailure) {
  Bytes page = branch_page_of(VARIABLE, {hex("10"), hex("20")}, 128);
  // Key end offset of key 1, at 32 + 24 * 2 + 4.
  store_le<uint32_t>(page.data() + 84, 5000);
  // With two keys the search probes key 1 first, so it meets the damaged end at once.
  EXPECT_EQ(internal_failure_text([&] { (void)BranchView(page, VARIABLE).find_child(hex("15")); }),
            "range end index 5000 out of range for slice of length 128");
}

TEST(DamagedBranch, ReversedSeparatorEndsInInternalFailure) {
  Bytes page = branch_page_of(VARIABLE, {hex("10"), hex("20")}, 128);
  // Key 1 ends before key 0 does.
  store_le<uint32_t>(page.data() + 84, 80);
  // Two keys put the key bytes at 32 + 28 * 2 = 88; the one-byte key 0 ends at 89, where key 1
  // must start.
  EXPECT_EQ(internal_failure_text([&] { (void)BranchView(page, VARIABLE).key_at(1); }),
            "slice index starts at 89 but ends at 80");
}

TEST(DamagedBranch, ChildSlotsBeyondThePageEndInInternalFailure) {
  Bytes page = branch_page_of(VARIABLE, {hex("10")}, 64);
  store_le<uint16_t>(page.data() + 2, 100);
  // Building the view succeeds because only the count has to be readable; the slots are checked
  // when they are used.
  const BranchView branch(page, VARIABLE);
  // With a count of 100 the end offsets would start at 32 + 24 * 100 = 2432, far past the page. A
  // key whose offset cannot be read is reported as missing, while an unreadable child is a
  // failure.
  EXPECT_FALSE(branch.key_at(0).has_value());
  EXPECT_EQ(internal_failure_text([&] { (void)branch.child_at(0); }),
            "range end index out of range for slice");
  // Checksum slots start at 8 whatever the count is, so number 4 covers 72 to 88.
  EXPECT_EQ(internal_failure_text([&] { (void)branch.child_checksum(4); }),
            "range end index 88 out of range for slice of length 64");
  EXPECT_EQ(internal_failure_text([&] { (void)branch.find_child(hex("10")); }),
            "called `Option::unwrap()` on a `None` value");
}

TEST(DamagedBranch, PageShorterThanTheCountHasNoView) {
  const Bytes page = hex("02 00");
  EXPECT_EQ(internal_failure_text([&] { BranchView(page, VARIABLE); }),
            "range end index 4 out of range for slice of length 2");
}

// What one call came to, as text: its result, none, or the text of the internal failure
// it ended in.
template <class F>
std::string outcome_of(F&& access) {
  // Only InternalFailure becomes text; another exception passes through and is not taken for an
  // outcome.
  try {
    return access();
  } catch (const InternalFailure& failure) {
    return std::string("failure: ") + failure.what();
  }
}

std::string span_text(uint64_t start, uint64_t end) { return std::to_string(start) + ".." + std::to_string(end); }

// The separators read slot by slot, each slot checked on its own, and the search done
// over them: the reference the view must agree with on any page, damaged or not.
class BranchModel {
 public:
  BranchModel(const Bytes& page, const TreeShape& shape) : page_(page), shape_(shape) {
    // The page must have at least 4 bytes for this read. The count is taken as stored, even when
    // its slots do not fit the page.
    n_ = load_le<uint16_t>(page.data() + 2);
    key_slots_ = 32 + 24 * n_;
    keys_ = key_slots_ + (shape.keys_variable() ? 4 * n_ : 0);
  }

  // "none", a failure, or the key's span.
  std::string key_at(size_t i) const {
    if (i >= n_) return "none";
    uint64_t start = keys_ + (shape_.fixed_key_width ? i * *shape_.fixed_key_width : 0);
    uint64_t end = start + (shape_.fixed_key_width ? *shape_.fixed_key_width : 0);
    if (shape_.keys_variable()) {
      // Key 0 starts where the key area does, and a later key starts at the end of the one before,
      // so one damaged offset can affect two keys.
      if (i > 0) {
        const std::optional<uint64_t> previous = slot(key_slots_ + 4 * (i - 1));
        if (!previous) return "none";
        start = *previous;
      }
      const std::optional<uint64_t> stored = slot(key_slots_ + 4 * i);
      if (!stored) return "none";
      end = *stored;
    }
    // The reversed check must come before the range check, because a span can fail both: on a
    // 200-byte page, 207 to 203 is reported as reversed.
    if (start > end)
      return "failure: slice index starts at " + std::to_string(start) + " but ends at " + std::to_string(end);
    if (end > page_.size())
      return "failure: range end index " + std::to_string(end) + " out of range for slice of length " +
             std::to_string(page_.size());
    return span_text(start, end);
  }

  // The child index the search picks, or the failure it ends in.
  std::string find_child(const Bytes& key) const {
    size_t lo = 0;
    size_t hi = n_;
    while (lo < hi) {
      // The midpoint must be the one the view uses. Keys may repeat and damaged offsets may leave
      // them out of order, so the child found, or the failure met, depends on which separators are
      // probed.
      const size_t mid = (lo + hi) / 2;
      const std::string separator = key_at(mid);
      if (separator == "none") return std::string("failure: ") + NONE_UNWRAP_TEXT;
      if (separator.rfind("failure: ", 0) == 0) return separator;
      const size_t dots = separator.find("..");
      const uint64_t start = std::stoull(separator.substr(0, dots));
      const uint64_t end = std::stoull(separator.substr(dots + 2));
      const Bytes stored(page_.begin() + start, page_.begin() + end);
      // Vectors compare as unsigned bytes with a prefix first, so the model does not consult the
      // shape's own comparison.
      if (key > stored) {
        lo = mid + 1;
      } else if (key < stored) {
        hi = mid;
      } else {
        lo = mid;
        break;
      }
    }
    // Page numbers follow the n + 1 checksums, at 8 + 16 * (n + 1) = 24 + 16 * n, and take 8 bytes
    // each. Asking for the upper four bytes proves that the whole number fits: with one key, child
    // 0 occupies 40 to 48 and the slot read is 44 to 48.
    if (!slot(24 + 16 * n_ + 8 * lo + 4)) return "failure: range end index out of range for slice";
    return std::to_string(lo);
  }
  size_t num_keys() const { return n_; }

 private:
  std::optional<uint64_t> slot(uint64_t at) const {
    if (at + 4 > page_.size()) return std::nullopt;
    return load_le<uint32_t>(page_.data() + at);
  }

  // Held by reference, so the page must outlive the model.
  const Bytes& page_;
  TreeShape shape_;
  uint64_t n_;
  uint64_t key_slots_;
  uint64_t keys_;
};

class DamagedBranchByShape : public testing::TestWithParam<test_support::ShapeCase> {};

// Branches cut short, with counts and key offset slots overwritten at random: key_at and
// the search give what slot-by-slot reads give, on either side of the slots fitting the
// page.
TEST_P(DamagedBranchByShape, SearchAgreesWithSlotBySlotReads) {
  const TreeShape shape = GetParam().shape;
  for (const uint64_t seed : test_support::test_seeds({21, 22, 23})) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 random(seed);
    auto below = [&](uint64_t bound) { return static_cast<uint64_t>(random() % bound); };
    auto random_key = [&] {
      // Keys of up to three bytes, each byte 0 to 3, make duplicates and prefixes common.
      Bytes key(shape.fixed_key_width ? *shape.fixed_key_width : below(4));
      for (uint8_t& b : key) b = static_cast<uint8_t>(below(4));
      return key;
    };
    for (int round = 0; round < 400; ++round) {
      std::vector<Bytes> keys;
      for (uint64_t k = 1 + below(5); k > 0; --k) keys.push_back(random_key());
      std::sort(keys.begin(), keys.end());
      Bytes page = branch_page_of(shape, keys, 256);
      // Between 4 and 256 bytes remain, so the count stays readable while slots and keys may be
      // cut off.
      page.resize(4 + below(253));
      if (below(3) == 0) store_le<uint16_t>(page.data() + 2, static_cast<uint16_t>(below(10)));
      // Read back from the page because the line above may have replaced the count.
      const uint64_t n = load_le<uint16_t>(page.data() + 2);
      const uint64_t slots = 32 + 24 * n;
      // A count of 0 must be skipped, since below(n) would then divide by zero.
      for (uint64_t hits = below(4); hits > 0 && shape.keys_variable() && n > 0; --hits) {
        const uint64_t at = slots + 4 * below(n);
        // Offsets reach up to 7 past the page size, so both sides of the range check are
        // exercised.
        if (at + 4 <= page.size()) store_le<uint32_t>(page.data() + at, static_cast<uint32_t>(below(page.size() + 8)));
      }

      const BranchView branch(page, shape);
      const BranchModel model(page, shape);
      SCOPED_TRACE("round " + std::to_string(round));
      // Goes one past the last key to check that the view also gives none there.
      for (size_t i = 0; i <= model.num_keys(); ++i) {
        EXPECT_EQ(outcome_of([&] {
                    const std::optional<std::span<const uint8_t>> key = branch.key_at(i);
                    if (!key) return std::string("none");
                    // The key is a span into the page, so the pointer difference is its offset.
                    const uint64_t start = static_cast<uint64_t>(key->data() - page.data());
                    return span_text(start, start + key->size());
                  }),
                  model.key_at(i))
            << "key " << i;
      }
      for (int probe = 0; probe < 4; ++probe) {
        const Bytes key = random_key();
        EXPECT_EQ(outcome_of([&] { return std::to_string(branch.find_child(key).index); }), model.find_child(key));
      }
    }
  }
}

// The second shape differs from the first only in its last field, so the same model must hold for
// both.
INSTANTIATE_TEST_SUITE_P(Shapes, DamagedBranchByShape,
                         testing::Values(test_support::ShapeCase{"VariableKeys", VARIABLE},
                                         test_support::ShapeCase{"TaggedBytewiseKeys",
                                                                 {test_support::bytewise, std::nullopt, std::nullopt, true}},
                                         test_support::ShapeCase{"FixedKeys", {test_support::bytewise, 2u, std::nullopt}}),
                         test_support::shape_case_name);

}  // namespace
}  // namespace vorn
