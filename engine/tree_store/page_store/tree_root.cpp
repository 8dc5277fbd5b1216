/*
 * Converts a tree reference to and from its fixed little-endian layout: the packed page number at
 * bytes 0 to 7, the checksum at 8 to 23, the entry count at 24 to 31. Reader and writer must keep
 * the same offsets.
 */
#include "engine/tree_store/page_store/tree_root.h"

#include "engine/base/little_endian.h"

namespace vorn {

TreeRoot TreeRoot::from_bytes(std::span<const uint8_t> bytes) {
  VORN_CHECK(bytes.size() >= SERIALIZED_SIZE, "range end index 32 out of range for slice");
  TreeRoot root;
  root.root = PageNumber::from_packed(load_le<uint64_t>(bytes.data()));
  root.checksum = Checksum::from_le_bytes(bytes.subspan(8, 16));
  root.length = load_le<uint64_t>(bytes.data() + 24);
  return root;
}

void TreeRoot::write_to(std::span<uint8_t> out) const {
  // Checked before the first store, so a span that is too short is left untouched.
  VORN_CHECK(out.size() >= SERIALIZED_SIZE, "range end index 32 out of range for slice");
  store_le<uint64_t>(out.data(), root.to_packed());
  checksum.to_le_bytes(out.subspan(8, 16));
  store_le<uint64_t>(out.data() + 24, length);
}

std::array<uint8_t, TreeRoot::SERIALIZED_SIZE> TreeRoot::to_bytes() const {
  std::array<uint8_t, SERIALIZED_SIZE> out{};
  write_to(out);
  return out;
}

}  // namespace vorn
