/*
 * Checks in-place edits of one leaf page: inserting, removing and replacing entries and shifting a
 * stored value end. The parameterized agreement test drives the editor at random beside a sorted
 * map and compares the page with one freshly written from that map. The fixed cases use small
 * pages laid out by hand, so that the offsets and the exact failure texts can be stated. The
 * damaged-page tests corrupt one stored number first, then require the edit to throw and the page
 * to keep its bytes. Variable-width pages here hold a 4-byte header, the key ends, the value ends,
 * the keys and then the values, with each end counted from the start of the page.
 */
#include "engine/tree_store/btree_base/leaf_editor.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "engine/base/little_endian.h"
#include "engine/tree_store/btree_base/leaf_view.h"
#include "engine/tree_store/btree_base/page_type.h"
#include "tests/support/test_seed.h"
#include "tests/support/tree_pages.h"

namespace vorn {
namespace {

using namespace test_support;

// Neither width is fixed, so a page of this shape stores a 4-byte key end and a 4-byte value end
// for each pair.
const TreeShape VARIABLE{test_support::bytewise, std::nullopt, std::nullopt};

struct WidthCase {
  const char* name;
  TreeShape shape;
};

void PrintTo(const WidthCase& c, std::ostream* os) { *os << c.name; }

// The model's order is the tree's own.
struct BytewiseLess {
  bool operator()(const Bytes& a, const Bytes& b) const { return test_support::bytewise(a, b) < 0; }
};

class LeafEditorAgreement : public testing::TestWithParam<WidthCase> {};

Bytes random_bytes(std::mt19937_64& rng, size_t length) {
  Bytes out(length);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng() % 4);  // few symbols: shared prefixes
  return out;
}

// A variable key has 0 to 5 bytes of four symbols, so the empty key and repeated keys do turn up;
// the insert branch has to cope with both.
Bytes random_key(std::mt19937_64& rng, const TreeShape& shape) {
  return random_bytes(rng, shape.fixed_key_width ? *shape.fixed_key_width : rng() % 6);
}

// A variable value has 0 to 39 bytes, which lets replacements grow, shrink, keep their length or
// become empty.
Bytes random_value(std::mt19937_64& rng, const TreeShape& shape) {
  return random_bytes(rng, shape.fixed_value_width ? *shape.fixed_value_width : rng() % 40);
}

// Random inserts, removes and replacements through the editor; after each, the page up to
// the end of its data must be exactly what the writer makes of the same entries.
TEST_P(LeafEditorAgreement, EditedPageEqualsTheWrittenPage) {
  const TreeShape& shape = GetParam().shape;
  const size_t page_size = 1024;
  // What an insert costs beyond the key and value bytes: one 4-byte end offset for each side of
  // variable width, so 8, 4 or 0.
  const uint64_t growth = (shape.keys_variable() ? 4 : 0) + (shape.values_variable() ? 4 : 0);
  for (const uint64_t seed : test_support::test_seeds({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20})) {
    SCOPED_TRACE("seed=" + std::to_string(seed));
    std::mt19937_64 rng(seed);
    std::map<Bytes, Bytes, BytewiseLess> model;
    Bytes first_key = random_key(rng, shape);
    Bytes first_value = random_value(rng, shape);
    model[first_key] = first_value;
    // The page starts with one pair and the remove branch stops at one, so n is at least 1 and
    // rng() % n is defined at each step.
    Bytes page = leaf_page_of(shape, {{first_key, first_value}}, page_size);

    for (int step = 0; step < 300; ++step) {
      SCOPED_TRACE("step=" + std::to_string(step));
      const LeafView view(page, shape);
      // Taken before the edit; the insert branch uses it to predict whether the new pair fits.
      const size_t free = page_size - view.total_length();
      LeafEditor editor(page, shape);
      const size_t n = view.num_pairs();
      const int op = static_cast<int>(rng() % 3);
      if (op == 0) {
        const size_t i = rng() % n;
        const Bytes value = random_value(rng, shape);
        // A refused replacement skips the step. Nothing has changed yet in the page or the model,
        // so there is nothing to compare.
        if (!view.can_replace_in_place(i, value.size())) continue;
        model[test_support::bytes_of(view.key_at(i))] = value;
        const uint64_t offset = editor.replace_value(i, value);
        // The editor returns where the value now starts, which a fresh view of the edited page
        // must confirm.
        ASSERT_EQ(offset, LeafView(page, shape).value_offset(i));
      } else if (op == 1) {
        const Bytes key = random_key(rng, shape);
        const Bytes value = random_value(rng, shape);
        const KeySearch found = view.find_key(key);
        // The model keeps one value per key while insert_pair adds a pair, so a key already
        // present is skipped. Using up the free bytes exactly is allowed.
        if (found.found || free < key.size() + value.size() + growth) continue;
        const uint64_t offset = editor.insert_pair(found.index, key, value);
        ASSERT_EQ(offset, LeafView(page, shape).value_offset(found.index));
        model[key] = value;
      } else {
        if (n < 2) continue;
        const size_t i = rng() % n;
        // The key is read before the removal, because afterwards index i names the following entry
        // or none at all.
        model.erase(test_support::bytes_of(view.key_at(i)));
        editor.remove_pair(i);
      }

      std::vector<Entry> entries;
      for (const auto& [k, v] : model) entries.push_back({k, v});
      // The reference page is rebuilt from the model in tree order, so the end offsets, key bytes
      // and value bytes are all checked at once. The comparison stops at the end of the data
      // because the editor may leave old bytes behind it.
      const Bytes written = leaf_page_of(shape, entries, page_size);
      const size_t end = LeafView(written, shape).total_length();
      ASSERT_EQ(LeafView(page, shape).total_length(), end);
      ASSERT_EQ(Bytes(page.begin(), page.begin() + end), Bytes(written.begin(), written.begin() + end));
    }
  }
}

// The shapes cover both, one or neither of the end-offset arrays. With 3-byte keys over four
// symbols there are just 64 keys, so Fixed3Fixed2 often draws a duplicate and needs at most 4 + 64
// * 5 = 324 of the 1024 bytes; the shapes with variable values can fill the page.
INSTANTIATE_TEST_SUITE_P(
    Widths, LeafEditorAgreement,
    testing::Values(WidthCase{"VariableVariable", VARIABLE},
                    WidthCase{"Fixed16Variable", {test_support::bytewise, 16, std::nullopt}},
                    WidthCase{"Fixed5Variable", {test_support::bytewise, 5, std::nullopt}},
                    WidthCase{"VariableFixed4", {test_support::bytewise, std::nullopt, 4}},
                    WidthCase{"Fixed3Fixed2", {test_support::bytewise, 3, 2}}),
    [](const testing::TestParamInfo<WidthCase>& info) { return std::string(info.param.name); });

// A page of 26 bytes is filled to its last byte, while one of 25 must refuse before anything is
// moved, since a half-done shift would leave the offsets and the data at odds.
TEST(LeafEditor, InsertOneByteShortOfRoomFailsAndLeavesThePage) {
  const TreeShape shape{test_support::bytewise, 5, std::nullopt};
  const std::vector<Entry> entries = {{hex("01 00 00 00 00"), hex("aa")}};
  // 4 + 4 + 5 + 1 = 14 bytes now; another entry with a 3-byte value needs 5 + 3 + 4 more.
  for (size_t page_size : {size_t{26}, size_t{25}}) {
    SCOPED_TRACE(page_size);
    Bytes page = leaf_page_of(shape, entries, page_size);
    const Bytes before = page;
    LeafEditor editor(page, shape);
    if (page_size == 26) {
      editor.insert_pair(1, hex("02 00 00 00 00"), hex("bb cc dd"));
      EXPECT_EQ(LeafView(page, shape).total_length(), 26u);
    } else {
      EXPECT_EQ(internal_failure_text([&] { editor.insert_pair(1, hex("02 00 00 00 00"), hex("bb cc dd")); }),
                "assertion failed: isize::try_from(accessor.total_length()).unwrap() + required_delta <=\n"
                "    isize::try_from(self.page.len()).unwrap()");
      EXPECT_EQ(page, before);
    }
  }
}

TEST(LeafEditor, RemovingTheFirstOfTwoEntriesLeavesTheOldTailAlone) {
  Bytes page = leaf_page_of(VARIABLE, {{hex("61"), hex("78 79")}, {hex("62 63"), hex("7a")}}, 40);
  // Two pairs take 4 + 16 + 3 + 3 = 26 bytes. The marker after them shows whether the removal
  // writes past the old end of the data.
  std::fill(page.begin() + 26, page.end(), 0xEE);
  LeafEditor(page, VARIABLE).remove_pair(0);

  const LeafView leaf(page, VARIABLE);
  // 26 bytes shrink by 8 offset bytes, 1 key byte and 2 value bytes.
  EXPECT_EQ(leaf.total_length(), 15u);
  // The surviving ends are rebased, not just moved. The key end drops from 23 to 14 (8 offset
  // bytes and 1 key byte gone) and the value end from 26 to 15 (2 value bytes more).
  EXPECT_EQ(Bytes(page.begin(), page.begin() + 15), hex("01 00 01 00 0e 00 00 00 0f 00 00 00 62 63 7a"));
  // Nothing past the old end of the data is written.
  EXPECT_EQ(Bytes(page.begin() + 26, page.end()), Bytes(14, 0xEE));
}

TEST(LeafEditor, ShrinkingAValueMovesTheLaterValuesDown) {
  Bytes page = leaf_page_of(VARIABLE, {{hex("61"), Bytes(20, 1)}, {hex("62"), hex("02 03")}}, 64);
  // Byte 16 holds the second value end, after the header, two key ends and the first value end. It
  // starts at 20 + 2 + 20 + 2 = 44 and must drop to 29 when the first value shrinks from 20 bytes
  // to 5.
  const uint32_t old_end = load_le<uint32_t>(page.data() + 16);
  LeafEditor(page, VARIABLE).replace_value(0, Bytes(5, 9));
  const LeafView leaf(page, VARIABLE);
  EXPECT_EQ(load_le<uint32_t>(page.data() + 16), old_end - 15);
  EXPECT_EQ(test_support::bytes_of(leaf.entry_at(0)->value), Bytes(5, 9));
  EXPECT_EQ(test_support::bytes_of(leaf.entry_at(1)->value), hex("02 03"));
}

// A leaf is not edited down to zero pairs. Index 1 breaks both conditions on this one-pair page,
// so its text also shows that the index is checked before the count.
TEST(LeafEditor, RemovingTheOnlyEntryIsRefused) {
  Bytes page = leaf_page_of(VARIABLE, {{hex("61"), hex("01")}}, 32);
  EXPECT_EQ(internal_failure_text([&] { LeafEditor(page, VARIABLE).remove_pair(0); }),
            "assertion failed: num_pairs > 1");
  EXPECT_EQ(internal_failure_text([&] { LeafEditor(page, VARIABLE).remove_pair(1); }),
            "assertion failed: i < num_pairs");
}

// The new pair needs no further bytes, so room is not what stops it: the count would become 65536,
// which its 16 bits cannot hold.
TEST(LeafEditor, FullLeafTakesNoEntryAndStaysUnchanged) {
  // With zero-width keys and values 65535 pairs fit in the header alone.
  const TreeShape shape{test_support::bytewise, 0, 0};
  Bytes page = hex("01 00 ff ff 00 00 00 00");
  const Bytes before = page;
  EXPECT_EQ(internal_failure_text([&] { LeafEditor(page, shape).insert_pair(0, {}, {}); }), UNWRAP_TEXT);
  EXPECT_EQ(page, before);
}

// In each text, left is the length given and right the width of the shape. One editor serves all
// three calls, since a refused edit must leave it and the page usable.
TEST(LeafEditor, FixedWidthOfTheWrongLengthIsRefusedAndLeavesThePage) {
  const TreeShape shape{test_support::bytewise, 4, 2};
  Bytes page = leaf_page_of(shape, {{hex("01 01 01 01"), hex("aa aa")}}, 64);
  const Bytes before = page;
  LeafEditor editor(page, shape);
  EXPECT_EQ(internal_failure_text([&] { editor.insert_pair(1, hex("02 02 02"), hex("bb bb")); }),
            "assertion `left == right` failed\n  left: 3\n right: 4");
  EXPECT_EQ(internal_failure_text([&] { editor.insert_pair(1, hex("02 02 02 02"), hex("bb")); }),
            "assertion `left == right` failed\n  left: 1\n right: 2");
  EXPECT_EQ(internal_failure_text([&] { editor.replace_value(0, hex("bb bb bb")); }),
            "assertion `left == right` failed\n  left: 3\n right: 2");
  EXPECT_EQ(page, before);
}

// The data takes 4 + 8 + 1 + 10 = 23 bytes. Growing the value by 8 would need 31 of the 30, and
// the check comes before any byte is moved.
TEST(LeafEditor, GrowingAValuePastThePageIsRefused) {
  Bytes page = leaf_page_of(VARIABLE, {{hex("61"), Bytes(10, 1)}}, 30);
  const Bytes before = page;
  EXPECT_EQ(internal_failure_text([&] { LeafEditor(page, VARIABLE).replace_value(0, Bytes(18, 2)); }),
            "assertion failed: isize::try_from(accessor.total_length()).unwrap() + value_delta <=\n"
            "    isize::try_from(self.page.len()).unwrap()");
  EXPECT_EQ(page, before);
}

// The constructor itself reads byte 0 and compares it with the leaf type 1, so a page of another
// type or with no bytes fails before an edit can be asked for.
TEST(LeafEditor, OnlyALeafCanBeEdited) {
  Bytes branch = hex("02 00 01 00");
  EXPECT_EQ(internal_failure_text([&] { LeafEditor(branch, VARIABLE); }),
            "assertion `left == right` failed\n  left: 2\n right: 1");
  Bytes empty;
  EXPECT_EQ(internal_failure_text([&] { LeafEditor(empty, VARIABLE); }),
            "index out of bounds: the len is 0 but the index is 0");
}

// The stored value end is 4 + 8 + 1 + 1 = 14, at byte 8. A shift of -15 would give -1 and one of
// 0xFFFFFFF2 exactly 2^32, so both are refused; 0xFFFFFFF1 reaches the largest 32-bit value and
// passes. The refused calls must leave 14 in place, or the later sums would not come out.
TEST(LeafEditor, ValueEndShiftsStayWithin32Bits) {
  Bytes page = leaf_page_of(VARIABLE, {{hex("61"), hex("01")}}, 32);
  LeafEditor editor(page, VARIABLE);
  EXPECT_EQ(internal_failure_text([&] { editor.shift_value_end(0, -15); }), UNWRAP_TEXT);
  EXPECT_EQ(internal_failure_text([&] { editor.shift_value_end(0, int64_t{1} << 32); }), UNWRAP_TEXT);
  // A carry out of 32 bits, and a borrow beside a delta as large as the offset itself.
  EXPECT_EQ(internal_failure_text([&] { editor.shift_value_end(0, int64_t{0xFFFFFFF2}); }), UNWRAP_TEXT);
  EXPECT_EQ(internal_failure_text([&] { editor.shift_value_end(0, -(int64_t{1} << 32)); }), UNWRAP_TEXT);
  editor.shift_value_end(0, int64_t{0xFFFFFFF1});
  EXPECT_EQ(load_le<uint32_t>(page.data() + 8), 0xFFFFFFFFu);
  editor.shift_value_end(0, -int64_t{0xFFFFFFF1});
  editor.shift_value_end(0, 2);
  EXPECT_EQ(load_le<uint32_t>(page.data() + 8), 16u);
}

// One case: damage alters a sound page before the editor is made, and edit is the call that has to
// notice.
struct DamagedEdit {
  const char* name;
  std::function<void(Bytes&)> damage;
  std::function<void(LeafEditor&)> edit;
};

void PrintTo(const DamagedEdit& c, std::ostream* os) { *os << c.name; }

class DamagedLeafEdit : public testing::TestWithParam<DamagedEdit> {};

// The sound page has key ends 21 and 23 at bytes 4 and 8, and value ends 25 and 26 at bytes 12 and
// 16. The copy is taken after the damage, so the edit must leave even the corrupt bytes as they
// are. The editor is built outside the throw check: construction has to accept such a page, and
// the edit itself must fail.
TEST_P(DamagedLeafEdit, EndsInInternalFailureWithoutTouchingThePage) {
  const DamagedEdit& c = GetParam();
  Bytes page = leaf_page_of(VARIABLE, {{hex("61"), hex("78 79")}, {hex("62 63"), hex("7a")}}, 64);
  c.damage(page);
  const Bytes before = page;
  LeafEditor editor(page, VARIABLE);
  EXPECT_THROW(c.edit(editor), InternalFailure);
  EXPECT_EQ(page, before);
}

void set_u32(Bytes& page, size_t at, uint32_t value) { store_le<uint32_t>(page.data() + at, value); }

// Each case breaks one relation between the offsets. Keys start at 20, so a key end of 3 lies
// before its key; values start at 23, so a value end of 21 does too; a last key end of 40 runs
// over the values. A count of 900 would need 7200 bytes of ends in a 64-byte page, and an end of
// 65 is one past that page.
INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedLeafEdit,
    testing::Values(
        DamagedEdit{"InsertWithEndBeyondPage", [](Bytes& p) { set_u32(p, 16, 5000); },
                    [](LeafEditor& e) { e.insert_pair(1, hex("62"), hex("01")); }},
        DamagedEdit{"InsertWithKeyEndBeforeItsStart", [](Bytes& p) { set_u32(p, 4, 3); },
                    [](LeafEditor& e) { e.insert_pair(1, hex("62"), hex("01")); }},
        DamagedEdit{"RemoveWithValueEndBeforeItsStart", [](Bytes& p) { set_u32(p, 12, 21); },
                    [](LeafEditor& e) { e.remove_pair(0); }},
        DamagedEdit{"RemoveWithKeysOverlappingValues", [](Bytes& p) { set_u32(p, 8, 40); },
                    [](LeafEditor& e) { e.remove_pair(1); }},
        DamagedEdit{"ReplaceWithCountBeyondPage", [](Bytes& p) { store_le<uint16_t>(p.data() + 2, 900); },
                    [](LeafEditor& e) { e.replace_value(0, hex("01")); }},
        DamagedEdit{"ReplaceWithEndBeyondPage", [](Bytes& p) { set_u32(p, 16, 65); },
                    [](LeafEditor& e) { e.replace_value(0, hex("01")); }}),
    [](const testing::TestParamInfo<DamagedEdit>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn
