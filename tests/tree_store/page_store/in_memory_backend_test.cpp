/*
 * Checks the in-memory storage backend by sizing a store, writing to it, reading it back and
 * comparing the bytes with plain vectors. A new store has length zero and writes do not lengthen
 * it, so set_size has to come before a write that is meant to succeed. Two helpers build a store
 * with known bytes and copy a whole store out. Failures arrive as results: unwrap marks calls that
 * must succeed, while refused calls have their result inspected and the store compared with its
 * earlier state. One test places the backend under the page cache to see how a failed growth is
 * reported there.
 */
#include "engine/tree_store/page_store/in_memory_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "engine/error.h"
#include "engine/tree_store/page_store/cached_file.h"
#include "tests/support/test_seed.h"

namespace vorn {
namespace {

// Sizes the buffer from the store itself, so the read covers exactly the whole range; an empty
// store gives an empty vector.
std::vector<uint8_t> contents_of(const InMemoryBackend& backend) {
  std::vector<uint8_t> bytes(backend.size().unwrap());
  backend.read_at(0, bytes).unwrap();
  return bytes;
}

std::unique_ptr<InMemoryBackend> store_of(size_t length) {
  auto backend = std::make_unique<InMemoryBackend>();
  backend->set_size(length).unwrap();
  std::vector<uint8_t> bytes(length);
  // Bytes count up from 1, so in a store of up to 255 bytes none is zero, and a zero read later
  // can only come from growth.
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  backend->write_at(0, bytes).unwrap();
  return backend;
}

TEST(InMemoryBackend, NewStoreIsEmpty) {
  InMemoryBackend backend;
  EXPECT_EQ(backend.size().unwrap(), 0u);
  EXPECT_EQ(backend.debug_string(), "InMemoryBackend(0 bytes)");
}

// One request against the 100-byte store. A range is inside when offset is at most 100 and length
// at most 100 - offset, so an empty range at 100 is accepted but one at 101 is not.
struct RangeCase {
  const char* name;
  uint64_t offset;
  uint64_t length;
  bool in_range;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const RangeCase& range, std::ostream* out) { *out << range.name; }

class InMemoryRange : public ::testing::TestWithParam<RangeCase> {};

// Against a 100-byte store; the last cases would wrap past 2^64 if the check added.
constexpr RangeCase RANGE_CASES[] = {
    {"Whole", 0, 100, true},
    {"EndsAtTheEnd", 90, 10, true},
    {"EmptyAtTheEnd", 100, 0, true},
    {"OneBytePastTheEnd", 91, 10, false},
    {"StartsAtTheEnd", 100, 1, false},
    {"EmptyPastTheEnd", 101, 0, false},
    {"LastOffset", UINT64_MAX, 1, false},
    {"WrapsAround", UINT64_MAX - 5, 10, false},
};

TEST_P(InMemoryRange, ReadsAndWritesInsideSucceedAndOutsideChangeNothing) {
  const RangeCase& range = GetParam();
  auto backend = store_of(100);
  const std::vector<uint8_t> before = contents_of(*backend);

  // The fills 0xEE and 0xAB (238 and 171) do not occur among the store's bytes 1 to 100, so even a
  // partial copy by a refused call shows up.
  std::vector<uint8_t> buffer(range.length, 0xEE);
  auto read = backend->read_at(range.offset, buffer);
  const std::vector<uint8_t> written(range.length, 0xAB);
  auto write = backend->write_at(range.offset, written);
  // The same write in two pieces on a store of its own, the first of which may fit
  // alone: it lands whole or not at all, like the single write.
  auto gathered_store = store_of(100);
  const std::span<const uint8_t> whole(written);
  // For offset 91 and length 10 the halves cover 91 to 95, which fits, and 96 to 100, whose last
  // byte is outside. Checking piece by piece would leave the first half written. A length of 1
  // splits into an empty piece and one byte.
  const std::vector<std::span<const uint8_t>> halves = {whole.first(range.length / 2),
                                                        whole.subspan(range.length / 2)};
  auto gathered = gathered_store->write_gathered_at(range.offset, halves);
  EXPECT_EQ(gathered.is_ok(), range.in_range);
  if (gathered.is_err()) {
    EXPECT_EQ(gathered.error().display(), "Index out-of-range.");
  }
  // Both stores began with the same bytes, so this holds for accepted and refused ranges alike.
  EXPECT_EQ(contents_of(*gathered_store), contents_of(*backend));

  // Iterator sums are formed only for accepted ranges: UINT64_MAX - 5 plus 10 would wrap to 4.
  if (range.in_range) {
    ASSERT_TRUE(read.is_ok());
    EXPECT_EQ(buffer, std::vector<uint8_t>(before.begin() + static_cast<std::ptrdiff_t>(range.offset),
                                           before.begin() + static_cast<std::ptrdiff_t>(range.offset + range.length)));
    ASSERT_TRUE(write.is_ok());
    std::vector<uint8_t> expected = before;
    std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(range.offset), range.length, 0xAB);
    EXPECT_EQ(contents_of(*backend), expected);
    return;
  }
  for (const auto* result : {&read, &write}) {
    ASSERT_TRUE(result->is_err());
    EXPECT_EQ(result->error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(result->error().display(), "Index out-of-range.");
  }
  EXPECT_EQ(buffer, std::vector<uint8_t>(range.length, 0xEE));
  EXPECT_EQ(contents_of(*backend), before);
}

INSTANTIATE_TEST_SUITE_P(InMemoryBackend, InMemoryRange, ::testing::ValuesIn(RANGE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InMemoryBackend, OutOfRangeReachesUsersAsAnIoFailure) {
  InMemoryBackend backend;
  uint8_t byte = 0;
  // The store is empty, so even offset 0 is out of range for one byte.
  auto read = backend.read_at(0, std::span<uint8_t>(&byte, 1));
  ASSERT_TRUE(read.is_err());
  EXPECT_EQ(EngineError::io_failure(read.error()).display(), "I/O error: Index out-of-range.");
}

TEST(InMemoryBackend, WriteNeverGrowsTheStore) {
  InMemoryBackend backend;
  const uint8_t byte = 1;
  EXPECT_TRUE(backend.write_at(0, std::span<const uint8_t>(&byte, 1)).is_err());
  EXPECT_EQ(backend.size().unwrap(), 0u);
}

TEST(InMemoryBackend, GrowthReadsBackAsZerosEvenOverTruncatedBytes) {
  auto backend = store_of(10);
  backend->set_size(4).unwrap();
  // Bytes 5 to 10 were cut off by the shrink to 4. Growth has to clear them, or old data would
  // reappear in the new range.
  backend->set_size(12).unwrap();
  EXPECT_EQ(contents_of(*backend), (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(backend->debug_string(), "InMemoryBackend(12 bytes)");

  backend->set_size(0).unwrap();
  EXPECT_EQ(backend->size().unwrap(), 0u);
  uint8_t byte = 0;
  EXPECT_TRUE(backend->read_at(0, std::span<uint8_t>(&byte, 1)).is_err());
}

// Shrinks and growths that cross whole pages of memory, not only bytes inside one.
TEST(InMemoryBackend, GrowthAcrossPagesReadsBackAsZeros) {
  InMemoryBackend backend;
  const uint64_t length = 3 * 4096 + 100;
  backend.set_size(length).unwrap();
  const std::vector<uint8_t> ones(length, 1);
  backend.write_at(0, ones).unwrap();
  // The cuts fall inside the third page, exactly on a page boundary, and inside the first page.
  // They must go downwards because the store is not refilled: each round leaves ones only below
  // its cut, and the next, smaller cut still has ones to remove.
  for (const uint64_t cut : {uint64_t{2 * 4096 + 7}, uint64_t{4096}, uint64_t{5}}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    backend.set_size(cut).unwrap();
    backend.set_size(5 * 4096).unwrap();
    std::vector<uint8_t> expected(5 * 4096, 0);
    std::fill(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(cut), 1);
    std::vector<uint8_t> read(5 * 4096);
    backend.read_at(0, read).unwrap();
    ASSERT_EQ(read, expected);
  }
}

// The same across the 2 MiB steps the store's memory grows and shrinks by: growth keeps
// every byte, and bytes cut off, on either side of a step, read back as zeros.
TEST(InMemoryBackend, GrowthAndCutsAcrossHugePageStepsKeepBytesAndZeros) {
  constexpr uint64_t MIB = uint64_t{1} << 20;
  const uint64_t full = 5 * MIB + 100;
  const uint64_t grown = 9 * MIB + 3;
  std::vector<uint8_t> pattern(full);
  // Values run from 1 to 251, so no pattern byte looks like a cleared one. The period does not
  // divide a page: byte 0 is 1 but byte 4096 is 81, so a page put in the wrong place would be
  // noticed.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i % 251 + 1);
  for (const uint64_t cut : {4 * MIB + 7, 2 * MIB, 2 * MIB - 1, uint64_t{3 * 4096 + 5}, uint64_t{5}}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    // A new store for each cut, so every round starts from the full pattern whatever the order of
    // the cuts.
    InMemoryBackend backend;
    // Filling in two stages leaves a written first MiB in place while the store grows, which shows
    // whether growth keeps it.
    backend.set_size(MIB).unwrap();
    backend.write_at(0, std::span<const uint8_t>(pattern).first(MIB)).unwrap();
    backend.set_size(full).unwrap();
    backend.write_at(MIB, std::span<const uint8_t>(pattern).subspan(MIB)).unwrap();
    backend.set_size(grown).unwrap();
    std::vector<uint8_t> read(grown);
    backend.read_at(0, read).unwrap();
    std::vector<uint8_t> expected = pattern;
    expected.resize(grown, 0);
    ASSERT_EQ(read, expected);

    backend.set_size(cut).unwrap();
    backend.set_size(grown).unwrap();
    backend.read_at(0, read).unwrap();
    // Only the part from the cut onwards changes in the expectation; below it the pattern must
    // have survived both resizes.
    std::fill(expected.begin() + static_cast<std::ptrdiff_t>(cut), expected.end(), 0);
    ASSERT_EQ(read, expected);
  }
}

// Lengths no store in memory can have: past the longest memory file, and past the
// address space any mapping of it can take.
constexpr uint64_t BEYOND_MEMORY[] = {UINT64_MAX, uint64_t{1} << 50};

TEST(InMemoryBackend, GrowthBeyondMemoryFailsAsOutOfMemoryAndKeepsTheStore) {
  for (const uint64_t length : BEYOND_MEMORY) {
    SCOPED_TRACE("length " + std::to_string(length));
    auto backend = store_of(10);
    auto grown = backend->set_size(length);
    ASSERT_TRUE(grown.is_err());
    EXPECT_EQ(grown.error().kind(), IoErrorKind::OutOfMemory);
    EXPECT_EQ(grown.error().display(), "Could not allocate memory.");
    // A fresh store has the same ten bytes, so equality means the refused growth changed neither
    // length nor contents.
    EXPECT_EQ(contents_of(*backend), contents_of(*store_of(10)));
    // A growth that fits still takes.
    backend->set_size(12).unwrap();
    EXPECT_EQ(contents_of(*backend), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0}));
  }
}

// Through the page cache, such a growth is a want of memory, not a failure of the
// storage: the cache stays sound, and the next growth takes.
TEST(InMemoryBackend, GrowthBeyondMemoryLeavesThePageCacheSound) {
  for (const uint64_t length : BEYOND_MEMORY) {
    SCOPED_TRACE("length " + std::to_string(length));
    CachedFile cache(std::make_unique<InMemoryBackend>(), 4096, uint64_t{1} << 20);
    ASSERT_TRUE(cache.resize(4 * 4096).is_ok());
    const Result<void, EngineError> grown = cache.resize(length);
    ASSERT_TRUE(grown.is_err());
    EXPECT_TRUE(grown.error().out_of_memory());
    EXPECT_EQ(grown.error().display(), "Out of memory");
    // The shortage shows only in the returned result. Neither the failed flag nor the first
    // recorded failure is set, and the resize below is accepted.
    EXPECT_FALSE(cache.io_failed());
    EXPECT_EQ(cache.first_failure(), std::nullopt);
    ASSERT_TRUE(cache.resize(8 * 4096).is_ok());
    EXPECT_EQ(cache.raw_file_len().value(), uint64_t{8 * 4096});
  }
}

TEST(InMemoryBackend, SyncAndCloseAlwaysSucceed) {
  InMemoryBackend backend;
  EXPECT_TRUE(backend.sync().is_ok());
  EXPECT_TRUE(backend.close().is_ok());
  // The store is used again after close, so closing does not end its life here.
  backend.set_size(8).unwrap();
  EXPECT_TRUE(backend.sync().is_ok());
  EXPECT_TRUE(backend.close().is_ok());
}

TEST(InMemoryBackend, GatheredWriteOfMorePiecesThanOneCallTakesLandsInOrder) {
  // 3000 pieces of 0..6 bytes, some empty: more than one system call takes, from an
  // offset inside the first page.
  const uint64_t seed = test_support::test_seed();
  SCOPED_TRACE("seed=" + std::to_string(seed));
  std::mt19937 random(seed);
  std::vector<std::vector<uint8_t>> owned(3000);
  std::vector<uint8_t> expected;
  for (std::vector<uint8_t>& piece : owned) {
    piece.resize(random() % 7);
    // Setting the low bit makes every byte odd and so nonzero, which tells written bytes from the
    // zeros around them.
    for (uint8_t& byte : piece) byte = static_cast<uint8_t>(random() | 1);
    expected.insert(expected.end(), piece.begin(), piece.end());
  }
  // The spans only view the vectors in owned, which must stay alive and unresized until the write
  // is done.
  std::vector<std::span<const uint8_t>> pieces(owned.begin(), owned.end());
  // Three bytes before the end of the first 4096-byte page, so the data crosses a page boundary
  // almost at once.
  const uint64_t offset = 4093;
  InMemoryBackend backend;
  // Five spare bytes stay at the end to show that the write stops where the pieces do.
  backend.set_size(offset + expected.size() + 5).unwrap();
  backend.write_gathered_at(offset, pieces).unwrap();

  std::vector<uint8_t> read(offset + expected.size() + 5);
  backend.read_at(0, read).unwrap();
  std::vector<uint8_t> whole(offset, 0);
  whole.insert(whole.end(), expected.begin(), expected.end());
  whole.resize(read.size(), 0);
  EXPECT_EQ(read, whole);
}

TEST(InMemoryBackend, RandomOperationsMatchAVectorModel) {
  const uint64_t seed = test_support::test_seed();
  SCOPED_TRACE("seed=" + std::to_string(seed));
  std::mt19937 random(seed);
  InMemoryBackend backend;
  std::vector<uint8_t> model;

  for (int step = 0; step < 2000; ++step) {
    // Offsets reach 599, lengths 99, and the store's size is drawn from the same range as offsets,
    // so requests that fit and requests that do not both turn up.
    const uint64_t offset = random() % 600;
    const uint64_t length = random() % 100;
    switch (random() % 4) {
      case 0: {
        // The offset serves as the new length. Resizing the vector with a zero fill gives the
        // behaviour expected of the store: cut the tail, or append zeros.
        backend.set_size(offset).unwrap();
        model.resize(offset, 0);
        break;
      }
      case 1: {
        std::vector<uint8_t> bytes(length);
        for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
        const bool fits = offset + length <= model.size();
        ASSERT_EQ(backend.write_at(offset, bytes).is_ok(), fits) << "step " << step;
        if (fits) std::copy(bytes.begin(), bytes.end(), model.begin() + static_cast<std::ptrdiff_t>(offset));
        break;
      }
      case 2: {
        // The same bytes in up to four pieces, some maybe empty: all land or none.
        std::vector<uint8_t> bytes(length);
        for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
        std::vector<std::span<const uint8_t>> pieces;
        size_t start = 0;
        for (int cut = 0; cut < 3; ++cut) {
          // The + 1 keeps the divisor at least 1 and lets a piece reach the end. With length 10
          // and start 4 the remainder is 0 to 6, so end is 4 to 10; once start equals length,
          // later pieces are empty.
          const size_t end = start + random() % (length - start + 1);
          pieces.emplace_back(bytes.data() + start, end - start);
          start = end;
        }
        // The last piece takes whatever is left, so the pieces always add up to length.
        pieces.emplace_back(bytes.data() + start, length - start);
        const bool fits = offset + length <= model.size();
        ASSERT_EQ(backend.write_gathered_at(offset, pieces).is_ok(), fits) << "step " << step;
        if (fits) std::copy(bytes.begin(), bytes.end(), model.begin() + static_cast<std::ptrdiff_t>(offset));
        break;
      }
      default: {
        std::vector<uint8_t> bytes(length);
        const bool fits = offset + length <= model.size();
        ASSERT_EQ(backend.read_at(offset, bytes).is_ok(), fits) << "step " << step;
        if (fits) {
          ASSERT_TRUE(std::equal(bytes.begin(), bytes.end(),
                                 model.begin() + static_cast<std::ptrdiff_t>(offset)))
              << "step " << step;
        }
      }
    }
    // Checked after every step, so a refused write that changed the length is caught at once.
    ASSERT_EQ(backend.size().unwrap(), model.size());
  }
}

}  // namespace
}  // namespace vorn
