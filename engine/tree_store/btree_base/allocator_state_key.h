#pragma once

// The key of the "allocator_state" table: which piece of the saved allocator state an
// entry holds. Stored as 5 bytes, a tag byte and a little-endian u32 (the region index
// of a region allocator, zero otherwise).

#include <array>
#include <compare>
#include <cstdint>
#include <span>

namespace vorn {

class AllocatorStateKey {
 public:
  static constexpr size_t SERIALIZED_SIZE = 5;

  // In key order. Obsolete keys (tags 0 to 2) are never written, but read and sorted first.
  enum class Kind : uint8_t { Obsolete, RegionAllocator, RegionMap, StateTransactionId };

  static AllocatorStateKey obsolete() { return AllocatorStateKey(Kind::Obsolete, 0); }
  static AllocatorStateKey region_allocator(uint32_t region) { return AllocatorStateKey(Kind::RegionAllocator, region); }
  static AllocatorStateKey region_map() { return AllocatorStateKey(Kind::RegionMap, 0); }
  static AllocatorStateKey state_transaction_id() { return AllocatorStateKey(Kind::StateTransactionId, 0); }

  Kind kind() const { return kind_; }
  // The region of a RegionAllocator key; 0 for the other kinds.
  uint32_t region() const { return region_; }

  std::array<uint8_t, SERIALIZED_SIZE> to_bytes() const;
  // InternalFailure for an empty key, a tag above 5, or a tag-3 key that is not exactly
  // 5 bytes. Tags 0 to 2 read as Obsolete whatever follows them.
  static AllocatorStateKey from_bytes(std::span<const uint8_t> bytes);

  // The order of the "allocator_state" tree: by kind, region allocators by region as
  // numbers; two keys of the same other kind are equal.
  static std::strong_ordering compare(std::span<const uint8_t> a, std::span<const uint8_t> b);

  friend bool operator==(const AllocatorStateKey&, const AllocatorStateKey&) = default;

 private:
  AllocatorStateKey(Kind kind, uint32_t region) : kind_(kind), region_(region) {}
  Kind kind_;
  uint32_t region_;
};

}  // namespace vorn
