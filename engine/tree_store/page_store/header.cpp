/*
 * Converts the database header between its bytes and FileHeader, and picks which of its two commit
 * slots an open starts from. Reading refuses a version or layout it cannot handle, but a wrong
 * magic number or slot checksum is only noted in RepairInfo, which choose_primary then weighs,
 * swapping the slots if needed. Writing lays down the flags, the layout words and both slots, each
 * with a freshly computed checksum. A change of layout passes the same layout_fault test as a
 * header read from disk, so both directions accept the same layouts.
 */
#include "engine/tree_store/page_store/header.h"

#include <algorithm>
#include <string>

#include "engine/base/little_endian.h"
#include "engine/tree_store/page_store/xxh3.h"

namespace vorn {

namespace {

// A slot takes 128 bytes: slot 0 covers bytes 64 to 191 and slot 1 bytes 192 to 319, which ends
// the 320-byte header.
constexpr size_t SLOT_OFFSETS[2] = {64, 192};
constexpr size_t FLAGS_OFFSET = 9;
constexpr size_t LAYOUT_OFFSET = 12;
// From here on the offsets count from the start of a slot, not of the header. The checksum sits
// behind everything it covers, bytes 0 to 111.
constexpr size_t DATA_ROOT_OFFSET = 8;
constexpr size_t SYSTEM_ROOT_OFFSET = 40;
constexpr size_t TRANSACTION_ID_OFFSET = 104;
constexpr size_t SLOT_CHECKSUM_OFFSET = 112;

// This must stay the lowest bit: to_bytes ORs the slot index, 0 or 1, straight into the flags
// byte.
constexpr uint8_t PRIMARY_SLOT_BIT = 1;
constexpr uint8_t RECOVERY_REQUIRED_BIT = 2;
constexpr uint8_t TWO_PHASE_COMMIT_BIT = 4;

// A page number keeps the region and the page index in 20 bits each: a layout beyond
// that could not be addressed and would alias pages of region 0.
constexpr uint64_t MAX_REGIONS = uint64_t{1} << 20;
constexpr uint32_t MAX_REGION_DATA_PAGES = uint32_t{1} << 20;

// The five layout words in their order on disk. They are filled by position, so reordering the
// fields would silently mix up the values.
struct LayoutWords {
  uint32_t page_size;
  uint32_t region_header_pages;
  uint32_t region_max_data_pages;
  uint32_t num_full_regions;
  uint32_t trailing_region_data_pages;
};

// Why the words describe no file this engine can address, or nothing when they do.
// Once these hold, every length and offset the layout derives fits in 64 bits.
std::optional<std::string> layout_fault(const LayoutWords& words) {
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6144 & 6143 is
  // 4096 and is refused. Zero already fails the size test.
  if (words.page_size < DB_HEADER_SIZE || (words.page_size & (words.page_size - 1)) != 0)
    return "Invalid page size " + std::to_string(words.page_size);
  if (words.region_max_data_pages == 0 || words.region_max_data_pages > MAX_REGION_DATA_PAGES)
    return "Invalid region capacity of " + std::to_string(words.region_max_data_pages) + " pages";
  if (words.trailing_region_data_pages > words.region_max_data_pages)
    return "Trailing region of " + std::to_string(words.trailing_region_data_pages) +
           " pages exceeds the region capacity of " + std::to_string(words.region_max_data_pages);
  // A partly filled last region counts as one more, so 3 full regions and a trailing one make 4.
  // The sum is taken in 64 bits because a damaged count near the 32-bit limit would wrap to a
  // small one.
  const uint64_t regions = uint64_t{words.num_full_regions} + (words.trailing_region_data_pages != 0 ? 1 : 0);
  if (regions == 0) return std::string("File layout has no regions");
  if (regions > MAX_REGIONS) return "File layout has " + std::to_string(regions) + " regions";
  const uint64_t page_size = words.page_size;
  // The number of header pages has no limit of its own, yet one region still fits: fewer than 2^33
  // pages of at most 2^31 bytes. Only the total over all regions can overflow, hence the checked
  // arithmetic below. With pages of 4096 bytes, 1 header page, 1000 data pages, 2 full regions and
  // 10 trailing pages, it is (2 * 1001 + 11 + 1) * 4096 = 8249344 bytes.
  const uint64_t region_len = (uint64_t{words.region_header_pages} + words.region_max_data_pages) * page_size;
  const uint64_t trailing_len =
      words.trailing_region_data_pages == 0
          ? 0
          : (uint64_t{words.region_header_pages} + words.trailing_region_data_pages) * page_size;
  uint64_t length;
  if (__builtin_mul_overflow(uint64_t{words.num_full_regions}, region_len, &length) ||
      __builtin_add_overflow(length, trailing_len, &length) ||
      __builtin_add_overflow(length, page_size, &length)) {
    return std::string("File layout length overflows 64 bits");
  }
  return std::nullopt;
}

}  // namespace

std::array<uint8_t, CommitSlot::SERIALIZED_SIZE> CommitSlot::to_bytes() const {
  VORN_CHECK_EQ(version, FILE_FORMAT_VERSION);
  std::array<uint8_t, SERIALIZED_SIZE> out{};
  const std::span<uint8_t> bytes(out);
  out[0] = version;
  out[1] = data_root.has_value() ? 1 : 0;
  out[2] = system_root.has_value() ? 1 : 0;
  if (data_root) data_root->write_to(bytes.subspan(DATA_ROOT_OFFSET, TreeRoot::SERIALIZED_SIZE));
  if (system_root) system_root->write_to(bytes.subspan(SYSTEM_ROOT_OFFSET, TreeRoot::SERIALIZED_SIZE));
  store_le<uint64_t>(bytes, TRANSACTION_ID_OFFSET, transaction_id.raw);
  // Has to come last, since it covers all the bytes set above, including the zeros left for an
  // absent root.
  xxh3_checksum(bytes.first(SLOT_CHECKSUM_OFFSET)).to_le_bytes(bytes.subspan(SLOT_CHECKSUM_OFFSET));
  return out;
}

// Only the version can fail the parse, and it is tested before the checksum. A checksum mismatch
// just sets `corrupted`, so that the other slot can still be used; the fields are filled in
// regardless and mean nothing until that flag has been looked at.
Result<CommitSlot::Parsed, OpenError> CommitSlot::from_bytes(std::span<const uint8_t> bytes) {
  VORN_CHECK(bytes.size() >= SERIALIZED_SIZE, "range end index 128 out of range for slice");
  const uint8_t version = bytes[0];
  if (version == 1 || version == 2) return Err{OpenError::needs_upgrade(version)};
  if (version != FILE_FORMAT_VERSION) {
    return Err{EngineError::corrupt("Expected file format version <= " + std::to_string(FILE_FORMAT_VERSION) +
                                    ", found " + std::to_string(version))};
  }
  Parsed parsed;
  parsed.corrupted = xxh3_checksum(bytes.first(SLOT_CHECKSUM_OFFSET)) !=
                     Checksum::from_le_bytes(bytes.subspan(SLOT_CHECKSUM_OFFSET, 16));
  parsed.slot.version = version;
  if (bytes[1] != 0) parsed.slot.data_root = TreeRoot::from_bytes(bytes.subspan(DATA_ROOT_OFFSET));
  if (bytes[2] != 0) parsed.slot.system_root = TreeRoot::from_bytes(bytes.subspan(SYSTEM_ROOT_OFFSET));
  parsed.slot.transaction_id = TransactionId(load_le<uint64_t>(bytes, TRANSACTION_ID_OFFSET));
  return parsed;
}

FileHeader FileHeader::create(const FileLayout& layout) {
  FileHeader header;
  const RegionLayout& full = layout.full_region_layout();
  // These three come before store_layout(), which checks the layout against them.
  header.page_size_ = full.page_size();
  header.region_header_pages_ = full.header_pages();
  header.region_max_data_pages_ = full.num_pages();
  header.two_phase_commit = true;
  header.store_layout(layout);
  return header;
}

Result<std::pair<FileHeader, RepairInfo>, OpenError> FileHeader::from_bytes(std::span<const uint8_t> bytes) {
  VORN_CHECK(bytes.size() >= DB_HEADER_SIZE, "range end index 320 out of range for slice");
  // Slot 0 first: its error wins even when slot 1 is damaged too.
  CommitSlot::Parsed parsed[2];
  parsed[0] = VORN_TRY(CommitSlot::from_bytes(bytes.subspan(SLOT_OFFSETS[0], CommitSlot::SERIALIZED_SIZE)));
  parsed[1] = VORN_TRY(CommitSlot::from_bytes(bytes.subspan(SLOT_OFFSETS[1], CommitSlot::SERIALIZED_SIZE)));

  const LayoutWords words{
      load_le<uint32_t>(bytes, LAYOUT_OFFSET),
      load_le<uint32_t>(bytes, LAYOUT_OFFSET + 4),
      load_le<uint32_t>(bytes, LAYOUT_OFFSET + 8),
      load_le<uint32_t>(bytes, LAYOUT_OFFSET + 12),
      load_le<uint32_t>(bytes, LAYOUT_OFFSET + 16),
  };
  if (auto fault = layout_fault(words)) return Err{EngineError::corrupt(std::move(*fault))};

  FileHeader header;
  const uint8_t flags = bytes[FLAGS_OFFSET];
  header.primary_slot_ = (flags & PRIMARY_SLOT_BIT) != 0 ? 1 : 0;
  header.recovery_required = (flags & RECOVERY_REQUIRED_BIT) != 0;
  header.two_phase_commit = (flags & TWO_PHASE_COMMIT_BIT) != 0;
  header.page_size_ = words.page_size;
  header.region_header_pages_ = words.region_header_pages;
  header.region_max_data_pages_ = words.region_max_data_pages;
  header.num_full_regions_ = words.num_full_regions;
  header.trailing_region_data_pages_ = words.trailing_region_data_pages;
  header.slots_ = {parsed[0].slot, parsed[1].slot};

  RepairInfo repair_info;
  // Reported rather than refused. A header written by to_bytes() without the magic number has
  // zeros in its place.
  repair_info.invalid_magic_number = !std::equal(FILE_MAGIC.begin(), FILE_MAGIC.end(), bytes.begin());
  // The results are held by slot position and turned into roles here: with slot 1 primary, the
  // secondary is 1 ^ 1 = 0.
  repair_info.primary_corrupted = parsed[header.primary_slot_].corrupted;
  repair_info.secondary_corrupted = parsed[header.primary_slot_ ^ 1].corrupted;
  return std::pair{std::move(header), repair_info};
}

std::array<uint8_t, DB_HEADER_SIZE> FileHeader::to_bytes(bool with_magic) const {
  std::array<uint8_t, DB_HEADER_SIZE> out{};
  const std::span<uint8_t> bytes(out);
  if (with_magic) std::copy(FILE_MAGIC.begin(), FILE_MAGIC.end(), out.begin());
  // Slot 1 as primary with two-phase commit and no recovery gives 1 | 4 = 5. Other bits of a flags
  // byte that was read are not kept, so they are written back as zero.
  out[FLAGS_OFFSET] = static_cast<uint8_t>(primary_slot_ | (recovery_required ? RECOVERY_REQUIRED_BIT : 0) |
                                           (two_phase_commit ? TWO_PHASE_COMMIT_BIT : 0));
  store_le<uint32_t>(bytes, LAYOUT_OFFSET, page_size_);
  store_le<uint32_t>(bytes, LAYOUT_OFFSET + 4, region_header_pages_);
  store_le<uint32_t>(bytes, LAYOUT_OFFSET + 8, region_max_data_pages_);
  store_le<uint32_t>(bytes, LAYOUT_OFFSET + 12, num_full_regions_);
  store_le<uint32_t>(bytes, LAYOUT_OFFSET + 16, trailing_region_data_pages_);
  for (size_t i = 0; i < 2; ++i) {
    const auto slot = slots_[i].to_bytes();
    std::copy(slot.begin(), slot.end(), out.begin() + SLOT_OFFSETS[i]);
  }
  return out;
}

FileLayout FileHeader::layout() const {
  const RegionLayout full = RegionLayout::create(region_max_data_pages_, region_header_pages_, page_size_);
  std::optional<RegionLayout> trailing;
  // No trailing pages means the file ends with a full region, which is expressed as no trailing
  // region rather than an empty one.
  if (trailing_region_data_pages_ != 0)
    trailing = RegionLayout::create(trailing_region_data_pages_, region_header_pages_, page_size_);
  return FileLayout(full, num_full_regions_, trailing);
}

// Only the number of full regions and the size of the trailing one may change; page size, header
// pages and region capacity must match what the header already holds. Both fields are assigned
// after every check.
void FileHeader::store_layout(const FileLayout& layout) {
  const RegionLayout& full = layout.full_region_layout();
  VORN_CHECK_EQ(full.num_pages(), region_max_data_pages_);
  VORN_CHECK_EQ(full.header_pages(), region_header_pages_);
  VORN_CHECK_EQ(full.page_size(), page_size_);
  uint32_t trailing_pages = 0;
  if (const auto& trailing = layout.trailing_region()) {
    VORN_CHECK_EQ(trailing->header_pages(), region_header_pages_);
    VORN_CHECK_EQ(trailing->page_size(), page_size_);
    trailing_pages = trailing->num_pages();
  }
  // The header must stay one that from_bytes accepts, or the next open refuses the file.
  const LayoutWords words{page_size_, region_header_pages_, region_max_data_pages_, layout.num_full_regions(),
                          trailing_pages};
  if (auto fault = layout_fault(words)) internal_failure("assertion failed: layout fits the header: " + *fault);
  num_full_regions_ = words.num_full_regions;
  trailing_region_data_pages_ = trailing_pages;
}

// Returns true when the primary stays and false when the slots were swapped. `repair_info` is not
// updated by a swap: its primary and secondary still mean the roles from before the call.
Result<bool, EngineError> FileHeader::choose_primary(const RepairInfo& repair_info) {
  if (two_phase_commit) {
    // The new slot was durable before the flip, so the primary is the commit to trust.
    if (repair_info.primary_corrupted)
      return Err{EngineError::corrupt("Primary is corrupted despite 2-phase commit")};
    return true;
  }
  // Without two-phase commit a damaged primary gives way to a sound secondary whatever its
  // transaction id, even an older one.
  if (repair_info.primary_corrupted) {
    if (repair_info.secondary_corrupted) return Err{EngineError::corrupt("Both commit slots are corrupted")};
    swap_primary_slot();
    return false;
  }
  // A sound secondary with a newer id is a commit whose slot reached the disk but whose
  // flip did not; the repair that follows verifies its trees before trusting them.
  if (!repair_info.secondary_corrupted && secondary().transaction_id > primary().transaction_id) {
    // With primary id 41 and a sound secondary of id 42 the slots swap; equal ids keep the
    // primary.
    swap_primary_slot();
    return false;
  }
  return true;
}

}  // namespace vorn
