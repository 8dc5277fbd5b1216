/*
 * Exercises error propagation through VORN_TRY, the InternalFailure thrown by a bad unwrap or a
 * failed check, and the range checks of the little-endian loads. Small helpers return a Result on
 * one error type and are called from functions on another, so a propagated error must be converted
 * on its way out.
 */
#include "engine/base/result.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/base/little_endian.h"

namespace vorn {
namespace {

struct SmallError {
  int code;
};
struct WideError {
  // Not explicit, so a SmallError can turn into a WideError by itself; the factor of ten shows in
  // the code that this happened.
  WideError(SmallError e) : code(e.code * 10) {}
  int code;
};

Result<int, SmallError> parse(int x) {
  if (x < 0) return Err{SmallError{-x}};
  return x * 2;
}

Result<int, WideError> doubled_twice(int x) {
  // 3 becomes 6 here and 12 below; -4 leaves here with code 4, converted to 40.
  int once = VORN_TRY(parse(x));
  return VORN_TRY(parse(once));
}

Result<void, WideError> check(int x) {
  VORN_TRY(parse(x));
  return ok();
}

TEST(Result, TryPropagatesAndConvertsTheError) {
  EXPECT_EQ(doubled_twice(3).value(), 12);
  auto failed = doubled_twice(-4);
  ASSERT_TRUE(failed.is_err());
  EXPECT_EQ(failed.error().code, 40);
  EXPECT_TRUE(check(1).is_ok());
  EXPECT_EQ(check(-1).error().code, 10);
}

TEST(Result, UnwrapOfAnErrorIsAnInternalFailureWithTheUnwrapText) {
  auto failed = parse(-1);
  try {
    (void)failed.unwrap();
    FAIL() << "unwrap of an error returned";
  } catch (const InternalFailure& failure) {
    EXPECT_STREQ(failure.what(), "called `Result::unwrap()` on an `Err` value");
  }
}

TEST(InternalFailure, ChecksStayOnAndCarryTheirText) {
  try {
    VORN_CHECK(1 + 1 == 3, "assertion failed: num_pages > 0");
    FAIL();
  } catch (const InternalFailure& failure) {
    EXPECT_STREQ(failure.what(), "assertion failed: num_pages > 0");
  }
  EXPECT_THROW(VORN_CHECK_EQ(uint32_t{16}, uint32_t{5}), InternalFailure);
}

TEST(LittleEndian, RoundTripsAndChecksRanges) {
  uint8_t bytes[8] = {};
  store_le<uint32_t>(bytes, 0x11223344u);
  EXPECT_EQ(bytes[0], 0x44);
  EXPECT_EQ(bytes[3], 0x11);
  EXPECT_EQ(load_le<uint32_t>(bytes), 0x11223344u);
  std::span<const uint8_t> view(bytes, 8);
  EXPECT_EQ(load_le<uint32_t>(view, 4), 0u);
  EXPECT_THROW(load_le<uint32_t>(view, 5), InternalFailure);
  // An offset this large plus eight wraps round to 7, so a bounds check that merely added them
  // would let it through.
  EXPECT_THROW(load_le<uint64_t>(view, UINT64_MAX), InternalFailure);
}

}  // namespace
}  // namespace vorn
