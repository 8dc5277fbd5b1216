/*
 * Pins the byte form of the file header and its two commit slots, and the rules for reading them
 * back and picking a primary slot. Most tests build a header from one small layout, encode it with
 * to_bytes, change bytes or fields, and check what from_bytes, choose_primary or store_layout
 * makes of it. Damage inside a slot comes back as a flag in RepairInfo next to a usable header,
 * while bad versions and layout words come back as errors and misuse by the caller throws
 * InternalFailure. A test that edits a slot must reseal it unless the broken checksum is what it
 * wants to see.
 */
#include "engine/tree_store/page_store/header.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "engine/base/little_endian.h"
#include "engine/tree_store/page_store/xxh3.h"

namespace vorn {
namespace {

constexpr uint32_t PAGE_SIZE = 4096;
constexpr uint32_t CAPACITY = 1'048'576;
// The slots are 128 bytes each and adjoin: slot 0 covers bytes 64 to 191 and slot 1 bytes 192 to
// 319. Within a slot the tests use offset 0 for the version, 1 and 2 for the presence of the two
// roots, 104 for the transaction id and 112 for the checksum.
constexpr size_t SLOT0 = 64;
constexpr size_t SLOT1 = 192;

// No full region, just a trailing one of 257 pages. 257 is 0x0101, so a count cut to a single byte
// would read back as 1 and fail the comparisons.
FileLayout initial_layout() {
  return FileLayout(RegionLayout::create(CAPACITY, 0, PAGE_SIZE), 0, RegionLayout::create(257, 0, PAGE_SIZE));
}

// The sixteen checksum bytes all differ, so a reader that dropped or moved one of them against the
// writer would break the equality checks.
TreeRoot root_at(uint32_t region, uint32_t index, uint64_t length) {
  return TreeRoot{PageNumber(region, index, 1), Checksum{0x1122334455667788, 0x99AABBCCDDEEFF00}, length};
}

// Recomputes a slot's checksum after a test changed its bytes on purpose.
void reseal_slot(std::span<uint8_t> slot) {
  // The checksum covers bytes 0 to 111, which take in the version, the presence bytes and the
  // transaction id, and fills the last 16 bytes of the slot.
  xxh3_checksum(slot.first(112)).to_le_bytes(slot.subspan(112, 16));
}

// The fatal ASSERT_ macros need a function returning void, so a parse error is reported through
// ADD_FAILURE with its text.
std::pair<FileHeader, RepairInfo> parse(std::span<const uint8_t> bytes) {
  auto parsed = FileHeader::from_bytes(bytes);
  if (parsed.is_err()) ADD_FAILURE() << parsed.error().display();
  return parsed.take_value();
}

// Compares against literal bytes rather than a round trip, because a format change made alike in
// the writer and the reader would pass a round trip and still leave existing files unreadable.
TEST(FileHeader, FreshHeaderHasTheStoredForm) {
  const FileHeader header = FileHeader::create(initial_layout());
  // Zero-filled, so bytes not set below, such as the gap between the layout words and slot 0, must
  // also be written as zero.
  std::array<uint8_t, DB_HEADER_SIZE> expected{};
  const uint8_t start[] = {0x76, 0x6F, 0x72, 0x6E, 0x1A, 0x0A, 0xA9, 0x0D, 0x0A,  // magic
                           0x04, 0x00, 0x00,                                      // two-phase commit
                           0x00, 0x10, 0x00, 0x00,                                // page size 4096
                           0x00, 0x00, 0x00, 0x00,                                // no region header
                           0x00, 0x00, 0x10, 0x00,                                // capacity 2^20
                           0x00, 0x00, 0x00, 0x00,                                // no full region
                           0x01, 0x01, 0x00, 0x00};                               // trailing 257
  std::copy(std::begin(start), std::end(start), expected.begin());
  // Both fresh slots share this checksum: it is taken over the slot's own bytes, here version 3
  // followed by 111 zeros, and does not depend on where the slot lies.
  const uint8_t empty_slot_checksum[] = {0x1A, 0x6A, 0xB5, 0xEF, 0x61, 0xD1, 0x80, 0x8D,
                                         0x07, 0x2C, 0x03, 0x93, 0x86, 0xFB, 0xBC, 0x3F};
  for (size_t slot : {SLOT0, SLOT1}) {
    expected[slot] = 0x03;
    std::copy(std::begin(empty_slot_checksum), std::end(empty_slot_checksum), expected.begin() + slot + 112);
  }
  EXPECT_EQ(header.to_bytes(true), expected);

  // Leaving out the magic zeroes its nine bytes and nothing else, so such a header can still be
  // read in full.
  const auto without_magic = header.to_bytes(false);
  EXPECT_EQ(std::vector<uint8_t>(without_magic.begin(), without_magic.begin() + 9), std::vector<uint8_t>(9, 0));
  EXPECT_TRUE(std::equal(without_magic.begin() + 9, without_magic.end(), expected.begin() + 9));
}

TEST(FileHeader, FreshHeaderRoundTripsAndMissingMagicIsReported) {
  const FileHeader header = FileHeader::create(initial_layout());
  const auto [with_magic, clean] = parse(header.to_bytes(true));
  EXPECT_EQ(with_magic, header);
  EXPECT_EQ(clean, RepairInfo{});
  const auto [without_magic, info] = parse(header.to_bytes(false));
  EXPECT_EQ(without_magic, header);
  // The first flag stands for the missing magic, the second for a corrupted primary and the third
  // for a corrupted secondary.
  EXPECT_EQ(info, (RepairInfo{true, false, false}));
  EXPECT_EQ(header.layout(), initial_layout());
}

TEST(FileHeader, FilledHeaderRoundTrips) {
  FileHeader header = FileHeader::create(initial_layout());
  header.primary().data_root = root_at(0, 3, 12);
  header.primary().transaction_id = TransactionId(41);
  header.secondary().system_root = root_at(0, 9, 2);
  header.secondary().transaction_id = TransactionId(42);
  // The swap changes roles, not contents: the slot filled as secondary, with id 42, is the primary
  // from here on, which the check after reading relies on.
  header.swap_primary_slot();
  header.recovery_required = true;
  header.two_phase_commit = false;
  const auto bytes = header.to_bytes(true);
  // The flag byte was 0x04 in the fresh header. Clearing two-phase commit drops that bit, and the
  // primary in slot 1 together with the recovery mark sets the two lowest bits.
  EXPECT_EQ(bytes[9], 0x03);
  const auto [read, info] = parse(bytes);
  EXPECT_EQ(read, header);
  EXPECT_EQ(read.primary().transaction_id, TransactionId(42));
  EXPECT_EQ(info, RepairInfo{});
}

TEST(CommitSlot, AnyNonZeroPresenceByteReadsAsPresent) {
  CommitSlot slot;
  slot.data_root = root_at(2, 5, 100);
  slot.transaction_id = TransactionId(7);
  auto bytes = slot.to_bytes();
  EXPECT_EQ(bytes[1], 1);
  EXPECT_EQ(bytes[2], 0);
  bytes[1] = 7;
  // Without a new checksum the edited presence byte would mark the slot corrupted, and the test
  // could not tell how the byte itself is read.
  reseal_slot(bytes);
  auto parsed = CommitSlot::from_bytes(bytes).take_value();
  EXPECT_FALSE(parsed.corrupted);
  EXPECT_EQ(parsed.slot, slot);
}

TEST(CommitSlot, ChangedByteInTheZeroGapOnlyMarksTheSlotCorrupted) {
  CommitSlot slot;
  slot.data_root = root_at(0, 1, 1);
  slot.system_root = root_at(0, 2, 3);
  slot.transaction_id = TransactionId(99);
  // These offsets lie between the roots and the transaction id, 103 being the last byte before it.
  // No field is decoded from them, so the slot still compares equal and the checksum alone reveals
  // the change.
  for (size_t offset : {72, 87, 103}) {
    SCOPED_TRACE(offset);
    auto bytes = slot.to_bytes();
    bytes[offset] = 0x5A;
    auto parsed = CommitSlot::from_bytes(bytes).take_value();
    EXPECT_TRUE(parsed.corrupted);
    EXPECT_EQ(parsed.slot, slot);
  }
}

TEST(CommitSlot, WritingAnotherVersionIsAnInternalFailure) {
  CommitSlot slot;
  slot.version = 2;
  EXPECT_THROW((void)slot.to_bytes(), InternalFailure);
}

struct VersionCase {
  uint8_t slot0_version;
  uint8_t slot1_version;
  std::string display;
  OpenError::Kind kind;
};

// Versions 1 and 2 ask for an upgrade, while 0 and anything above 3 count as corruption. The rows
// with two bad versions fix the order: {0, 2} reports the 0 and {2, 0} reports the 2, each taken
// from slot 0.
TEST(FileHeader, SlotVersionsAreCheckedSlotZeroFirst) {
  const VersionCase cases[] = {
      {0, 3, "DB corrupted: Expected file format version <= 3, found 0", OpenError::Kind::Engine},
      {3, 2, "Manual upgrade required. Expected file format version 3, but file is version 2",
       OpenError::Kind::NeedsUpgrade},
      {1, 3, "Manual upgrade required. Expected file format version 3, but file is version 1",
       OpenError::Kind::NeedsUpgrade},
      {4, 3, "DB corrupted: Expected file format version <= 3, found 4", OpenError::Kind::Engine},
      {3, 255, "DB corrupted: Expected file format version <= 3, found 255", OpenError::Kind::Engine},
      {0, 2, "DB corrupted: Expected file format version <= 3, found 0", OpenError::Kind::Engine},
      {2, 0, "Manual upgrade required. Expected file format version 3, but file is version 2",
       OpenError::Kind::NeedsUpgrade},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    auto bytes = FileHeader::create(initial_layout()).to_bytes(true);
    // Sealed again, so only the version can be at fault.
    bytes[SLOT0] = c.slot0_version;
    reseal_slot(std::span(bytes).subspan(SLOT0, 128));
    bytes[SLOT1] = c.slot1_version;
    reseal_slot(std::span(bytes).subspan(SLOT1, 128));
    auto parsed = FileHeader::from_bytes(bytes);
    ASSERT_TRUE(parsed.is_err());
    EXPECT_EQ(parsed.error().kind(), c.kind);
    EXPECT_EQ(parsed.error().display(), c.display);
  }
}

// RepairInfo names slots by role, not by position. With the primary in slot 1, damage at byte 192
// + 80 = 272 sets the primary flag, and damage at 64 + 80 = 144 sets the secondary one.
TEST(FileHeader, PrimarySlotOnePlacesThePrimaryInTheSecondSlot) {
  FileHeader header = FileHeader::create(initial_layout());
  header.secondary().transaction_id = TransactionId(9);
  header.swap_primary_slot();
  const auto bytes = header.to_bytes(true);
  EXPECT_EQ(load_le<uint64_t>(std::span<const uint8_t>(bytes), SLOT1 + 104), 9u);
  EXPECT_EQ(load_le<uint64_t>(std::span<const uint8_t>(bytes), SLOT0 + 104), 0u);

  auto damaged_second = bytes;
  damaged_second[SLOT1 + 80] ^= 1;
  EXPECT_EQ(parse(damaged_second).second, (RepairInfo{false, true, false}));
  auto damaged_first = bytes;
  damaged_first[SLOT0 + 80] ^= 1;
  EXPECT_EQ(parse(damaged_first).second, (RepairInfo{false, false, true}));
}

struct ChoiceCase {
  const char* name;
  bool two_phase_commit;
  bool primary_corrupted;
  bool secondary_corrupted;
  uint64_t primary_id;
  uint64_t secondary_id;
  // Empty when the choice succeeds.
  std::string error;
  // The value choose_primary returns: true if the primary stayed, false if the slots were swapped.
  // Rows with an error do not use it.
  bool kept;
};

// Without two-phase commit a sound secondary takes over if its id is strictly greater or the
// primary is corrupted, even when that means going back from id 6 to 5. With two-phase commit a
// sound primary stays despite a newer secondary, and a corrupted one is refused although the
// secondary is sound.
TEST(FileHeader, ChoosingThePrimaryAfterACrash) {
  const ChoiceCase cases[] = {
      {"equal ids keep the primary", false, false, false, 5, 5, "", true},
      {"newer sound secondary wins", false, false, false, 5, 6, "", false},
      {"older secondary loses", false, false, false, 6, 5, "", true},
      {"newer corrupted secondary loses", false, false, true, 5, 6, "", true},
      {"corrupted primary falls back", false, true, false, 6, 5, "", false},
      {"both corrupted", false, true, true, 5, 6, "DB corrupted: Both commit slots are corrupted", false},
      {"two-phase keeps a sound primary", true, false, false, 5, 6, "", true},
      {"two-phase refuses a corrupted primary", true, true, false, 5, 6,
       "DB corrupted: Primary is corrupted despite 2-phase commit", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileHeader header = FileHeader::create(initial_layout());
    header.two_phase_commit = c.two_phase_commit;
    header.primary().transaction_id = TransactionId(c.primary_id);
    header.secondary().transaction_id = TransactionId(c.secondary_id);
    const FileHeader before = header;
    auto chosen = header.choose_primary(RepairInfo{false, c.primary_corrupted, c.secondary_corrupted});
    if (!c.error.empty()) {
      ASSERT_TRUE(chosen.is_err());
      EXPECT_EQ(chosen.error().display(), c.error);
      // A refused choice must leave the header as it was, with no half-done swap.
      EXPECT_EQ(header, before);
      continue;
    }
    ASSERT_TRUE(chosen.is_ok());
    EXPECT_EQ(chosen.value(), c.kept);
    EXPECT_EQ(header.primary_slot(), c.kept ? 0 : 1);
  }
}

// The starting layout has a trailing region of 257 pages, so a store that skipped the absent
// region would leave the old count behind. A count of 0 stands for no trailing region, in memory
// and at byte 28.
TEST(FileHeader, StoringALayoutWithoutTrailingRegionClearsIt) {
  FileHeader header = FileHeader::create(initial_layout());
  const RegionLayout full = RegionLayout::create(CAPACITY, 0, PAGE_SIZE);
  header.store_layout(FileLayout(full, 2, std::nullopt));
  EXPECT_EQ(header.num_full_regions(), 2u);
  EXPECT_EQ(header.trailing_region_data_pages(), 0u);
  EXPECT_FALSE(header.layout().trailing_region().has_value());
  EXPECT_EQ(header.layout(), FileLayout(full, 2, std::nullopt));
  const auto bytes = header.to_bytes(true);
  EXPECT_EQ(load_le<uint32_t>(std::span<const uint8_t>(bytes), 24), 2u);
  EXPECT_EQ(load_le<uint32_t>(std::span<const uint8_t>(bytes), 28), 0u);
}

// Only the region counts may change after creation. The first three layouts differ in capacity,
// region header pages or page size; the last two differ in the trailing region alone, which has no
// words of its own for page size or header pages.
TEST(FileHeader, StoringALayoutOfAnotherShapeIsAnInternalFailure) {
  const FileLayout other_shapes[] = {
      FileLayout(RegionLayout::create(CAPACITY / 2, 0, PAGE_SIZE), 1, std::nullopt),
      FileLayout(RegionLayout::create(CAPACITY, 1, PAGE_SIZE), 1, std::nullopt),
      FileLayout(RegionLayout::create(CAPACITY, 0, 8192), 1, std::nullopt),
      FileLayout(RegionLayout::create(CAPACITY, 0, PAGE_SIZE), 1, RegionLayout::create(3, 0, 8192)),
      FileLayout(RegionLayout::create(CAPACITY, 0, PAGE_SIZE), 1, RegionLayout::create(3, 2, PAGE_SIZE)),
  };
  for (const auto& layout : other_shapes) {
    SCOPED_TRACE(layout.debug_string());
    FileHeader header = FileHeader::create(initial_layout());
    EXPECT_THROW(header.store_layout(layout), InternalFailure);
  }
}

// A short buffer is the caller's mistake, not damage in the file, so it throws instead of
// returning an OpenError.
TEST(FileHeader, ShortInputIsAnInternalFailure) {
  const std::vector<uint8_t> bytes(DB_HEADER_SIZE - 1, 0);
  EXPECT_THROW((void)FileHeader::from_bytes(bytes), InternalFailure);
}

struct WordsCase {
  uint32_t page_size;
  uint32_t region_header_pages;
  uint32_t region_max_data_pages;
  uint32_t num_full_regions;
  uint32_t trailing_region_data_pages;
  // Empty when the words are accepted.
  std::string error;
};

// The layout words come from the file: a damaged or hostile header must be refused as
// corruption before any layout arithmetic runs on it.
TEST(FileHeader, UntrustedLayoutWordsAreCheckedBeforeUse) {
  // The rows sit near the limits. UINT32_MAX full regions plus a trailing one make 4294967296,
  // which 32-bit addition would wrap to 0. In the last row a region has 2^32 - 1 header pages and
  // one data page, so 2^32 pages of 2^31 bytes; two such regions reach 2^64, one more than 64 bits
  // can hold.
  const WordsCase cases[] = {
      {4096, 0, CAPACITY, 0, 257, ""},
      {512, 0, CAPACITY, 3, CAPACITY, ""},
      {uint32_t{1} << 31, 0, CAPACITY, 1000, 0, ""},
      {0, 0, CAPACITY, 0, 257, "Invalid page size 0"},
      {256, 0, CAPACITY, 0, 257, "Invalid page size 256"},
      {4097, 0, CAPACITY, 0, 257, "Invalid page size 4097"},
      {4096, 0, 0, 0, 257, "Invalid region capacity of 0 pages"},
      {4096, 0, CAPACITY + 1, 0, 257, "Invalid region capacity of 1048577 pages"},
      {4096, 0, 256, 0, 257, "Trailing region of 257 pages exceeds the region capacity of 256"},
      {4096, 0, CAPACITY, 0, 0, "File layout has no regions"},
      {4096, 0, 1, CAPACITY, 1, "File layout has 1048577 regions"},
      {4096, 0, 1, UINT32_MAX, 1, "File layout has 4294967296 regions"},
      {uint32_t{1} << 31, 0, CAPACITY, CAPACITY, 0, "File layout length overflows 64 bits"},
      {uint32_t{1} << 31, UINT32_MAX, 1, 2, 0, "File layout length overflows 64 bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.empty() ? "accepted" : c.error);
    auto bytes = FileHeader::create(initial_layout()).to_bytes(true);
    const std::span<uint8_t> words(bytes);
    // The layout words at bytes 12 to 31 lie outside both slots, so no slot needs resealing after
    // these writes.
    store_le<uint32_t>(words, 12, c.page_size);
    store_le<uint32_t>(words, 16, c.region_header_pages);
    store_le<uint32_t>(words, 20, c.region_max_data_pages);
    store_le<uint32_t>(words, 24, c.num_full_regions);
    store_le<uint32_t>(words, 28, c.trailing_region_data_pages);
    auto parsed = FileHeader::from_bytes(bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.is_ok()) << parsed.error().display();
      const FileLayout layout = parsed.value().first.layout();
      EXPECT_EQ(layout.num_full_regions(), c.num_full_regions);
      EXPECT_GT(layout.len(), uint64_t{c.page_size});
      continue;
    }
    ASSERT_TRUE(parsed.is_err());
    // The kind is asserted fatally, so engine_error() is not reached for an error of another kind.
    ASSERT_EQ(parsed.error().kind(), OpenError::Kind::Engine);
    EXPECT_EQ(parsed.error().engine_error().kind(), EngineError::Kind::Corrupt);
    EXPECT_EQ(parsed.error().display(), "DB corrupted: " + c.error);
  }
}

// The shape matches the header's, so the count alone is at fault: 1048577 regions, the same number
// that is refused on reading. The count must still be 1 afterwards, so the check has to come
// before the header is changed.
TEST(FileHeader, StoringAnUnaddressableLayoutIsAnInternalFailure) {
  FileHeader header = FileHeader::create(FileLayout(RegionLayout::create(1, 0, PAGE_SIZE), 1, std::nullopt));
  EXPECT_THROW(header.store_layout(FileLayout(RegionLayout::create(1, 0, PAGE_SIZE), CAPACITY + 1, std::nullopt)),
               InternalFailure);
  EXPECT_EQ(header.num_full_regions(), 1u);
}

}  // namespace
}  // namespace vorn
