#pragma once

// How the file is cut into pages: one header page, then regions back to back. Each
// region holds `header_pages` pages of region header, then its data pages. Every region
// but possibly the last is full; the last may be a shorter trailing region.
//
// Plain value arithmetic in u64; nothing here does I/O or locks.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/tree_store/page_store/page_number.h"

namespace vorn {

class RegionLayout {
 public:
  // Fails with "assertion failed: num_pages > 0" for an empty region.
  static RegionLayout create(uint32_t num_pages, uint32_t header_pages, uint32_t page_size);

  uint32_t num_pages() const { return num_pages_; }
  uint32_t header_pages() const { return header_pages_; }
  uint32_t page_size() const { return page_size_; }
  // (header_pages + num_pages) * page_size.
  uint64_t len() const;

  std::string debug_string() const;
  friend bool operator==(const RegionLayout&, const RegionLayout&) = default;

 private:
  RegionLayout(uint32_t num_pages, uint32_t header_pages, uint32_t page_size)
      : num_pages_(num_pages), header_pages_(header_pages), page_size_(page_size) {}
  uint32_t num_pages_;
  uint32_t header_pages_;
  uint32_t page_size_;
};

class FileLayout {
 public:
  FileLayout(RegionLayout full_region_layout, uint32_t num_full_regions,
             std::optional<RegionLayout> trailing_region)
      : full_region_layout_(full_region_layout),
        num_full_regions_(num_full_regions),
        trailing_region_(trailing_region) {}

  // The layout that holds `desired_usable_bytes` of data pages, used to create and to
  // grow a file. Up to and including one region's capacity, that is a single trailing
  // region, never a full one.
  static FileLayout from_usable_bytes(uint64_t desired_usable_bytes, uint32_t page_capacity,
                                      uint32_t region_header_pages, uint32_t page_size);

  // The layout an existing file of `file_length` bytes holds, used at open when the
  // layout must be rebuilt. A partial page at the end, or a tail too short for a region
  // header plus one data page, is not part of it. The file must be at least one page
  // long. Note the parameter order differs from from_usable_bytes.
  static FileLayout from_file_length(uint64_t file_length, uint32_t region_header_pages,
                                     uint32_t region_max_data_pages, uint32_t page_size);

  const RegionLayout& full_region_layout() const { return full_region_layout_; }
  uint32_t num_full_regions() const { return num_full_regions_; }
  const std::optional<RegionLayout>& trailing_region() const { return trailing_region_; }

  uint32_t num_regions() const;
  // Fails with "assertion failed: region < self.num_regions()" past the last region.
  RegionLayout region_layout(uint32_t region) const;
  uint64_t region_base_address(uint32_t region) const;
  // Byte length of the whole file.
  uint64_t len() const;
  uint32_t page_size() const { return full_region_layout_.page_size(); }

  std::string debug_string() const;
  friend bool operator==(const FileLayout&, const FileLayout&) = default;

 private:
  RegionLayout full_region_layout_;
  uint32_t num_full_regions_;
  std::optional<RegionLayout> trailing_region_;
};

struct ByteRange {
  uint64_t offset;
  uint64_t length;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Where a page lives in the file: offset = page_size + region * region_size +
// region_header_size + page_index * (page_size << order), length = page_size << order.
// Empty when the order exceeds MAX_PAGE_ORDER or the arithmetic would overflow, which
// only a damaged page number can cause.
std::optional<ByteRange> page_byte_range(PageNumber page, uint32_t page_size, uint64_t region_size,
                                         uint64_t region_header_size);

}  // namespace vorn
