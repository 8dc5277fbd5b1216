/*
 * Builds leaf pages from known entries and checks that a view over the raw bytes gives back the
 * right spans, search results and room for new values. Later tests overwrite counts and offset
 * slots to pin what each accessor does then: some report a missing entry, others end in an
 * internal failure whose exact text is compared. The last part damages leaves at random and
 * compares the view with a plain model that reads one slot at a time. Both must give the same text
 * for spans, missing entries and failures alike.
 */
#include "engine/tree_store/btree_base/leaf_view.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>

#include "engine/base/little_endian.h"
#include "tests/support/test_seed.h"
#include "tests/support/tree_pages.h"

namespace vorn {
namespace {

using namespace test_support;

// With no fixed width on either side, a leaf of this shape carries both offset arrays, one u32 end
// offset per key and one per value.
const TreeShape VARIABLE{test_support::bytewise, std::nullopt, std::nullopt};

TEST(LeafLayout, VariableKeysAndValuesAreStoredAsDocumented) {
  const Bytes page = leaf_page_of(VARIABLE, {{hex("61"), hex("78 79")}, {hex("62 63"), {}}}, 64);
  // Four header bytes and two arrays of two u32 offsets put the first key at 20. The keys take
  // 20..23 and the values 23..25, and the stored offsets are ends counted from the start of the
  // page.
  const Bytes expected = hex(
      "01 00 02 00 15 00 00 00 17 00 00 00 19 00 00 00 19 00 00 00 61 62 63 78 79");
  // The comparison stops at 25, where the data ends, because the page itself is 64 bytes long.
  EXPECT_EQ(Bytes(page.begin(), page.begin() + 25), expected);

  const LeafView leaf(page, VARIABLE);
  EXPECT_EQ(leaf.num_pairs(), 2u);
  EXPECT_EQ(leaf.total_length(), 25u);
  EXPECT_EQ(leaf.key_area_end(), 23u);
  // An index equal to the pair count is valid here and gives the end of the last value, while
  // entry_at(2) has no entry to return.
  EXPECT_EQ(leaf.value_offset(2), std::optional<size_t>(25));
  EXPECT_FALSE(leaf.entry_at(2).has_value());
  EXPECT_EQ(leaf.entry_spans(0), (EntrySpans{{20, 21}, {23, 25}}));
  // An empty value is a present entry whose span has equal ends, 25..25, which differs from a
  // missing entry.
  EXPECT_EQ(leaf.entry_spans(1), (EntrySpans{{21, 23}, {25, 25}}));
  EXPECT_EQ(bytes_of(leaf.key_at(1)), hex("62 63"));
  EXPECT_EQ(bytes_of(leaf.highest_entry()->key), hex("62 63"));
  EXPECT_TRUE(leaf.highest_entry()->value.empty());
  // The upper index is exclusive, so 0 to 2 adds both keys, 1 + 2 = 3. For pairs, 0 to 1 adds a
  // 1-byte key and a 2-byte value, and 1 to 2 adds a 2-byte key and nothing.
  EXPECT_EQ(leaf.key_bytes_between(0, 2), 3u);
  EXPECT_EQ(leaf.pair_bytes_between(0, 1), 3u);
  EXPECT_EQ(leaf.pair_bytes_between(1, 2), 2u);
}

// Expected positions for one combination of fixed and variable widths. key_starts runs parallel to
// entries, so both lists need the same length, and all positions are byte offsets from the start
// of the page.
struct LayoutCase {
  const char* name;
  TreeShape shape;
  std::vector<Entry> entries;
  std::vector<size_t> key_starts;
  size_t value_area_start;
  size_t total_length;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// a raw dump of the struct.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class LeafLayoutByWidth : public testing::TestWithParam<LayoutCase> {};

TEST_P(LeafLayoutByWidth, PlacesKeysAndValuesAfterTheOffsetArrays) {
  const LayoutCase& c = GetParam();
  const Bytes page = leaf_page_of(c.shape, c.entries, 256);
  const LeafView leaf(page, c.shape);
  ASSERT_EQ(leaf.num_pairs(), c.entries.size());
  for (size_t i = 0; i < c.entries.size(); ++i) {
    SCOPED_TRACE(i);
    const std::optional<EntrySpans> spans = leaf.entry_spans(i);
    // Stops the test before the dereferences below, which need an entry to be present.
    ASSERT_TRUE(spans.has_value());
    EXPECT_EQ(spans->key.start, c.key_starts[i]);
    EXPECT_EQ(bytes_of(leaf.entry_at(i)->key), c.entries[i].key);
    EXPECT_EQ(bytes_of(leaf.entry_at(i)->value), c.entries[i].value);
  }
  EXPECT_EQ(leaf.value_offset(0), std::optional<size_t>(c.value_area_start));
  EXPECT_EQ(leaf.total_length(), c.total_length);
  EXPECT_EQ(leaf.value_offset(leaf.num_pairs()), std::optional<size_t>(c.total_length));
}

// An offset array is left out when its side has a fixed width. VariableFixed8 has just the key
// array, so keys start at 4 + 8 = 12, values at 12 + 3 = 15, and data ends at 15 + 16 = 31.
// Fixed2Fixed3 has neither array: keys start at 4, values at 4 + 4 = 8, and data ends at 8 + 6 =
// 14.
INSTANTIATE_TEST_SUITE_P(
    Widths, LeafLayoutByWidth,
    testing::Values(
        // Fixed 5-byte keys: value end offsets at 4 and 8, keys from 12.
        LayoutCase{"Fixed5Variable", {test_support::bytewise, 5, std::nullopt},
                   {{hex("0100000000"), hex("aa bb")}, {hex("0200000000"), hex("cc")}},
                   {12, 17}, 22, 25},
        // A page-list leaf: keys at 12 and 28, values from 44.
        LayoutCase{"Fixed16Variable", {test_support::bytewise, 16, std::nullopt},
                   {{Bytes(16, 1), hex("01 02 03")}, {Bytes(16, 2), hex("04")}},
                   {12, 28}, 44, 48},
        LayoutCase{"VariableFixed8", {test_support::bytewise, std::nullopt, 8},
                   {{hex("01"), Bytes(8, 7)}, {hex("02 03"), Bytes(8, 9)}},
                   {12, 13}, 15, 31},
        LayoutCase{"Fixed2Fixed3", {test_support::bytewise, 2, 3},
                   {{hex("01 01"), hex("aa aa aa")}, {hex("02 02"), hex("bb bb bb")}},
                   {4, 6}, 8, 14}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

struct SearchCase {
  Bytes key;
  KeySearch expected;
};

TEST(LeafSearch, FindsKeysOrTheirInsertionPoint) {
  const Bytes page =
      leaf_page_of(VARIABLE, {{hex("10"), hex("01")}, {hex("20"), {}}, {hex("30"), hex("03")}}, 128);
  const LeafView leaf(page, VARIABLE);
  // Each expectation is a found flag and an index. For an absent key the index is where it would
  // be inserted: 25 lies between entries 1 and 2 and gives 2, while 35 lies past the last key and
  // gives 3, the pair count.
  const SearchCase cases[] = {
      {hex("20"), {true, 1}}, {hex("25"), {false, 2}}, {hex("35"), {false, 3}},
      {hex("05"), {false, 0}}, {hex("10"), {true, 0}}, {hex("30"), {true, 2}},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.key));
    EXPECT_EQ(leaf.find_key(c.key), c.expected);
  }
}

TEST(LeafSearch, DoesNotMatchALongerOrShorterKey) {
  const Bytes page = leaf_page_of(VARIABLE, {{hex("61"), hex("01")}, {hex("61 62"), hex("02")}}, 128);
  const LeafView leaf(page, VARIABLE);
  // This key is as long as the second one but sorts between the two, so its place is 1. The cases
  // below check that a shared prefix is not taken for a match in either direction.
  EXPECT_EQ(leaf.find_key(hex("61 61")), (KeySearch{false, 1}));
  EXPECT_EQ(leaf.find_key(hex("61")), (KeySearch{true, 0}));
  EXPECT_EQ(leaf.find_key(hex("61 62")), (KeySearch{true, 1}));
  EXPECT_EQ(leaf.find_key(hex("61 62 00")), (KeySearch{false, 2}));
  EXPECT_EQ(leaf.find_key({}), (KeySearch{false, 0}));
  // The prefix sorts first.
  EXPECT_TRUE(test_support::bytewise(leaf.key_at(0), leaf.key_at(1)) < 0);
}

TEST(LeafSearch, EmptyLeafFindsNothingAtZero) {
  // A count of zero needs no offset arrays, so the bare four-byte header is a complete page and
  // the search must answer without reading a slot.
  const Bytes page = hex("01 00 00 00");
  EXPECT_EQ(LeafView(page, VARIABLE).find_key(hex("61")), (KeySearch{false, 0}));
}

TEST(LeafLayout, ViewOfNoPageHasNoEntries) {
  // A default-constructed view has no page behind it, yet the calls below must answer with zero or
  // nothing and not fail.
  const LeafView none;
  EXPECT_EQ(none.num_pairs(), 0u);
  EXPECT_TRUE(none.page().empty());
  EXPECT_FALSE(none.entry_spans(0).has_value());
  EXPECT_FALSE(none.entry_at(0).has_value());
  EXPECT_FALSE(none.value_span(0).has_value());
}

TEST(LeafSearch, ShapeWithoutOrderCannotSearch) {
  const Bytes page = leaf_page_of(VARIABLE, {{hex("61"), {}}}, 64);
  // Building the view with a null comparison is allowed. The failure comes only when find_key
  // needs an order.
  const LeafView leaf(page, TreeShape{nullptr, std::nullopt, std::nullopt});
  EXPECT_EQ(internal_failure_text([&] { (void)leaf.find_key(hex("61")); }),
            "assertion failed: shape.compare.is_some()");
}

// unused_bytes is the free space behind the leaf's data, and new_length is the full length of the
// replacement value, not its growth.
struct RoomCase {
  size_t unused_bytes;
  size_t new_length;
  bool fits;
};

TEST(LeafRoom, ValueReplacementFitsOnlyWithinThePage) {
  // The old value is 10 bytes long and its space can be reused, so a replacement fits up to 10
  // plus the unused bytes. With 19 unused the limit is 29 and 30 fails; with none unused, 10 fits
  // and 11 does not.
  const RoomCase cases[] = {
      {20, 30, true}, {19, 30, false}, {0, 4, true}, {0, 10, true}, {0, 11, false}, {5, 15, true},
  };
  for (const RoomCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.unused_bytes << " unused, new length " << c.new_length);
    // 4 + 8 offset bytes + 1 key byte + 10 value bytes.
    const size_t total = 23;
    const Bytes page = leaf_page_of(VARIABLE, {{hex("61"), Bytes(10, 5)}}, total + c.unused_bytes);
    EXPECT_EQ(LeafView(page, VARIABLE).can_replace_in_place(0, c.new_length), c.fits);
  }
}

TEST(LeafRoom, MissingEntryCountsAsAnEmptyValue) {
  const Bytes page = leaf_page_of(VARIABLE, {{hex("61"), hex("01")}}, 20);
  const LeafView leaf(page, VARIABLE);
  // The leaf's one pair ends at 4 + 8 + 1 + 1 = 14, which leaves 6 of the 20 bytes free. Entry 1
  // does not exist and gives back no space, so 6 bytes fit and 7 do not.
  EXPECT_TRUE(leaf.can_replace_in_place(1, 6));
  EXPECT_FALSE(leaf.can_replace_in_place(1, 7));
}

struct DamageCase {
  const char* name;
  // Damages a valid two-entry variable/variable leaf of 64 bytes.
  std::function<void(Bytes&)> damage;
  // The one call expected to fail after the damage; its result is thrown away.
  std::function<void(const LeafView&)> access;
  const char* text;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DamagedLeaf : public testing::TestWithParam<DamageCase> {};

TEST_P(DamagedLeaf, EndsInInternalFailure) {
  const DamageCase& c = GetParam();
  // Every case starts from this layout: key ends 21 and 23 in the slots at 4 and 8, value ends 25
  // and 26 in the slots at 12 and 16, keys from 20 and values from 23. The offsets and texts in
  // the cases below follow from these numbers.
  Bytes page = leaf_page_of(VARIABLE, {{hex("61"), hex("78 79")}, {hex("62 63"), hex("7a")}}, 64);
  c.damage(page);
  // The view is built inside the callable, so a failure in its constructor would be captured too,
  // and its text compared.
  EXPECT_EQ(internal_failure_text([&] { c.access(LeafView(page, VARIABLE)); }), c.text);
}

// The offset is a raw byte position with no range check, so callers must keep all four bytes
// inside the page.
void set_u32(Bytes& page, size_t at, uint32_t value) { store_le<uint32_t>(page.data() + at, value); }
// Changing the count moves no bytes, but it shifts where a reader expects the value slots and the
// keys to begin.
void set_count(Bytes& page, uint16_t n) { store_le<uint16_t>(page.data() + 2, n); }

// With a count of 1000 the keys would start at 4 + 4000 + 4000 = 8004, while the first key's end
// slot is still at 4 and still holds 21, hence a start beyond the end. The last value's slot would
// be at 8000, outside the page, so the total length has nothing to read. The two cases with an
// empty damage function fail through their index alone.
INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedLeaf,
    testing::Values(
        DamageCase{"KeyEndBeyondPage", [](Bytes& p) { set_u32(p, 4, 5000); },
                   [](const LeafView& l) { (void)l.key_at(0); },
                   "range end index 5000 out of range for slice of length 64"},
        DamageCase{"KeyEndBeforeStart", [](Bytes& p) { set_u32(p, 8, 20); },
                   [](const LeafView& l) { (void)l.key_at(1); },
                   "slice index starts at 21 but ends at 20"},
        DamageCase{"ValueEndBeforeStart", [](Bytes& p) { set_u32(p, 16, 24); },
                   [](const LeafView& l) { (void)l.entry_at(1); },
                   "slice index starts at 25 but ends at 24"},
        DamageCase{"ValueSpanEndBeforeStart", [](Bytes& p) { set_u32(p, 12, 22); },
                   [](const LeafView& l) { (void)l.value_span(0); },
                   "slice index starts at 23 but ends at 22"},
        DamageCase{"TotalLengthBeyondPage", [](Bytes& p) { set_u32(p, 16, 65); },
                   [](const LeafView& l) { (void)l.total_length(); },
                   "range end index 65 out of range for slice of length 64"},
        DamageCase{"RoomCheckOnLengthBeyondPage", [](Bytes& p) { set_u32(p, 16, 65); },
                   [](const LeafView& l) { (void)l.can_replace_in_place(0, 1); },
                   "range end index 65 out of range for slice of length 64"},
        // The offset arrays of 1000 entries run far past the page.
        DamageCase{"CountBeyondPage", [](Bytes& p) { set_count(p, 1000); },
                   [](const LeafView& l) { (void)l.key_at(0); },
                   "slice index starts at 8004 but ends at 21"},
        DamageCase{"CountBeyondPageTotalLength", [](Bytes& p) { set_count(p, 1000); },
                   [](const LeafView& l) { (void)l.total_length(); },
                   "called `Option::unwrap()` on a `None` value"},
        DamageCase{"IndexBeyondCount", [](Bytes&) {},
                   [](const LeafView& l) { (void)l.key_at(2); },
                   "index out of bounds: the len is 2 but the index is 2"},
        DamageCase{"EmptyLeafHasNoEnd", [](Bytes& p) { set_count(p, 0); },
                   [](const LeafView& l) { (void)l.total_length(); },
                   "assertion failed: num_pairs > 0"},
        DamageCase{"EmptyLeafHasNoHighestEntry", [](Bytes& p) { set_count(p, 0); },
                   [](const LeafView& l) { (void)l.highest_entry(); },
                   "assertion failed: num_pairs > 0"},
        DamageCase{"KeyBytesOfReversedKeys", [](Bytes& p) { set_u32(p, 8, 19); },
                   [](const LeafView& l) { (void)l.key_bytes_between(0, 2); },
                   "slice index starts at 20 but ends at 19"},
        DamageCase{"KeyBytesBeyondCount", [](Bytes&) {},
                   [](const LeafView& l) { (void)l.key_bytes_between(0, 3); },
                   "assertion failed: a <= b && b <= num_pairs"}),
    [](const testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

TEST(DamagedLeafOffsets, SlotOutsideThePageGivesNoEntry) {
  Bytes page = leaf_page_of(VARIABLE, {{hex("61"), hex("78")}}, 16);
  // Two entries' offset arrays end at 20, past this 16-byte page.
  set_count(page, 2);
  // Entry 1's key end slot at 8..12 lies in the page, but its value end slot would be at 16..20.
  // One slot out of reach is enough for these accessors to report nothing, without a failure.
  const LeafView leaf(page, VARIABLE);
  EXPECT_FALSE(leaf.entry_at(1).has_value());
  EXPECT_FALSE(leaf.entry_spans(1).has_value());
  EXPECT_FALSE(leaf.value_span(1).has_value());
  EXPECT_FALSE(leaf.value_offset(2).has_value());
}

TEST(DamagedLeafOffsets, PageShorterThanTheHeaderHasNoView) {
  const Bytes page = hex("01 00 01");
  // The header takes four bytes, so the view fails on construction, before any accessor is called.
  EXPECT_EQ(internal_failure_text([&] { LeafView(page, VARIABLE); }),
            "range end index 4 out of range for slice of length 3");
}

// What one accessor call came to, as text: the spans it gave, none, or the text of the
// internal failure it ended in.
template <class F>
std::string outcome_of(F&& access) {
  try {
    return access();
  } catch (const InternalFailure& failure) {
    return std::string("failure: ") + failure.what();
  }
}

// The view's results and the model's both go through this format, so equal spans compare as equal
// strings, for example 20..21.
std::string span_text(uint64_t start, uint64_t end) { return std::to_string(start) + ".." + std::to_string(end); }

// The leaf layout read slot by slot, each slot checked on its own, as the reference the
// views' accessors must agree with on any page, damaged or not.
class LeafModel {
 public:
  // The page is kept by reference, so it must outlive the model, and it must hold at least the
  // four header bytes because the count is read unchecked. Two entries with variable keys and
  // values give value slots from 12 and keys from 20.
  LeafModel(const Bytes& page, const TreeShape& shape) : page_(page), shape_(shape) {
    n_ = load_le<uint16_t>(page.data() + 2);
    value_slots_ = 4 + (shape.keys_variable() ? 4 * n_ : 0);
    keys_ = value_slots_ + (shape.values_variable() ? 4 * n_ : 0);
  }

  // The order of the checks is part of the expected result. A missing slot wins over a bad range,
  // and a bad key range is reported before a bad value range.
  std::string entry_spans(size_t i) const {
    if (i >= n_) return "none";
    const auto ks = key_start(i), ke = key_end(i), vs = value_start(i), ve = value_end(i);
    if (!ks || !ke || !vs || !ve) return "none";
    if (const std::string bad = range_failure(*ks, *ke); !bad.empty()) return bad;
    if (const std::string bad = range_failure(*vs, *ve); !bad.empty()) return bad;
    return span_text(*ks, *ke) + " " + span_text(*vs, *ve);
  }
  // Unlike the span lookups, this one fails where they report none: an index past the count and a
  // slot outside the page each have their own failure text.
  std::string key_at(size_t i) const {
    if (i >= n_)
      return "failure: index out of bounds: the len is " + std::to_string(n_) + " but the index is " + std::to_string(i);
    const auto ks = key_start(i), ke = key_end(i);
    if (!ks || !ke) return std::string("failure: ") + NONE_UNWRAP_TEXT;
    if (const std::string bad = range_failure(*ks, *ke); !bad.empty()) return bad;
    return span_text(*ks, *ke);
  }
  std::string value_span(size_t i) const {
    if (i >= n_) return "none";
    const auto vs = value_start(i), ve = value_end(i);
    if (!vs || !ve) return "none";
    if (const std::string bad = range_failure(*vs, *ve); !bad.empty()) return bad;
    return span_text(*vs, *ve);
  }
  size_t num_pairs() const { return n_; }

 private:
  // All four bytes of the slot must lie inside the page; a slot cut off by the page end counts as
  // missing.
  std::optional<uint64_t> slot(uint64_t at) const {
    if (at + 4 > page_.size()) return std::nullopt;
    return load_le<uint32_t>(page_.data() + at);
  }
  // Also called with the entry count itself, where it gives the end of the key area. Index 0 is
  // handled first because no earlier slot holds its start, which also covers a leaf without
  // entries.
  std::optional<uint64_t> key_start(size_t i) const {
    if (i == 0) return keys_;
    if (shape_.fixed_key_width) return keys_ + i * *shape_.fixed_key_width;
    // Only ends are stored, so a key starts where the one before it ends.
    return slot(4 + 4 * (i - 1));
  }
  std::optional<uint64_t> key_end(size_t i) const {
    if (shape_.fixed_key_width) return keys_ + (i + 1) * *shape_.fixed_key_width;
    return slot(4 + 4 * i);
  }
  std::optional<uint64_t> value_start(size_t i) const {
    // Values begin where the last key ends, so damage to the last key's end moves the first value,
    // and all of them when their width is fixed. If that slot is missing, no value has a start.
    const std::optional<uint64_t> values = key_start(n_);
    if (i == 0 || !values) return values;
    if (shape_.fixed_value_width) return *values + i * *shape_.fixed_value_width;
    return slot(value_slots_ + 4 * (i - 1));
  }
  std::optional<uint64_t> value_end(size_t i) const {
    if (shape_.fixed_value_width) return value_start(i + 1);
    return slot(value_slots_ + 4 * i);
  }
  std::string range_failure(uint64_t start, uint64_t end) const {
    // Order is checked before the page limit, so a range wrong in both ways, such as 70..66 on a
    // 64-byte page, reports the reversed ends.
    if (start > end)
      return "failure: slice index starts at " + std::to_string(start) + " but ends at " + std::to_string(end);
    if (end > page_.size())
      return "failure: range end index " + std::to_string(end) + " out of range for slice of length " +
             std::to_string(page_.size());
    return "";
  }

  const Bytes& page_;
  TreeShape shape_;
  uint64_t n_;
  uint64_t value_slots_;
  // First byte of the keys. It equals value_slots_ when values have a fixed width and so have no
  // slots.
  uint64_t keys_;
};

class DamagedLeafByShape : public testing::TestWithParam<test_support::ShapeCase> {};

// Leaves cut short, with counts and offset slots overwritten at random: the scan and
// lookup accessors give what slot-by-slot reads give, the same spans, the same missing
// entries and the same failures, on either side of the offset slots fitting the page;
// entries_in_order() holds exactly when every entry reads.
TEST_P(DamagedLeafByShape, AccessorsAgreeWithSlotBySlotReads) {
  const TreeShape shape = GetParam().shape;
  for (const uint64_t seed : test_support::test_seeds({11, 12, 13})) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 random(seed);
    // Gives a number from 0 up to but not including the bound. The bound must not be zero, which
    // is why callers below check the page size or the entry list first.
    auto below = [&](uint64_t bound) { return static_cast<uint64_t>(random() % bound); };
    for (int round = 0; round < 400; ++round) {
      std::vector<Entry> entries;
      const uint64_t count = below(9);
      for (uint64_t k = 0; k < count; ++k) {
        Bytes key(shape.fixed_key_width ? *shape.fixed_key_width : below(5));
        Bytes value(shape.fixed_value_width ? *shape.fixed_value_width : below(5));
        for (uint8_t& b : key) b = static_cast<uint8_t>(below(256));
        for (uint8_t& b : value) b = static_cast<uint8_t>(below(256));
        entries.push_back(Entry{key, value});
      }
      std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
      // The largest leaf built here has eight pairs of 4-byte keys and values under variable
      // widths, 4 + 64 + 64 = 132 bytes, so 160 holds it.
      Bytes page = leaf_page_of(shape, entries, 160);
      // Cuts the page to between 4 and 160 bytes. It keeps the header, without which neither the
      // view nor the model could be built.
      page.resize(4 + below(157));
      if (below(3) == 0) set_count(page, static_cast<uint16_t>(below(24)));
      // Up to three aligned words after the header are overwritten. The bound on the position
      // keeps the write in the page, and values reach 7 past the page size, so both usable and
      // oversized offsets occur.
      for (uint64_t hits = below(4); hits > 0 && page.size() >= 8; --hits)
        set_u32(page, 4 + 4 * below((page.size() - 4) / 4), static_cast<uint32_t>(below(page.size() + 8)));

      const LeafView leaf(page, shape);
      const LeafModel model(page, shape);
      // Stays true for a leaf without pairs, so entries_in_order() is expected to hold there as
      // well.
      bool every_entry_readable = true;
      for (size_t i = 0; i < model.num_pairs(); ++i) {
        const std::string spans = model.entry_spans(i);
        if (spans == "none" || spans.rfind("failure", 0) == 0) every_entry_readable = false;
      }
      EXPECT_EQ(leaf.entries_in_order(), every_entry_readable) << "round " << round;
      // Goes one index past the last entry, to compare the none and out-of-bounds answers too.
      for (size_t i = 0; i <= model.num_pairs(); ++i) {
        SCOPED_TRACE("round " + std::to_string(round) + " entry " + std::to_string(i));
        EXPECT_EQ(outcome_of([&] {
                    const std::optional<EntrySpans> spans = leaf.entry_spans(i);
                    if (!spans) return std::string("none");
                    return span_text(spans->key.start, spans->key.end) + " " +
                           span_text(spans->value.start, spans->value.end);
                  }),
                  model.entry_spans(i));
        EXPECT_EQ(outcome_of([&] {
                    const std::span<const uint8_t> key = leaf.key_at(i);
                    // Turns the span back into a page offset, which also checks that the key
                    // points into this page and is not a copy.
                    const uint64_t start = static_cast<uint64_t>(key.data() - page.data());
                    return span_text(start, start + key.size());
                  }),
                  model.key_at(i));
        EXPECT_EQ(outcome_of([&] {
                    const std::optional<PageRange> value = leaf.value_span(i);
                    return value ? span_text(value->start, value->end) : std::string("none");
                  }),
                  model.value_span(i));
      }
      // The search reads its probes on its own: it must find what a search over the
      // checked key_at() finds, and fail where that fails, with the same text.
      const auto found_text = [](const KeySearch& search) {
        return std::string(search.found ? "found at " : "absent, before ") + std::to_string(search.index);
      };
      for (int probe = 0; probe < 4; ++probe) {
        Bytes key(shape.fixed_key_width ? *shape.fixed_key_width : below(5));
        for (uint8_t& b : key) b = static_cast<uint8_t>(below(256));
        // The first probe takes a key the leaf was built with, so matches occur where damage has
        // spared it; random keys alone would seldom match.
        if (probe == 0 && !entries.empty()) key = entries[below(entries.size())].key;
        // Damage can leave keys out of order, so no index is right in itself. The expected answer
        // comes from the shared search run over key_at().
        EXPECT_EQ(outcome_of([&] { return found_text(leaf.find_key(key)); }),
                  outcome_of([&] {
                    return found_text(
                        search_keys(leaf.num_pairs(), key, shape, [&](size_t i) { return leaf.key_at(i); }));
                  }))
            << "round " << round << " probe " << probe;
      }
    }
  }
}

// The four shapes cover both offset arrays, each one alone, and neither.
INSTANTIATE_TEST_SUITE_P(
    Shapes, DamagedLeafByShape,
    testing::Values(test_support::ShapeCase{"VariableKeysVariableValues", VARIABLE},
                    test_support::ShapeCase{"FixedKeysVariableValues", {test_support::bytewise, 3u, std::nullopt}},
                    test_support::ShapeCase{"VariableKeysFixedValues", {test_support::bytewise, std::nullopt, 2u}},
                    test_support::ShapeCase{"FixedKeysFixedValues", {test_support::bytewise, 2u, 4u}}),
    test_support::shape_case_name);

}  // namespace
}  // namespace vorn
