/*
 * Converts allocator state keys to and from a tag byte followed by a little-endian region number,
 * and orders stored keys by decoding both sides first. An empty key or an unknown tag is an
 * internal failure, in a comparison too.
 */
#include "engine/tree_store/btree_base/allocator_state_key.h"

#include "engine/base/internal_failure.h"
#include "engine/base/little_endian.h"

namespace vorn {

namespace {
constexpr uint8_t TAG_REGION_ALLOCATOR = 3;
constexpr uint8_t TAG_REGION_MAP = 4;
constexpr uint8_t TAG_STATE_TRANSACTION_ID = 5;
}  // namespace

std::array<uint8_t, AllocatorStateKey::SERIALIZED_SIZE> AllocatorStateKey::to_bytes() const {
  std::array<uint8_t, SERIALIZED_SIZE> out{};
  switch (kind_) {
    case Kind::Obsolete: out[0] = 0; break;
    case Kind::RegionAllocator: out[0] = TAG_REGION_ALLOCATOR; break;
    case Kind::RegionMap: out[0] = TAG_REGION_MAP; break;
    case Kind::StateTransactionId: out[0] = TAG_STATE_TRANSACTION_ID; break;
  }
  store_le<uint32_t>(out.data() + 1, region_);
  return out;
}

AllocatorStateKey AllocatorStateKey::from_bytes(std::span<const uint8_t> bytes) {
  VORN_CHECK(!bytes.empty(), "index out of bounds: the len is 0 but the index is 0");
  switch (bytes[0]) {
    // Three tags collapse into one kind, so such keys compare equal whatever bytes follow, and
    // to_bytes() writes each back with tag 0.
    case 0:
    case 1:
    case 2: return obsolete();
    case TAG_REGION_ALLOCATOR:
      // Only this tag reads past the first byte, so only here must the length be exact.
      VORN_CHECK(bytes.size() == SERIALIZED_SIZE, UNWRAP_TEXT);
      return region_allocator(load_le<uint32_t>(bytes.data() + 1));
    case TAG_REGION_MAP: return region_map();
    case TAG_STATE_TRANSACTION_ID: return state_transaction_id();
    default: internal_failure(UNREACHABLE_TEXT);
  }
}

std::strong_ordering AllocatorStateKey::compare(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const AllocatorStateKey left = from_bytes(a);
  const AllocatorStateKey right = from_bytes(b);
  if (left.kind_ != right.kind_) return left.kind_ <=> right.kind_;
  // Numeric, since raw little-endian bytes would put region 256 (00 01 00 00) before region 1 (01
  // 00 00 00).
  if (left.kind_ == Kind::RegionAllocator) return left.region_ <=> right.region_;
  return std::strong_ordering::equal;
}

}  // namespace vorn
