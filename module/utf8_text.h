#pragma once

// Texts made from bytes that should be UTF-8: the validator's message for the first
// fault, a lenient conversion, and the quoted debug form used in error messages.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/db.h"

namespace tarvex {

// "invalid utf-8 sequence of {} bytes from index {}", or, for bytes that end inside a
// sequence, "incomplete utf-8 byte sequence from index {}".
std::string utf8_error_text(const vorn::Utf8Error& error);

// `bytes` as valid UTF-8: every invalid sequence (as far as it can be told apart from
// what follows) becomes one U+FFFD.
std::string lossy_utf8(std::span<const uint8_t> bytes);

// `text` in double quotes, with NUL written \0, the quote \", the backslash \\, newline
// \n, carriage return \r, tab \t and every other control character \u{..} (hexadecimal).
std::string debug_quoted(std::string_view text);

}  // namespace tarvex
