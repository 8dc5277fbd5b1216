/*
 * Converts a table's record between its in-memory form and its stored bytes, and checks a record
 * against the types a caller expects. The stored form is a fixed part addressed by the offsets
 * below, followed by the two type names. Writing goes through to_bytes, while from_bytes and
 * has_layout_of read the same offsets through RecordReader, so a change to the layout has to reach
 * all three. Malformed bytes end in an internal failure, whereas a well-formed record that doesn't
 * suit the caller comes back from the check methods as a TableError.
 */
#include "engine/tree_store/table_tree_base.h"

#include <limits>
#include <string>

#include "engine/base/internal_failure.h"
#include "engine/base/little_endian.h"

namespace vorn {

namespace {

constexpr uint8_t KIND_LEGACY_FIRST = 1;
constexpr uint8_t KIND_LEGACY_SECOND = 2;
constexpr uint8_t KIND_NORMAL = 3;
constexpr uint8_t KIND_MULTIMAP = 4;

// Each offset is the previous one plus the size of the field there: the root starts at 10 and
// takes 32 bytes, so the key width flag is at 42. The last field, at 60, takes 4 bytes and ends at
// 64, which must stay equal to FIXED_PART_SIZE because the key type name starts there.
constexpr size_t OFFSET_LENGTH = 1;
constexpr size_t OFFSET_ROOT_FLAG = 9;
constexpr size_t OFFSET_ROOT = 10;
constexpr size_t OFFSET_KEY_WIDTH_FLAG = 42;
constexpr size_t OFFSET_KEY_WIDTH = 43;
constexpr size_t OFFSET_VALUE_WIDTH_FLAG = 47;
constexpr size_t OFFSET_VALUE_WIDTH = 48;
constexpr size_t OFFSET_KEY_ALIGNMENT = 52;
constexpr size_t OFFSET_VALUE_ALIGNMENT = 56;
constexpr size_t OFFSET_KEY_NAME_LENGTH = 60;

// Reads a record field by field; every position is checked against the end first,
// since the bytes come from the file.
class RecordReader {
 public:
  explicit RecordReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  uint8_t byte(size_t at) const {
    if (at >= bytes_.size()) {
      internal_failure("index out of bounds: the len is " + std::to_string(bytes_.size()) +
                       " but the index is " + std::to_string(at));
    }
    return bytes_[at];
  }

  std::span<const uint8_t> range(uint64_t begin, uint64_t end) const {
    // Testing begin > end first keeps end - begin from wrapping around. Equal bounds are accepted
    // and give an empty range, even at the very end of the record.
    if (begin > end || end > bytes_.size()) {
      internal_failure("range end index " + std::to_string(end) + " out of range for slice of length " +
                       std::to_string(bytes_.size()));
    }
    return bytes_.subspan(begin, end - begin);
  }

  template <class T>
  T word(size_t at) const {
    // load_le gets only a pointer, so the length has to be checked by range beforehand. Reading
    // four bytes at 60, for example, needs a record of at least 64 bytes.
    return load_le<T>(range(at, at + sizeof(T)).data());
  }

  std::span<const uint8_t> rest(uint64_t begin) const { return range(begin, bytes_.size()); }

 private:
  std::span<const uint8_t> bytes_;
};

// Widths, alignments and name lengths are 64-bit in memory but stored in four bytes. Without the
// check, 2^32 + 8 would be stored silently as 8.
uint32_t checked_u32(uint64_t value) {
  VORN_CHECK(value <= std::numeric_limits<uint32_t>::max(), UNWRAP_TEXT);
  return static_cast<uint32_t>(value);
}

// The flag byte at `flag_at`, the width in the four bytes after it; both stay zero for
// a variable width.
void write_optional_width(std::span<uint8_t> out, size_t flag_at, const std::optional<uint64_t>& width) {
  // Nothing is written for an absent width, so `out` must already be zeroed. A width of 0 is still
  // present and sets the flag, which keeps a zero-width type distinct from a variable-width one.
  if (!width.has_value()) return;
  out[flag_at] = 1;
  store_le<uint32_t>(out, flag_at + 1, checked_u32(*width));
}

std::optional<uint64_t> read_optional_width(const RecordReader& reader, size_t flag_at, size_t width_at) {
  // Any nonzero flag counts as present. With a zero flag the width bytes are not looked at.
  if (reader.byte(flag_at) == 0) return std::nullopt;
  return reader.word<uint32_t>(width_at);
}

}  // namespace

// The root stays absent, the length 0 and both alignments BUILTIN_ALIGNMENT, all from the member
// defaults.
TableRecord TableRecord::empty(TableKind kind, const BuiltinType& key, const BuiltinType& value) {
  TableRecord record;
  record.kind = kind;
  record.fixed_key_width = key.fixed_width;
  record.fixed_value_width = value.fixed_width;
  record.key_type_name = key.name();
  record.value_type_name = value.name();
  return record;
}

TableRecord TableRecord::new_collection() { return empty(TableKind::Normal, BYTES_TYPE, BYTES_TYPE); }

// The kind comes from the caller because the definition holds none. The table's name and tree
// shape are not part of the record.
TableRecord TableRecord::for_system_table(const SystemTableDefinition& table, TableKind kind,
                                          std::optional<TreeRoot> root, uint64_t length) {
  TableRecord record = empty(kind, table.key, table.value);
  record.root = root;
  record.length = length;
  return record;
}

TableRecord TableRecord::from_bytes(std::span<const uint8_t> bytes) {
  const RecordReader reader(bytes);
  const uint8_t kind = reader.byte(0);
  VORN_CHECK(kind != KIND_LEGACY_FIRST && kind != KIND_LEGACY_SECOND, "assertion failed: !legacy");
  TableKind stored_kind = TableKind::Normal;
  if (kind == KIND_NORMAL) {
    stored_kind = TableKind::Normal;
  } else if (kind == KIND_MULTIMAP) {
    stored_kind = TableKind::Multimap;
  } else {
    internal_failure(UNREACHABLE_TEXT);
  }
  const uint64_t length = reader.word<uint64_t>(OFFSET_LENGTH);
  std::optional<TreeRoot> root;
  // The root's 32 bytes are parsed only when the flag is set, so an empty table's zeroed root
  // field is never taken for a real root.
  if (reader.byte(OFFSET_ROOT_FLAG) != 0) {
    root = TreeRoot::from_bytes(reader.range(OFFSET_ROOT, OFFSET_ROOT + TreeRoot::SERIALIZED_SIZE));
  }
  const std::optional<uint64_t> fixed_key_width = read_optional_width(reader, OFFSET_KEY_WIDTH_FLAG, OFFSET_KEY_WIDTH);
  const std::optional<uint64_t> fixed_value_width =
      read_optional_width(reader, OFFSET_VALUE_WIDTH_FLAG, OFFSET_VALUE_WIDTH);
  const uint64_t key_alignment = reader.word<uint32_t>(OFFSET_KEY_ALIGNMENT);
  const uint64_t value_alignment = reader.word<uint32_t>(OFFSET_VALUE_ALIGNMENT);
  // The addition is done in 64 bits so that a huge stored length can't wrap past the bounds check.
  // For "&[u8]" the stored length is 6, the classification byte plus five characters, so the key
  // name ends at 70.
  const uint64_t key_name_end = FIXED_PART_SIZE + uint64_t{reader.word<uint32_t>(OFFSET_KEY_NAME_LENGTH)};
  StoredTypeName key_type_name = StoredTypeName::from_bytes(reader.range(FIXED_PART_SIZE, key_name_end));
  // The value name has no stored length and takes all remaining bytes. At least its classification
  // byte must be there, so a record that ends with the key name fails in
  // StoredTypeName::from_bytes.
  StoredTypeName value_type_name = StoredTypeName::from_bytes(reader.rest(key_name_end));
  // Built in one go: the defaults' type names are never made only to be replaced.
  return TableRecord{stored_kind,   length,          root, fixed_key_width, fixed_value_width,
                     key_alignment, value_alignment, std::move(key_type_name), std::move(value_type_name)};
}

// The size depends only on the two type names. A record with "&[u8]" for both takes 64 + 6 + 6 =
// 76 bytes, with or without a root.
std::vector<uint8_t> TableRecord::to_bytes() const {
  const uint64_t key_name_length = key_type_name.stored_length();
  // Sized once and written in place; every field the fixed part leaves unset is zero.
  std::vector<uint8_t> out(FIXED_PART_SIZE + key_name_length + value_type_name.stored_length());
  const std::span<uint8_t> bytes(out);
  bytes[0] = kind == TableKind::Multimap ? KIND_MULTIMAP : KIND_NORMAL;
  store_le<uint64_t>(bytes, OFFSET_LENGTH, length);
  if (root.has_value()) {
    bytes[OFFSET_ROOT_FLAG] = 1;
    root->write_to(bytes.subspan(OFFSET_ROOT, TreeRoot::SERIALIZED_SIZE));
  }
  write_optional_width(bytes, OFFSET_KEY_WIDTH_FLAG, fixed_key_width);
  write_optional_width(bytes, OFFSET_VALUE_WIDTH_FLAG, fixed_value_width);
  store_le<uint32_t>(bytes, OFFSET_KEY_ALIGNMENT, checked_u32(key_alignment));
  store_le<uint32_t>(bytes, OFFSET_VALUE_ALIGNMENT, checked_u32(value_alignment));
  store_le<uint32_t>(bytes, OFFSET_KEY_NAME_LENGTH, checked_u32(key_name_length));
  // The span runs on into the value name's place, but write_to fills only the key name's own
  // stored length.
  key_type_name.write_to(bytes.subspan(FIXED_PART_SIZE));
  value_type_name.write_to(bytes.subspan(FIXED_PART_SIZE + key_name_length));
  return out;
}

// Compares field by field against the raw bytes, without building a TableRecord. Unlike
// from_bytes, it answers false for a legacy or unknown kind and for a malformed type name. It
// stops at the first difference, so later fields are then not read at all.
bool TableRecord::has_layout_of(std::span<const uint8_t> bytes) const {
  const RecordReader reader(bytes);
  if (reader.byte(0) != (kind == TableKind::Multimap ? KIND_MULTIMAP : KIND_NORMAL)) return false;
  // Comparing optionals tells an absent width from a stored width of 0.
  if (read_optional_width(reader, OFFSET_KEY_WIDTH_FLAG, OFFSET_KEY_WIDTH) != fixed_key_width) return false;
  if (read_optional_width(reader, OFFSET_VALUE_WIDTH_FLAG, OFFSET_VALUE_WIDTH) != fixed_value_width) return false;
  if (reader.word<uint32_t>(OFFSET_KEY_ALIGNMENT) != key_alignment) return false;
  if (reader.word<uint32_t>(OFFSET_VALUE_ALIGNMENT) != value_alignment) return false;
  const uint64_t key_name_end = FIXED_PART_SIZE + uint64_t{reader.word<uint32_t>(OFFSET_KEY_NAME_LENGTH)};
  return key_type_name.is_stored_as(reader.range(FIXED_PART_SIZE, key_name_end)) &&
         value_type_name.is_stored_as(reader.rest(key_name_end));
}

Result<void, TableError> TableRecord::check_kind(TableKind expected, std::string_view table_name) const {
  if (kind != expected) {
    // The error names what the table is, not what was asked for: a multimap opened as a normal
    // table gives is_multimap.
    return Err{kind == TableKind::Multimap ? TableError::is_multimap(std::string(table_name))
                                           : TableError::not_multimap(std::string(table_name))};
  }
  if (key_alignment != BUILTIN_ALIGNMENT) {
    return Err{TableError::layout_mismatch(fixed_key_width, key_type_name, key_alignment)};
  }
  if (value_alignment != BUILTIN_ALIGNMENT) {
    return Err{TableError::layout_mismatch(fixed_value_width, value_type_name, value_alignment)};
  }
  return ok();
}

Result<void, TableError> TableRecord::check_types(const BuiltinType& key, const BuiltinType& value,
                                                  TableKind expected, std::string_view table_name) const {
  VORN_TRY(check_kind(expected, table_name));
  // is_builtin also compares the classification, so a stored name with the right text but another
  // classification is refused. A single error carries both stored names, whichever one differs.
  if (!key_type_name.is_builtin(key.text) || !value_type_name.is_builtin(value.text)) {
    return Err{TableError::stored_types_differ(std::string(table_name), key_type_name, value_type_name)};
  }
  // The names already match here, so this catches the same type stored with another width, such as
  // "vorn::SavepointId" with 4 instead of 8. The alignment put in the error is always 1, since
  // check_kind has passed.
  if (fixed_key_width != key.fixed_width) {
    return Err{TableError::layout_mismatch(fixed_key_width, key.name(), key_alignment)};
  }
  if (fixed_value_width != value.fixed_width) {
    return Err{TableError::layout_mismatch(fixed_value_width, value.name(), value_alignment)};
  }
  return ok();
}

Result<void, TableError> TableRecord::check_types(const SystemTableDefinition& table, TableKind expected,
                                                  std::string_view table_name) const {
  return check_types(table.key, table.value, expected, table_name);
}

// BYTES_TYPE has no fixed width, so a record that names "&[u8]" but carries any width, even 0, is
// refused.
Result<void, TableError> TableRecord::check_byte_types(TableKind expected, std::string_view table_name) const {
  return check_types(BYTES_TYPE, BYTES_TYPE, expected, table_name);
}

}  // namespace vorn
