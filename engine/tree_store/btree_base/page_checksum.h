#pragma once

// The checksum of one tree page: XXH3-128 (seed 0) over the bytes from 0 to the end of
// its data. Bytes after the end are not covered, so what the editors leave there does not
// change a checksum. A page whose count or last offset cannot be right is reported as
// corrupt, naming the page.

#include <cstdint>
#include <span>

#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/btree_base/tree_shape.h"
#include "engine/tree_store/page_store/checksum.h"
#include "engine/tree_store/page_store/page_number.h"

namespace vorn {

// A page shorter than 4 bytes is an internal failure; only the shape's widths are used.
Result<Checksum, EngineError> checksum_leaf_page(std::span<const uint8_t> page,
                                                 PageNumber page_number, const TreeShape& shape);
Result<Checksum, EngineError> checksum_branch_page(std::span<const uint8_t> page,
                                                   PageNumber page_number, const TreeShape& shape);

// Ok when `page` is a leaf or a branch whose checksum is `expected`. Otherwise Corrupt:
// the text of the functions above for a page they call corrupted, else "Page {}
// corrupted: checksum mismatch" (a wrong checksum, another type byte, a page too short
// for its header). Whatever the bytes, never an internal failure.
Result<void, EngineError> check_page_checksum(std::span<const uint8_t> page, PageNumber page_number,
                                              const Checksum& expected, const TreeShape& shape);

}  // namespace vorn
