#pragma once

// A thin wrapper over libxxhash: XXH3 with 128-bit output and seed 0.

#include <cstdint>
#include <span>

#include "engine/tree_store/page_store/checksum.h"

namespace vorn {

Checksum xxh3_checksum(std::span<const uint8_t> bytes);

}  // namespace vorn
