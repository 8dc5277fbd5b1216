/*
 * Stateless helpers that word or repair faults reported by the engine's UTF-8 validator, whose
 * error length of 0 means the input ended inside a sequence, and that escape text byte by byte for
 * messages.
 */
#include "module/utf8_text.h"

#include <cstdio>

namespace tarvex {

std::string utf8_error_text(const vorn::Utf8Error& error) {
  if (error.error_length == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(error.valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(error.error_length) + " bytes from index " +
         std::to_string(error.valid_up_to);
}

std::string lossy_utf8(std::span<const uint8_t> bytes) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  while (true) {
    const auto error = vorn::first_utf8_error(bytes);
    const size_t valid = error ? error->valid_up_to : bytes.size();
    out.append(reinterpret_cast<const char*>(bytes.data()), valid);
    if (!error) return out;
    out.append(REPLACEMENT);
    // A cut-off tail gets one replacement and ends the loop; going on would skip 0 bytes past the
    // fault and find it again forever.
    if (error->error_length == 0) return out;
    // Offsets are relative to the remaining span: for 61 FF 62, valid is 1 and the length 1, so
    // the next pass starts at 62.
    bytes = bytes.subspan(valid + error->error_length);
  }
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<uint8_t>(text[i]);
    switch (byte) {
      case 0: out += "\\0"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    // C0 controls and DEL are single bytes; the C1 controls U+0080..U+009F are C2 80..C2 9F.
    uint32_t control = 0x110000;
    if (byte < 0x20 || byte == 0x7F) {
      control = byte;
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<uint8_t>(text[i + 1]) <= 0x9F &&
               static_cast<uint8_t>(text[i + 1]) >= 0x80) {
      control = static_cast<uint8_t>(text[++i]);
    }
    // 0x110000 is one past the last Unicode code point, so no real control can equal it.
    if (control == 0x110000) {
      out.push_back(text[i]);
      continue;
    }
    char escaped[16];
    std::snprintf(escaped, sizeof(escaped), "\\u{%x}", control);
    out += escaped;
  }
  out.push_back('"');
  return out;
}

}  // namespace tarvex
