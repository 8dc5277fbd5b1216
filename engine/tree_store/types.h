#pragma once

// The engine's stored type names.
//
// A table record names its key and value types as StoredTypeNames, so that a table is
// never read with another layout than it was written with.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// Who a type name belongs to; stored as the number plus 1. Only Internal is ever
// written. The other two are accepted when read and kept, but no type of this engine
// has them, so a name carrying one never matches.
enum class TypeClassification : uint8_t { Internal = 0, External = 1, Reserved = 2 };

// A type name as a table record stores it: the classification byte, then the UTF-8
// text, with no length of its own (the record delimits it).
class StoredTypeName {
 public:
  // Fails with InternalFailure when `bytes` is empty, the classification byte is not
  // 1, 2 or 3, or the text is not valid UTF-8.
  static StoredTypeName from_bytes(std::span<const uint8_t> bytes);
  // A name of the engine's own (classification Internal).
  static StoredTypeName builtin(std::string_view text);

  TypeClassification classification() const { return classification_; }
  const std::string& text() const { return text_; }

  // The stored form: 1 + text length bytes.
  size_t stored_length() const { return text_.size() + 1; }
  std::vector<uint8_t> to_bytes() const;
  void append_to(std::vector<uint8_t>& out) const;
  // True when `bytes` are exactly this name's stored form.
  bool is_stored_as(std::span<const uint8_t> bytes) const;
  // Writes the stored form to the start of `out`, which holds at least stored_length()
  // bytes.
  void write_to(std::span<uint8_t> out) const;

  // Only the text: the classification is never shown.
  const std::string& display() const { return text_; }

  // True when this is the engine's own name `text` (classification Internal): the
  // comparison with a builtin type's name, without building that name.
  bool is_builtin(std::string_view text) const {
    return classification_ == TypeClassification::Internal && text_ == text;
  }

  friend bool operator==(const StoredTypeName&, const StoredTypeName&) = default;

 private:
  StoredTypeName(TypeClassification classification, std::string text)
      : classification_(classification), text_(std::move(text)) {}
  TypeClassification classification_;
  std::string text_;
};

// One of the engine's own key or value types: its name and, for a fixed-width type, the
// width of every stored value. Every such type has alignment 1.
struct BuiltinType {
  std::string_view text;
  std::optional<uint64_t> fixed_width;

  // A fresh copy of the name, classification Internal.
  StoredTypeName name() const { return StoredTypeName::builtin(text); }
};

inline constexpr uint64_t BUILTIN_ALIGNMENT = 1;

// Keys and values of every collection table; the value of "allocator_state".
inline constexpr BuiltinType BYTES_TYPE{"&[u8]", std::nullopt};
// The zero-width key of "next_savepoint_id".
inline constexpr BuiltinType UNIT_TYPE{"()", 0};
inline constexpr BuiltinType SAVEPOINT_ID_TYPE{"vorn::SavepointId", 8};
inline constexpr BuiltinType SERIALIZED_SAVEPOINT_TYPE{"vorn::SerializedSavepoint", std::nullopt};
inline constexpr BuiltinType TRANSACTION_ID_WITH_PAGINATION_TYPE{"vorn::TransactionIdWithPagination", 16};
inline constexpr BuiltinType PAGE_LIST_TYPE{"vorn::PageList", std::nullopt};
inline constexpr BuiltinType ALLOCATOR_STATE_KEY_TYPE{"vorn::AllocatorStateKey", 5};

}  // namespace vorn
