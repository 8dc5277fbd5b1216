/*
 * Tests the UTF-8 validator from two sides: against a slow reference decoder over exhaustive short
 * inputs, and against encodings built from every code point up to 0x10FFFF. Hand-picked malformed
 * sequences, a fault placed at each position of an ASCII run, and a table of expected fault
 * positions and lengths cover the rest. The table also ties the validator to the fault finder:
 * input is valid exactly when no fault is reported.
 */
#include "engine/base/utf8.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorn {
namespace {

using Bytes = std::vector<uint8_t>;

// A plain decoder to compare against: decode one sequence completely, then accept it
// only when it is the shortest form of a scalar value.
bool reference_valid(std::span<const uint8_t> bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const uint8_t lead = bytes[i];
    size_t length;
    uint32_t value;
    // The count of leading one bits in the lead byte gives the length, and the bits after them
    // start the value. A stray continuation byte such as 0x80 matches none of the masks and is
    // refused.
    if (lead < 0x80) {
      length = 1, value = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, value = lead & 0x07;
    } else {
      return false;
    }
    // The loop condition keeps i below the size, so the subtraction cannot wrap.
    if (bytes.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      value = (value << 6) | (bytes[i + k] & 0x3F);
    }
    // C0 80 decodes to 0, whose shortest form is one byte, not two, so it is refused as overlong.
    // Surrogates need their own test, since three bytes is their shortest form.
    const size_t shortest = value < 0x80 ? 1 : value < 0x800 ? 2 : value < 0x10000 ? 3 : 4;
    if (shortest != length || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

TEST(Utf8, AgreesWithAReferenceDecoderOnEveryShortSequence) {
  std::array<uint8_t, 3> buffer{};
  // Captures the buffer by reference, so the loops change bytes in place and pass only how many of
  // them count.
  const auto check = [&](size_t length) {
    const std::span<const uint8_t> bytes(buffer.data(), length);
    return is_valid_utf8(bytes) == reference_valid(bytes);
  };
  for (uint32_t a = 0; a < 256; ++a) {
    buffer[0] = uint8_t(a);
    ASSERT_TRUE(check(1)) << a;
    for (uint32_t b = 0; b < 256; ++b) {
      buffer[1] = uint8_t(b);
      ASSERT_TRUE(check(2)) << a << " " << b;
    }
  }
  // Every third byte behind every lead byte of a three-byte form.
  for (uint32_t a = 0xE0; a <= 0xEF; ++a) {
    buffer[0] = uint8_t(a);
    for (uint32_t b = 0; b < 256; ++b) {
      buffer[1] = uint8_t(b);
      for (uint32_t c = 0; c < 256; ++c) {
        buffer[2] = uint8_t(c);
        ASSERT_TRUE(check(3)) << a << " " << b << " " << c;
      }
    }
  }
}

TEST(Utf8, AcceptsEveryScalarValueAndRejectsSurrogates) {
  std::array<uint8_t, 4> encoded{};
  for (uint32_t value = 0; value <= 0x10FFFF; ++value) {
    size_t length;
    if (value < 0x80) {
      encoded = {uint8_t(value)};
      length = 1;
    } else if (value < 0x800) {
      // U+00E9 gives C3 A9: 0xE9 >> 6 is 3, and the low six bits are 0x29.
      encoded = {uint8_t(0xC0 | (value >> 6)), uint8_t(0x80 | (value & 0x3F))};
      length = 2;
    } else if (value < 0x10000) {
      // Surrogates are encoded here like any other value, U+D800 as ED A0 80, so that the
      // validator gets to refuse them.
      encoded = {uint8_t(0xE0 | (value >> 12)), uint8_t(0x80 | ((value >> 6) & 0x3F)),
                 uint8_t(0x80 | (value & 0x3F))};
      length = 3;
    } else {
      encoded = {uint8_t(0xF0 | (value >> 18)), uint8_t(0x80 | ((value >> 12) & 0x3F)),
                 uint8_t(0x80 | ((value >> 6) & 0x3F)), uint8_t(0x80 | (value & 0x3F))};
      length = 4;
    }
    const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
    ASSERT_EQ(is_valid_utf8(std::span<const uint8_t>(encoded.data(), length)), !surrogate) << std::hex << value;
  }
}

TEST(Utf8, RejectsOverlongsValuesAboveTheRangeAndBrokenSequences) {
  const std::vector<Bytes> invalid = {
      {0xC0, 0x80},              // overlong NUL
      {0xC1, 0xBF},              // overlong two-byte form
      {0xE0, 0x9F, 0xBF},        // overlong three-byte form
      {0xF0, 0x8F, 0xBF, 0xBF},  // overlong four-byte form
      {0xF4, 0x90, 0x80, 0x80},  // U+110000
      {0xF5, 0x80, 0x80, 0x80},
      {0xFF},
      {0x80},                    // stray continuation
      {0xE2, 0x82},              // cut short
      {0xF0, 0x9F, 0x98},        // cut short
      {0xC3, 0x41},              // continuation missing
  };
  for (const auto& bytes : invalid) EXPECT_FALSE(is_valid_utf8(bytes)) << ::testing::PrintToString(bytes);
  // U+10FFFF, the last scalar value, directly below the refused F4 90 80 80.
  EXPECT_TRUE(is_valid_utf8(Bytes{0xF4, 0x8F, 0xBF, 0xBF}));
  EXPECT_TRUE(is_valid_utf8({}));
}

TEST(Utf8, FindsAFaultAfterALongAsciiRun) {
  const std::string ascii = "system_pages_unreachable";
  // Runs up to and including the size, so the bad byte also lands behind the last character.
  for (size_t at = 0; at <= ascii.size(); ++at) {
    Bytes bytes(ascii.begin(), ascii.end());
    EXPECT_TRUE(is_valid_utf8(bytes));
    bytes.insert(bytes.begin() + at, 0xFF);
    EXPECT_FALSE(is_valid_utf8(bytes)) << at;
  }
}

// The place and length of the first fault, as a lossy decoder and an error text need them.
TEST(Utf8, ReportsWhereTheFirstFaultLiesAndHowLongItIs) {
  struct Case {
    Bytes bytes;
    std::optional<Utf8Error> error;
  };
  // A length of 0 means the input ended inside a sequence that more bytes could still complete, as
  // with E2 82. Otherwise the length covers the bytes that fitted before the break: E2 82 41 gives
  // 2, and the 41 is left out. F0 80 gives 1 although it is short too, because 80 can never follow
  // F0.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{0x61, 0xC3, 0xA9}, std::nullopt},
      {{0x61, 0x62, 0xFF}, Utf8Error{2, 1}},
      {{0x80, 0x61}, Utf8Error{0, 1}},
      {{0xC3, 0x41}, Utf8Error{0, 1}},
      {{0x61, 0xC3}, Utf8Error{1, 0}},
      {{0xE2, 0x82}, Utf8Error{0, 0}},
      {{0xE2, 0x82, 0x41}, Utf8Error{0, 2}},
      {{0xED, 0xA0, 0x80}, Utf8Error{0, 1}},  // a surrogate breaks at its second byte
      {{0xF0, 0x80}, Utf8Error{0, 1}},
      {{0xF0, 0x9F, 0x98}, Utf8Error{0, 0}},
      {{0xF0, 0x9F, 0x98, 0x41}, Utf8Error{0, 3}},
      {{0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0xC0}, Utf8Error{9, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_utf8_error(c.bytes), c.error) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), !c.error.has_value());
  }
}

}  // namespace
}  // namespace vorn
