/*
 * Reads, writes and compares type names in their stored form, one classification byte followed by
 * the text. The writers and is_stored_as add 1 to the classification and from_bytes subtracts it,
 * so these must change together.
 */
#include "engine/tree_store/types.h"

#include <algorithm>

#include "engine/base/internal_failure.h"
#include "engine/base/little_endian.h"
#include "engine/base/utf8.h"

namespace vorn {

StoredTypeName StoredTypeName::from_bytes(std::span<const uint8_t> bytes) {
  VORN_CHECK(!bytes.empty(), "index out of bounds: the len is 0 but the index is 0");
  const uint8_t stored = bytes[0];
  // The range check keeps the cast within the enum: 1 becomes Internal and 3 becomes Reserved. The
  // text after this byte may be empty.
  VORN_CHECK(stored >= 1 && stored <= 3, UNREACHABLE_TEXT);
  const auto text = bytes.subspan(1);
  VORN_CHECK(is_valid_utf8(text), UNWRAP_TEXT);
  return StoredTypeName(static_cast<TypeClassification>(stored - 1),
                        std::string(reinterpret_cast<const char*>(text.data()), text.size()));
}

StoredTypeName StoredTypeName::builtin(std::string_view text) {
  return StoredTypeName(TypeClassification::Internal, std::string(text));
}

void StoredTypeName::append_to(std::vector<uint8_t>& out) const {
  out.push_back(static_cast<uint8_t>(static_cast<uint8_t>(classification_) + 1));
  out.insert(out.end(), text_.begin(), text_.end());
}

bool StoredTypeName::is_stored_as(std::span<const uint8_t> bytes) const {
  const auto stored_class = static_cast<uint8_t>(static_cast<uint8_t>(classification_) + 1);
  // The size is compared first because stored_length is at least 1, which makes reading bytes[0]
  // and the text's length valid.
  return bytes.size() == stored_length() && bytes[0] == stored_class &&
         std::equal(text_.begin(), text_.end(), bytes.begin() + 1);
}

void StoredTypeName::write_to(std::span<uint8_t> out) const {
  // A larger `out` is allowed, and the bytes past the name are left untouched.
  VORN_CHECK(out.size() >= stored_length(), "type name does not fit its place");
  out[0] = static_cast<uint8_t>(static_cast<uint8_t>(classification_) + 1);
  std::copy(text_.begin(), text_.end(), out.begin() + 1);
}

std::vector<uint8_t> StoredTypeName::to_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(stored_length());
  append_to(out);
  return out;
}

}  // namespace vorn
