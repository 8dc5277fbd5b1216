/*
 * Fixes the stored form of a table record byte by byte and the checks made when a table is opened.
 * A record goes through to_bytes and from_bytes, and the tests damage the bytes between the two to
 * see which changes are tolerated, which are normalised and which end in an internal failure. The
 * layout comparison works on such stored bytes directly. The open checks return a TableError for a
 * mismatch instead, and do so in a fixed order that callers can see in the message.
 */
#include "engine/tree_store/table_tree_base.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/little_endian.h"
#include "tests/support/failure_text.h"

namespace vorn {
namespace {

using test_support::failure_text;
using test_support::NO_FAILURE;
using Bytes = std::vector<uint8_t>;

// The checksum words and the parts of the page number all differ, so fields swapped in the stored
// form would not compare equal.
TreeRoot sample_root() {
  TreeRoot root;
  root.root = PageNumber(3, 17, 2);
  root.checksum = Checksum{0x1122334455667788, 0x99AABBCCDDEEFF00};
  root.length = 12345;
  return root;
}

// A record with every optional field present and names of two different lengths.
TableRecord full_record() {
  TableRecord record = TableRecord::empty(TableKind::Multimap, TRANSACTION_ID_WITH_PAGINATION_TYPE, UNIT_TYPE);
  // Eight different bytes, so a wrong byte order or a shortened length shows up in the round trip.
  record.length = 0x0102030405060708;
  record.root = sample_root();
  return record;
}

TEST(TableRecord, NewCollectionRecordIsExactlyItsStoredBytes) {
  // The kind comes first, and 3 is a normal table. The offsets other tests patch follow from this
  // layout: root flag at 9, key width flag at 42, key name length at 60, names from 64.
  Bytes expected = {0x03};
  expected.insert(expected.end(), 8, 0x00);                     // length
  expected.push_back(0x00);                                     // no root
  // An absent root still takes its 32 bytes, which keeps the later fields at fixed offsets.
  expected.insert(expected.end(), 32, 0x00);
  expected.insert(expected.end(), {0x00, 0x00, 0x00, 0x00, 0x00});  // no key width
  expected.insert(expected.end(), {0x00, 0x00, 0x00, 0x00, 0x00});  // no value width
  expected.insert(expected.end(), {0x01, 0x00, 0x00, 0x00});        // key alignment
  expected.insert(expected.end(), {0x01, 0x00, 0x00, 0x00});        // value alignment
  // The length includes the classification byte: 1 + 5 bytes of text.
  expected.insert(expected.end(), {0x06, 0x00, 0x00, 0x00});        // key type name length
  expected.insert(expected.end(), {0x01, 0x26, 0x5B, 0x75, 0x38, 0x5D});
  // The value type name has no length of its own. It runs to the end of the record, so extra bytes
  // there would become part of the name.
  expected.insert(expected.end(), {0x01, 0x26, 0x5B, 0x75, 0x38, 0x5D});
  // 64 fixed bytes and two names of 6. Catches a slip in the list above before it is compared with
  // the real output.
  ASSERT_EQ(expected.size(), 76u);
  EXPECT_EQ(TableRecord::new_collection().to_bytes(), expected);
  EXPECT_EQ(TableRecord::from_bytes(expected), TableRecord::new_collection());
}

TEST(TableRecord, RoundTripsThroughItsStoredForm) {
  // A record with names and widths that none of the built-in types here supplies; it must survive
  // unchanged all the same.
  TableRecord foreign = full_record();
  foreign.key_type_name = StoredTypeName::from_bytes(Bytes{3, 'k'});
  // A classification byte alone: a type name may have empty text but not zero bytes.
  foreign.value_type_name = StoredTypeName::from_bytes(Bytes{2});
  // The largest width that fits the four stored bytes. One more is an internal failure on write.
  foreign.fixed_value_width = 0xFFFFFFFF;
  foreign.key_alignment = 0xFFFFFFFF;
  foreign.value_alignment = 8;
  const std::vector<TableRecord> records = {
      TableRecord::new_collection(),
      TableRecord::empty(TableKind::Normal, ALLOCATOR_STATE_KEY_TYPE, BYTES_TYPE),
      TableRecord::empty(TableKind::Normal, SAVEPOINT_ID_TYPE, SERIALIZED_SAVEPOINT_TYPE),
      full_record(),
      foreign,
  };
  for (const auto& record : records) {
    SCOPED_TRACE(record.key_type_name.text() + " -> " + record.value_type_name.text());
    const Bytes bytes = record.to_bytes();
    EXPECT_EQ(bytes.size(),
              TableRecord::FIXED_PART_SIZE + record.key_type_name.stored_length() +
                  record.value_type_name.stored_length());
    EXPECT_EQ(TableRecord::from_bytes(bytes), record);
  }
  EXPECT_EQ(full_record().key_type(), TRANSACTION_ID_WITH_PAGINATION_TYPE.name());
  EXPECT_EQ(full_record().value_type(), UNIT_TYPE.name());
}

TEST(TableRecord, AnyNonZeroFlagReadsAsPresentAndIsWrittenBackAsOne) {
  Bytes bytes = full_record().to_bytes();
  // Byte 9 is the root flag and byte 42 the key width flag. Reading takes 7 and 0x80 as present,
  // and the values behind them must be unaffected.
  bytes[9] = 7;
  bytes[42] = 0x80;
  const TableRecord record = TableRecord::from_bytes(bytes);
  EXPECT_EQ(record.root, sample_root());
  EXPECT_EQ(record.fixed_key_width, 16u);
  const Bytes written = record.to_bytes();
  EXPECT_EQ(written[9], 1);
  EXPECT_EQ(written[42], 1);
  // Reading and writing back restores the usual form, so the flags are the sole bytes that
  // changed.
  EXPECT_EQ(written, full_record().to_bytes());
}

TEST(TableRecord, BytesBehindAZeroFlagAreIgnoredAndWrittenBackAsZeros) {
  Bytes bytes = TableRecord::new_collection().to_bytes();
  // Bytes 10 to 41 are the room of the root and 43 to 46 that of the key width, both behind flags
  // that are zero in a new collection.
  for (size_t i = 10; i < 42; ++i) bytes[i] = 0xAB;
  for (size_t i = 43; i < 47; ++i) bytes[i] = 0xCD;
  const TableRecord record = TableRecord::from_bytes(bytes);
  EXPECT_FALSE(record.root.has_value());
  EXPECT_FALSE(record.fixed_key_width.has_value());
  // The leftover bytes are not carried along, so two records that are equal in memory have equal
  // stored bytes.
  EXPECT_EQ(record.to_bytes(), TableRecord::new_collection().to_bytes());
}

TEST(TableRecord, UnknownAndLegacyKindsAreInternalFailures) {
  struct Case {
    uint8_t kind;
    std::string failure;
  };
  // Kinds 1 and 2 are recognised as legacy and stopped by an assertion. Values outside 1 to 4 end
  // in the unreachable branch, which has a different message.
  const std::vector<Case> cases = {
      {0, "internal error: entered unreachable code"},
      {1, "assertion failed: !legacy"},
      {2, "assertion failed: !legacy"},
      {5, "internal error: entered unreachable code"},
      {0xFF, "internal error: entered unreachable code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind));
    Bytes bytes = TableRecord::new_collection().to_bytes();
    bytes[0] = c.kind;
    EXPECT_EQ(failure_text([&] { (void)TableRecord::from_bytes(bytes); }), c.failure);
  }
  Bytes multimap = TableRecord::new_collection().to_bytes();
  // The highest accepted kind, just below the rejected 5.
  multimap[0] = 4;
  EXPECT_EQ(TableRecord::from_bytes(multimap).kind, TableKind::Multimap);
}

TEST(TableRecord, EveryTruncationBeforeTheValueTypeNameIsAnInternalFailure) {
  const Bytes bytes = full_record().to_bytes();
  // The value type name is delimited by the end of the record, so a record cut inside
  // it still parses; any cut before its classification byte must not.
  const size_t value_name_start = TableRecord::FIXED_PART_SIZE + full_record().key_type_name.stored_length();
  // The end is included: a record of exactly value_name_start bytes has an empty value name,
  // without the classification byte it needs.
  for (size_t length = 0; length <= value_name_start; ++length) {
    SCOPED_TRACE("length " + std::to_string(length));
    const Bytes cut(bytes.begin(), bytes.begin() + length);
    EXPECT_NE(failure_text([&] { (void)TableRecord::from_bytes(cut); }), NO_FAILURE);
  }
  // Keeps the classification byte and one byte of text. The shortened name is read as a valid one,
  // so a cut at this place goes unnoticed by from_bytes.
  const Bytes shorter_value(bytes.begin(), bytes.begin() + value_name_start + 2);
  EXPECT_EQ(TableRecord::from_bytes(shorter_value).value_type_name.text(), "(");
}

TEST(TableRecord, DamagedNameLengthsAreInternalFailures) {
  struct Case {
    uint32_t stored_length;
    std::string failure;
  };
  const Bytes record = TableRecord::new_collection().to_bytes();
  // 12 bytes follow the fixed part. A length of 0 leaves the key name without its first byte, and
  // 12 leaves the value name without one, hence the same message. With 13 the key name would end
  // at 64 + 13 = 77, past the 76 there are. The largest length gives 64 + 4294967295 = 4294967359,
  // so the sum must be made in more than 32 bits or it would wrap to 63.
  const std::vector<Case> cases = {
      {0, "index out of bounds: the len is 0 but the index is 0"},
      {12, "index out of bounds: the len is 0 but the index is 0"},
      {13, "range end index 77 out of range for slice of length 76"},
      {0xFFFFFFFF, "range end index 4294967359 out of range for slice of length 76"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("n=" + std::to_string(c.stored_length));
    Bytes bytes = record;
    store_le<uint32_t>(bytes.data() + 60, c.stored_length);
    EXPECT_EQ(failure_text([&] { (void)TableRecord::from_bytes(bytes); }), c.failure);
  }
  Bytes not_utf8 = record;
  // Byte 64 is the classification of the key name, so 65 is its first byte of text. 0xFF occurs
  // nowhere in valid UTF-8.
  not_utf8[65] = 0xFF;
  EXPECT_EQ(failure_text([&] { (void)TableRecord::from_bytes(not_utf8); }), UNWRAP_TEXT);
}

TEST(TableRecord, WidthsAndAlignmentsAbove32BitsAreInternalFailuresOnWrite) {
  // These fields are 64 bits wide in memory but have four bytes in the stored form. Cut down
  // silently, a width of 1 << 32 would be stored as 0, so writing must fail instead.
  const std::vector<std::function<void(TableRecord&)>> breakers = {
      [](TableRecord& r) { r.fixed_key_width = uint64_t{1} << 32; },
      [](TableRecord& r) { r.fixed_value_width = uint64_t{1} << 32; },
      [](TableRecord& r) { r.key_alignment = uint64_t{1} << 32; },
      [](TableRecord& r) { r.value_alignment = ~uint64_t{0}; },
  };
  for (size_t i = 0; i < breakers.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    TableRecord record = TableRecord::new_collection();
    breakers[i](record);
    EXPECT_EQ(failure_text([&] { (void)record.to_bytes(); }), UNWRAP_TEXT);
  }
}

// What a flush over a record read earlier checks the replaced record by: everything but
// the root and the length.
TEST(TableRecord, HasLayoutOfComparesAllButRootAndLength) {
  // Each change is made to the stored side, and same tells whether the unchanged record still
  // counts as having that layout.
  struct Case {
    const char* what;
    std::function<void(TableRecord&)> change;
    bool same;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](TableRecord&) {}, true},
      {"another root and length",
       [](TableRecord& r) {
         // The root can be reached without a check because full_record sets one.
         r.root->root = PageNumber(1, 2, 0);
         r.length = 9;
       },
       true},
      {"no root", [](TableRecord& r) { r.root.reset(); }, true},
      {"the other kind", [](TableRecord& r) { r.kind = TableKind::Normal; }, false},
      {"no key width", [](TableRecord& r) { r.fixed_key_width.reset(); }, false},
      {"another key width", [](TableRecord& r) { r.fixed_key_width = 17; }, false},
      {"no value width", [](TableRecord& r) { r.fixed_value_width.reset(); }, false},
      {"another value width", [](TableRecord& r) { r.fixed_value_width = 3; }, false},
      {"key alignment", [](TableRecord& r) { r.key_alignment = 2; }, false},
      {"value alignment", [](TableRecord& r) { r.value_alignment = 8; }, false},
      {"key type", [](TableRecord& r) { r.key_type_name = PAGE_LIST_TYPE.name(); }, false},
      {"value type", [](TableRecord& r) { r.value_type_name = BYTES_TYPE.name(); }, false},
      {"value type of another classification",
       [](TableRecord& r) { r.value_type_name = StoredTypeName::from_bytes(Bytes{2, '(', ')'}); }, false},
      {"the type names swapped",
       [](TableRecord& r) { std::swap(r.key_type_name, r.value_type_name); }, false},
  };
  const TableRecord record = full_record();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TableRecord stored = full_record();
    c.change(stored);
    EXPECT_EQ(record.has_layout_of(stored.to_bytes()), c.same);
  }
  // Bytes cut short of a field they name fail as from_bytes does.
  const Bytes bytes = record.to_bytes();
  // The cuts fall before the kind, inside the root, inside the key name length and inside the key
  // name. The one at 30 shows that even a field left out of the comparison has to be there in
  // full.
  for (const size_t cut : {size_t{0}, size_t{30}, TableRecord::FIXED_PART_SIZE - 1, TableRecord::FIXED_PART_SIZE + 3}) {
    SCOPED_TRACE(cut);
    const Bytes short_bytes(bytes.begin(), bytes.begin() + cut);
    EXPECT_NE(failure_text([&] { (void)record.has_layout_of(short_bytes); }), NO_FAILURE);
  }
}

// One record and what both checks should say about it. An empty error means that the check passes,
// and the two differ where check_kind accepts what check_byte_types refuses.
struct CheckCase {
  const char* what;
  std::function<void(TableRecord&)> change;
  TableKind expected_kind;
  std::optional<TableError> kind_error;
  std::optional<TableError> byte_types_error;
};

// Builds a name from its stored bytes, which allows a classification byte other than the one the
// built-in type has with the same text.
StoredTypeName name_with_class(uint8_t stored, std::string_view text) {
  Bytes bytes = {stored};
  bytes.insert(bytes.end(), text.begin(), text.end());
  return StoredTypeName::from_bytes(bytes);
}

TEST(TableRecordChecks, ReportTheFirstFailingStep) {
  const std::string name = "people";
  const auto bytes_name = BYTES_TYPE.name();
  // Taken together the rows fix the order: kind, key alignment, value alignment, then for
  // check_byte_types the type names, the key width and last the value width. Rows with several
  // faults show which one is reported.
  const std::vector<CheckCase> cases = {
      {"a new collection", [](TableRecord&) {}, TableKind::Normal, std::nullopt, std::nullopt},
      {"a multimap opened as normal", [](TableRecord& r) { r.kind = TableKind::Multimap; }, TableKind::Normal,
       TableError::is_multimap(name), TableError::is_multimap(name)},
      {"a normal table opened as multimap", [](TableRecord&) {}, TableKind::Multimap,
       TableError::not_multimap(name), TableError::not_multimap(name)},
      {"a multimap with a fixed key width of another type",
       [](TableRecord& r) {
         // The kind is looked at first, so the wrong width and type set below do not appear in
         // either error.
         r.kind = TableKind::Multimap;
         r.fixed_key_width = 8;
         r.key_type_name = PAGE_LIST_TYPE.name();
       },
       TableKind::Normal, TableError::is_multimap(name), TableError::is_multimap(name)},
      {"key alignment before value alignment and types",
       [](TableRecord& r) {
         // Both alignments are wrong, and the error carries the key's width 3, type and alignment
         // 2. The value's 4 is not reached.
         r.key_alignment = 2;
         r.value_alignment = 4;
         r.fixed_key_width = 3;
         r.key_type_name = PAGE_LIST_TYPE.name();
       },
       TableKind::Normal, TableError::layout_mismatch(3, PAGE_LIST_TYPE.name(), 2),
       TableError::layout_mismatch(3, PAGE_LIST_TYPE.name(), 2)},
      {"value alignment",
       [](TableRecord& r) { r.value_alignment = 4; }, TableKind::Normal,
       TableError::layout_mismatch(std::nullopt, bytes_name, 4),
       TableError::layout_mismatch(std::nullopt, bytes_name, 4)},
      {"a stored classification byte 2 on equal text",
       [](TableRecord& r) { r.key_type_name = name_with_class(2, "&[u8]"); }, TableKind::Normal, std::nullopt,
       TableError::stored_types_differ(name, name_with_class(2, "&[u8]"), bytes_name)},
      {"another value type before a fixed width",
       [](TableRecord& r) {
         r.value_type_name = PAGE_LIST_TYPE.name();
         // The names are compared before the widths, so this width is not mentioned in the error.
         r.fixed_key_width = 8;
       },
       TableKind::Normal, std::nullopt, TableError::stored_types_differ(name, bytes_name, PAGE_LIST_TYPE.name())},
      {"a fixed key width of 8", [](TableRecord& r) { r.fixed_key_width = 8; }, TableKind::Normal, std::nullopt,
       TableError::layout_mismatch(8, bytes_name, 1)},
      {"a fixed key width before a fixed value width",
       [](TableRecord& r) {
         // A width of 0 is a present width and not an absent one. It is refused, and reported
         // ahead of the value's 9.
         r.fixed_key_width = 0;
         r.fixed_value_width = 9;
       },
       TableKind::Normal, std::nullopt, TableError::layout_mismatch(0, bytes_name, 1)},
      {"a fixed value width of 0", [](TableRecord& r) { r.fixed_value_width = 0; }, TableKind::Normal,
       std::nullopt, TableError::layout_mismatch(0, bytes_name, 1)},
      {"a multimap collection opened as multimap", [](TableRecord& r) { r.kind = TableKind::Multimap; },
       TableKind::Multimap, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TableRecord record = TableRecord::new_collection();
    c.change(record);
    // Through the stored form, so the checks see what a catalog would hand out.
    record = TableRecord::from_bytes(record.to_bytes());
    const auto kind_result = record.check_kind(c.expected_kind, name);
    const auto bytes_result = record.check_byte_types(c.expected_kind, name);
    // Has to stop the test on a mismatch, since error() is read below on the strength of it.
    ASSERT_EQ(kind_result.is_err(), c.kind_error.has_value());
    if (c.kind_error) {
      // The text and the value are compared separately, because equality of the values alone would
      // leave the wording untested.
      EXPECT_EQ(kind_result.error().display(), c.kind_error->display());
      EXPECT_EQ(kind_result.error(), *c.kind_error);
    }
    ASSERT_EQ(bytes_result.is_err(), c.byte_types_error.has_value());
    if (c.byte_types_error) {
      EXPECT_EQ(bytes_result.error().display(), c.byte_types_error->display());
      EXPECT_EQ(bytes_result.error(), *c.byte_types_error);
    }
  }
}

// Spells the message out in full. The table above builds its expected text with the same display
// code, so a change in the wording would pass there unnoticed.
TEST(TableRecordChecks, FixedKeyWidthOnACollectionNamesTheByteType) {
  TableRecord record = TableRecord::new_collection();
  record.fixed_key_width = 8;
  EXPECT_EQ(record.check_byte_types(TableKind::Normal, "people").error().display(),
            "Current definition of &[u8] does not match stored definition (width=Some(8), alignment=1)");
}

}  // namespace
}  // namespace vorn
