#include "engine/base/utf8.h"

#include <cstring>

namespace vorn {

namespace {
bool is_continuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }
}  // namespace

// The bounds of the second byte carry the strictness: after E0 it must be A0..BF (no
// overlong three-byte forms), after ED 80..9F (no surrogates), after F0 90..BF (no
// overlong four-byte forms), after F4 80..8F (nothing above U+10FFFF). C0, C1 and F5..FF
// never start a sequence. The error length counts the bytes accepted before the one that
// broke the sequence, the lead included, so a lossy decoder resumes right at that byte.
std::optional<Utf8Error> first_utf8_error(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    // Names are almost always ASCII: step over eight such bytes at a time.
    while (n - i >= 8) {
      uint64_t word;
      std::memcpy(&word, p + i, sizeof(word));
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i == n) break;
    const uint8_t lead = p[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint8_t second_min = 0x80;
    uint8_t second_max = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) second_min = 0xA0;
      if (lead == 0xED) second_max = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) second_min = 0x90;
      if (lead == 0xF4) second_max = 0x8F;
    } else {
      return Utf8Error{i, 1};
    }
    if (i + 1 == n) return Utf8Error{i, 0};
    if (p[i + 1] < second_min || p[i + 1] > second_max) return Utf8Error{i, 1};
    for (size_t k = 2; k < length; ++k) {
      if (i + k == n) return Utf8Error{i, 0};
      if (!is_continuation(p[i + k])) return Utf8Error{i, static_cast<uint8_t>(k)};
    }
    i += length;
  }
  return std::nullopt;
}

}  // namespace vorn
