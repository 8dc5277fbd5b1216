#pragma once

// One end of a range scan. The key bytes are the key's stored form; they are borrowed
// and read only while the range is built.

#include <cstdint>
#include <span>

namespace vorn {

class KeyBound {
 public:
  enum class Kind : uint8_t { Included, Excluded, Unbounded };

  static KeyBound included(std::span<const uint8_t> key) { return KeyBound(Kind::Included, key); }
  static KeyBound excluded(std::span<const uint8_t> key) { return KeyBound(Kind::Excluded, key); }
  static KeyBound unbounded() { return KeyBound(Kind::Unbounded, {}); }

  Kind kind() const { return kind_; }
  bool is_unbounded() const { return kind_ == Kind::Unbounded; }
  bool is_included() const { return kind_ == Kind::Included; }
  // Empty for an unbounded end.
  std::span<const uint8_t> key() const { return key_; }

 private:
  KeyBound(Kind kind, std::span<const uint8_t> key) : kind_(kind), key_(key) {}
  Kind kind_;
  std::span<const uint8_t> key_;
};

}  // namespace vorn
