#pragma once

// The first 320 bytes of the database file: the magic, three flags, the words the file
// layout is rebuilt from, and two checksummed commit slots. One slot is the primary (the
// latest durable commit); a synced commit fills the other and flips the primary bit.
//
// Stored form, all integers little-endian:
//   0   9  magic, or 9 zero bytes when written without it
//   9   1  flags: bit 0 primary slot, bit 1 recovery required, bit 2 two-phase commit
//   12  20 page size, region header pages, region max data pages, full regions,
//          trailing region data pages (u32 each)
//   64  128 slot 0
//   192 128 slot 1
// Every other byte is written as zero and ignored when read.
//
// Plain values: the page manager keeps its header under its state mutex.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/page_store/layout.h"
#include "engine/tree_store/page_store/transaction_id.h"
#include "engine/tree_store/page_store/tree_root.h"

namespace vorn {

inline constexpr size_t DB_HEADER_SIZE = 320;
inline constexpr std::array<uint8_t, 9> FILE_MAGIC = {'v', 'o', 'r', 'n', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A};
// The version byte of every slot written. 1 and 2 are older formats that need a manual
// upgrade; anything else is damage.
inline constexpr uint8_t FILE_FORMAT_VERSION = 3;

// One commit: the roots of the data and system catalogs and the commit's id.
//
// Stored form, 128 bytes: version, data root present, system root present (any non-zero
// byte reads as present), 5 zero bytes, the data root at 8 and the system root at 40
// (32 zero bytes when absent), 32 zero bytes, the transaction id at 104, and at 112 the
// XXH3-128 of bytes 0 to 111, low word first.
struct CommitSlot {
  static constexpr size_t SERIALIZED_SIZE = 128;

  // A slot as read, with whether its checksum failed: a corrupted slot is still parsed,
  // since only recovery decides what to do with it.
  struct Parsed;

  uint8_t version = FILE_FORMAT_VERSION;
  std::optional<TreeRoot> data_root;
  std::optional<TreeRoot> system_root;
  TransactionId transaction_id;

  // The version must be FILE_FORMAT_VERSION (an equality assertion).
  std::array<uint8_t, SERIALIZED_SIZE> to_bytes() const;
  // Versions 1 and 2 give OpenError::needs_upgrade, any other version but 3 a Corrupt
  // error; the version is tested before the checksum. `bytes` must hold 128 bytes.
  static Result<Parsed, OpenError> from_bytes(std::span<const uint8_t> bytes);

  friend bool operator==(const CommitSlot&, const CommitSlot&) = default;
};

struct CommitSlot::Parsed {
  CommitSlot slot;
  bool corrupted = false;
};

// What parsing a header found wrong, for the recovery path of open.
struct RepairInfo {
  bool invalid_magic_number = false;
  bool primary_corrupted = false;
  bool secondary_corrupted = false;

  friend bool operator==(const RepairInfo&, const RepairInfo&) = default;
};

// The header in memory. Its layout words are read from the file and therefore
// untrusted: from_bytes refuses words that describe no addressable file, so every
// FileHeader has words that layout() can turn into a FileLayout without overflow.
class FileHeader {
 public:
  // A fresh header for a new file: both slots empty at transaction 0, slot 0 primary,
  // two-phase commit set, recovery not required. The layout must be one a file can have
  // (internal failure otherwise).
  static FileHeader create(const FileLayout& layout);

  // `bytes` must hold at least 320 bytes. Returns the first error of the slot parsers,
  // slot 0 first; then refuses layout words that are out of range or whose file length
  // overflows 64 bits, with a Corrupt error. A wrong magic is no error here; it is
  // reported in RepairInfo.
  static Result<std::pair<FileHeader, RepairInfo>, OpenError> from_bytes(std::span<const uint8_t> bytes);
  std::array<uint8_t, DB_HEADER_SIZE> to_bytes(bool with_magic) const;

  FileLayout layout() const;
  // Records a new region count and trailing region. The regions must keep the shape of
  // the header's (equality assertions), and the layout must stay addressable.
  void store_layout(const FileLayout& layout);

  // Re-chooses the primary slot after a crash. True when the primary is kept, false when
  // it switched to the other slot; a Corrupt error leaves the header unchanged.
  Result<bool, EngineError> choose_primary(const RepairInfo& repair_info);

  uint8_t primary_slot() const { return primary_slot_; }
  void swap_primary_slot() { primary_slot_ ^= 1; }
  CommitSlot& primary() { return slots_[primary_slot_]; }
  const CommitSlot& primary() const { return slots_[primary_slot_]; }
  CommitSlot& secondary() { return slots_[primary_slot_ ^ 1]; }
  const CommitSlot& secondary() const { return slots_[primary_slot_ ^ 1]; }

  uint32_t page_size() const { return page_size_; }
  uint32_t region_header_pages() const { return region_header_pages_; }
  uint32_t region_max_data_pages() const { return region_max_data_pages_; }
  uint32_t num_full_regions() const { return num_full_regions_; }
  // 0 when there is no partial region.
  uint32_t trailing_region_data_pages() const { return trailing_region_data_pages_; }

  // Set on disk while the database is open for writing; found set at open, the database
  // was not closed cleanly.
  bool recovery_required = false;
  // The last durable commit flushed its slot before it flipped the primary bit.
  bool two_phase_commit = false;

  friend bool operator==(const FileHeader&, const FileHeader&) = default;

 private:
  FileHeader() = default;

  std::array<CommitSlot, 2> slots_{};
  uint8_t primary_slot_ = 0;
  uint32_t page_size_ = 0;
  uint32_t region_header_pages_ = 0;
  uint32_t region_max_data_pages_ = 0;
  uint32_t num_full_regions_ = 0;
  uint32_t trailing_region_data_pages_ = 0;
};

}  // namespace vorn
