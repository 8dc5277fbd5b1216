/*
 * Computes how a file divides into regions and where regions and pages lie in it. A layout is
 * derived either from the data bytes wanted, rounding up to whole pages, or from an existing file
 * length, rounding down to the pages that fit. Region addresses and the total length then follow
 * from the full region's length and the optional trailing region. Impossible layouts end in an
 * internal failure, but a page number that cannot be placed gives an empty result.
 */
#include "engine/tree_store/page_store/layout.h"

#include <limits>

#include "engine/base/internal_failure.h"

namespace vorn {

namespace {
// Fails rather than truncating, since a shortened count would describe a different file.
uint32_t to_u32(uint64_t value) {
  if (value > std::numeric_limits<uint32_t>::max()) internal_failure(UNWRAP_TEXT);
  return static_cast<uint32_t>(value);
}

// Adding the remainder test to the quotient avoids the wrap that a + b - 1 could cause. 4097 over
// 4096 gives 2.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }
}  // namespace

RegionLayout RegionLayout::create(uint32_t num_pages, uint32_t header_pages, uint32_t page_size) {
  VORN_CHECK(num_pages > 0, "assertion failed: num_pages > 0");
  return RegionLayout(num_pages, header_pages, page_size);
}

uint64_t RegionLayout::len() const {
  // Widened before the addition, because the sum of two u32 page counts may not fit in 32 bits.
  return (uint64_t{header_pages_} + num_pages_) * page_size_;
}

std::string RegionLayout::debug_string() const {
  return "RegionLayout { num_pages: " + std::to_string(num_pages_) +
         ", header_pages: " + std::to_string(header_pages_) +
         ", page_size: " + std::to_string(page_size_) + " }";
}

FileLayout FileLayout::from_usable_bytes(uint64_t desired_usable_bytes, uint32_t page_capacity,
                                         uint32_t region_header_pages, uint32_t page_size) {
  const RegionLayout full = RegionLayout::create(page_capacity, region_header_pages, page_size);
  const uint64_t capacity_bytes = uint64_t{page_capacity} * page_size;
  if (desired_usable_bytes <= capacity_bytes) {
    // A request for zero bytes gives zero pages and fails the check in RegionLayout::create.
    const uint32_t pages = to_u32(ceil_div(desired_usable_bytes, page_size));
    return FileLayout(full, 0, RegionLayout::create(pages, region_header_pages, page_size));
  }
  // With 4 data pages of 4096 bytes per region, capacity is 16384. A request for 40000 gives 2
  // full regions and a rest of 7232, which becomes a trailing region of 2 pages.
  const uint64_t full_regions = desired_usable_bytes / capacity_bytes;
  const uint64_t rest = desired_usable_bytes % capacity_bytes;
  std::optional<RegionLayout> trailing;
  if (rest != 0) {
    VORN_CHECK(rest <= capacity_bytes,
               "assertion failed: desired_usable_bytes <= u64::from(page_capacity) * "
               "u64::from(page_size)");
    trailing = RegionLayout::create(to_u32(ceil_div(rest, page_size)), region_header_pages, page_size);
  }
  return FileLayout(full, to_u32(full_regions), trailing);
}

FileLayout FileLayout::from_file_length(uint64_t file_length, uint32_t region_header_pages,
                                        uint32_t region_max_data_pages, uint32_t page_size) {
  const RegionLayout full = RegionLayout::create(region_max_data_pages, region_header_pages, page_size);
  const uint64_t region_len = full.len();
  VORN_CHECK(file_length >= page_size, "assertion failed: file_length >= page_size");
  // The header page precedes region 0 and belongs to no region.
  const uint64_t body = file_length - page_size;
  const uint64_t full_regions = body / region_len;
  const uint64_t rest = body % region_len;
  std::optional<RegionLayout> trailing;
  // The threshold guarantees at least one data page, which RegionLayout::create requires. With
  // 4096-byte pages, 1 header page and 4 data pages, a region is 20480 bytes. A file of 40000 has
  // a body of 35904: one full region and a rest of 15424. Less the header, 11328 bytes hold 2 data
  // pages, and the last 3136 bytes are left out.
  if (rest >= uint64_t{page_size} * (uint64_t{region_header_pages} + 1)) {
    const uint64_t data_bytes = rest - uint64_t{region_header_pages} * page_size;
    const uint32_t data_pages = to_u32(data_bytes) / page_size;
    // Holds because the rest is shorter than a full region, so its data part is below the maximum.
    VORN_CHECK(data_pages < region_max_data_pages,
               "assertion failed: data_pages < region_max_data_pages_u32");
    trailing = RegionLayout::create(data_pages, region_header_pages, page_size);
  }
  return FileLayout(full, to_u32(full_regions), trailing);
}

uint32_t FileLayout::num_regions() const {
  return num_full_regions_ + (trailing_region_.has_value() ? 1 : 0);
}

RegionLayout FileLayout::region_layout(uint32_t region) const {
  VORN_CHECK(region < num_regions(), "assertion failed: region < self.num_regions()");
  // Regions count from 0, so the trailing one has the index num_full_regions_.
  if (trailing_region_.has_value() && region == num_full_regions_) return *trailing_region_;
  return full_region_layout_;
}

uint64_t FileLayout::region_base_address(uint32_t region) const {
  // Valid for the trailing region too, since all regions before it are full.
  return uint64_t{page_size()} + uint64_t{region} * full_region_layout_.len();
}

uint64_t FileLayout::len() const {
  const uint32_t regions = num_regions();
  // Without this, a layout with no regions would wrap the index of the last one.
  VORN_CHECK(regions > 0, "assertion failed: region < self.num_regions()");
  const uint32_t last = regions - 1;
  return region_base_address(last) + region_layout(last).len();
}

std::string FileLayout::debug_string() const {
  return "FileLayout { full_region_layout: " + full_region_layout_.debug_string() +
         ", num_full_regions: " + std::to_string(num_full_regions_) + ", trailing_region: " +
         (trailing_region_.has_value() ? "Some(" + trailing_region_->debug_string() + ")" : "None") +
         " }";
}

std::optional<ByteRange> page_byte_range(PageNumber page, uint32_t page_size, uint64_t region_size,
                                         uint64_t region_header_size) {
  // Must come before the shift, which is undefined for a count of 64 or more.
  if (!page.has_valid_order()) return std::nullopt;
  const uint64_t length = uint64_t{page_size} << page.page_order;
  uint64_t region_offset;
  uint64_t index_offset;
  uint64_t offset;
  // The index counts pages of this page's own order, so it is scaled by length, not page_size.
  // With 4096-byte pages, regions of 20480 and a 4096-byte region header, region 1, index 1, order
  // 1 lies at 4096 + 20480 + 4096 + 8192 = 36864, with length 8192. The last test makes sure that
  // the end of the range also fits in 64 bits.
  if (__builtin_mul_overflow(uint64_t{page.region}, region_size, &region_offset) ||
      __builtin_mul_overflow(uint64_t{page.page_index}, length, &index_offset) ||
      __builtin_add_overflow(uint64_t{page_size}, region_offset, &offset) ||
      __builtin_add_overflow(offset, region_header_size, &offset) ||
      __builtin_add_overflow(offset, index_offset, &offset) || offset > UINT64_MAX - length) {
    return std::nullopt;
  }
  return ByteRange{offset, length};
}

}  // namespace vorn
