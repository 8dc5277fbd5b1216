#pragma once

// Strict UTF-8 validation: shortest forms only, no surrogates, nothing above U+10FFFF.
// Table names and stored type names are checked with it before they are used as text.

#include <cstdint>
#include <span>

namespace vorn {

bool is_valid_utf8(std::span<const uint8_t> bytes);

}  // namespace vorn
