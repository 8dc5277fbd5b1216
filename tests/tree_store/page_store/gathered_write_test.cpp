#include "engine/tree_store/page_store/gathered_write.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "tests/support/address_space.h"

namespace vorn {
namespace {

constexpr size_t KIB = 1024;
constexpr GatheredCallLimits LIMITS{64 * KIB, 2048 * KIB};

struct CallCase {
  std::string name;
  // Piece lengths; the bytes themselves play no part in the cut.
  std::vector<size_t> lengths;
  size_t piece;
  size_t within;
  size_t max_pieces;
  GatheredCall expected;
};

class GatheredCallCut : public ::testing::TestWithParam<CallCase> {};

// Each call carries at most the short limit of short pieces, or a part of one long piece
// alone, never the two mixed; empty pieces and finished ones are passed over.
TEST_P(GatheredCallCut, TakesShortRunsUpToTheLimitAndLongPiecesAlone) {
  const CallCase& c = GetParam();
  std::vector<std::vector<uint8_t>> storage;
  std::vector<std::span<const uint8_t>> pieces;
  for (const size_t length : c.lengths) storage.emplace_back(length);
  for (const std::vector<uint8_t>& bytes : storage) pieces.emplace_back(bytes);
  const GatheredCall call = next_gathered_call(pieces, c.piece, c.within, LIMITS, c.max_pieces);
  EXPECT_EQ(call.pieces, c.expected.pieces);
  EXPECT_EQ(call.bytes, c.expected.bytes);
}

const CallCase CALL_CASES[] = {
    {"ShortPiecesUpToTheLimit", {4 * KIB, 4 * KIB, 60 * KIB, 4 * KIB}, 0, 0, 1024, {3, 64 * KIB}},
    {"ShortPiecesBelowTheLimit", {4 * KIB, 8 * KIB}, 0, 0, 1024, {2, 12 * KIB}},
    {"APieceOfExactlyTheLimitIsShort", {64 * KIB, 4 * KIB}, 0, 0, 1024, {1, 64 * KIB}},
    {"ShortRunStopsBeforeALongPiece", {4 * KIB, 8 * KIB, 64 * KIB + 1, 4 * KIB}, 0, 0, 1024, {2, 12 * KIB}},
    {"LongPieceAloneUpToTheLongLimit", {5000 * KIB, 4 * KIB}, 0, 0, 1024, {1, 2048 * KIB}},
    {"LongPieceAloneToItsEnd", {4 * KIB, 3000 * KIB, 4 * KIB}, 1, 2048 * KIB, 1024, {1, 952 * KIB}},
    {"LongPieceFromWhereTheLastCallStopped", {3000 * KIB}, 0, 10, 1024, {1, 2048 * KIB}},
    {"ShortRunFromWithinAPiece", {16 * KIB, 60 * KIB}, 0, 8 * KIB, 1024, {2, 64 * KIB}},
    {"FinishedAndEmptyPiecesPassedOver", {4 * KIB, 0, 0, 4 * KIB, 0, 4 * KIB}, 0, 4 * KIB, 1024, {2, 8 * KIB}},
    {"FinishedPieceBeforeALongOne", {4 * KIB, 0, 100 * KIB}, 0, 4 * KIB, 1024, {1, 100 * KIB}},
    {"AtMostTheGivenPieces", {KIB, KIB, KIB, KIB}, 0, 0, 3, {3, 3 * KIB}},
    {"NothingLeft", {4 * KIB, 0}, 0, 4 * KIB, 1024, {0, 0}},
    {"NoPieces", {}, 0, 0, 1024, {0, 0}},
};

INSTANTIATE_TEST_SUITE_P(Cases, GatheredCallCut, ::testing::ValuesIn(CALL_CASES),
                         [](const ::testing::TestParamInfo<CallCase>& info) { return info.param.name; });

// A run of more pieces than the vectors on the stack hold, written with no memory left
// for vectors on the heap, still lands whole, in more calls: its caller holds the page
// cache's locks, which a want of memory unwinding through them would poison.
TEST(GatheredWrite, ManyPiecesWithoutMemoryForTheirVectorsLandWhole) {
#ifdef VORN_TEST_ADDRESS_SANITIZER
  GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
#endif
  std::vector<std::vector<uint8_t>> storage;
  std::vector<std::span<const uint8_t>> pieces;
  std::vector<uint8_t> expected;
  for (size_t i = 0; i < 1000; ++i) {
    storage.emplace_back(64, static_cast<uint8_t>(i));
    expected.insert(expected.end(), storage.back().begin(), storage.back().end());
  }
  for (const std::vector<uint8_t>& bytes : storage) pieces.emplace_back(bytes);
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = ::fileno(file);

  EXPECT_EQ(test_support::in_child([&] {
              test_support::TakenMemory taken;
              if (!test_support::limit_address_space(test_support::address_space_in_use())) return 1;
              // 16 bytes a piece would be 16,000: no block of a KiB is left.
              taken.take_down_to(KIB);
              const bool written = write_gathered(fd, 0, pieces, GatheredCallLimits{}).is_ok();
              return written ? 0 : 2;
            }),
            0);
  std::vector<uint8_t> landed(expected.size() + 1);
  EXPECT_EQ(::pread(fd, landed.data(), landed.size(), 0), static_cast<ssize_t>(expected.size()));
  landed.resize(expected.size());
  EXPECT_EQ(landed, expected);
  std::fclose(file);
}

}  // namespace
}  // namespace vorn
