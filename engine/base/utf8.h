#pragma once

// Strict UTF-8 validation: shortest forms only, no surrogates, nothing above U+10FFFF.
// Table names and stored type names are checked with it before they are used as text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vorn {

// Where the first invalid sequence of a byte string lies. `error_length` is how many
// bytes, counted from `valid_up_to`, can never start valid text (1 to 3); 0 means the
// bytes end inside a sequence that could still have been completed.
struct Utf8Error {
  size_t valid_up_to;
  uint8_t error_length;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// The first invalid sequence of `bytes`; empty when the whole is valid.
std::optional<Utf8Error> first_utf8_error(std::span<const uint8_t> bytes);

inline bool is_valid_utf8(std::span<const uint8_t> bytes) { return !first_utf8_error(bytes).has_value(); }

}  // namespace vorn
