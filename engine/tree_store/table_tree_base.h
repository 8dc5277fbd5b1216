#pragma once

// The definition of one table as its catalog stores it: kind, entry count, root and the
// key and value types it was created with. Opening a table checks the record against
// the caller's types, so a table written with one layout is never read with another.
//
// Stored form (little-endian): kind (1), length (8), root flag (1) and root (32), key
// width flag (1) and width (4), value width flag (1) and width (4), key alignment (4),
// value alignment (4), n = stored key type name length (4), the key type name (n), the
// value type name (the rest). The fixed part is 64 bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/btree_base/tree_shape.h"
#include "engine/tree_store/page_store/tree_root.h"
#include "engine/tree_store/table_error.h"

namespace vorn {

// Stored as 3 (normal) or 4 (multimap); 1 and 2 are legacy kinds that are refused.
enum class TableKind : uint8_t { Normal, Multimap };

// One of the engine's system tables: its name, its key and value types, and the shape of
// its tree. The six are defined in engine/system_tables.h.
struct SystemTableDefinition {
  std::string_view name;
  BuiltinType key;
  BuiltinType value;
  TreeShape shape;
};

struct TableRecord {
  static constexpr size_t FIXED_PART_SIZE = 64;

  TableKind kind = TableKind::Normal;
  // Entries as last staged when a handle on the table was closed.
  uint64_t length = 0;
  // Absent for an empty table.
  std::optional<TreeRoot> root;
  std::optional<uint64_t> fixed_key_width;
  std::optional<uint64_t> fixed_value_width;
  uint64_t key_alignment = BUILTIN_ALIGNMENT;
  uint64_t value_alignment = BUILTIN_ALIGNMENT;
  StoredTypeName key_type_name = BYTES_TYPE.name();
  StoredTypeName value_type_name = BYTES_TYPE.name();

  // An empty table of `kind` over two of the engine's own types.
  static TableRecord empty(TableKind kind, const BuiltinType& key, const BuiltinType& value);
  // The record a collection gets when it is created: normal, "&[u8]" keys and values.
  static TableRecord new_collection();
  // The record of system table `table`: its types and widths, alignments 1.
  static TableRecord for_system_table(const SystemTableDefinition& table, TableKind kind,
                                      std::optional<TreeRoot> root, uint64_t length);

  // Only the engine writes records, so bytes that do not parse (a legacy or unknown
  // kind, a field past the end, a bad type name) end in InternalFailure.
  static TableRecord from_bytes(std::span<const uint8_t> bytes);
  // A width, alignment or type-name length that does not fit in 32 bits is an
  // InternalFailure.
  std::vector<uint8_t> to_bytes() const;
  // True when the stored record `bytes` has this record's kind, widths, alignments and
  // type names, whatever its root and length; bytes too short for a field they name are
  // an InternalFailure, as in from_bytes.
  bool has_layout_of(std::span<const uint8_t> bytes) const;

  StoredTypeName key_type() const { return key_type_name; }
  StoredTypeName value_type() const { return value_type_name; }

  // The kind must be `expected` and both alignments 1; the first failing check is
  // reported: IsMultimap / NotMultimap, then LayoutMismatch for the key, then for the
  // value.
  Result<void, TableError> check_kind(TableKind expected, std::string_view table_name) const;
  // check_kind, then both type names must be `key`'s and `value`'s, of the engine's own
  // (StoredTypesDiffer), then the stored fixed widths must be theirs, present with the
  // same width or absent for a variable type (LayoutMismatch naming the expected type,
  // with the stored width and alignment; key first).
  Result<void, TableError> check_types(const BuiltinType& key, const BuiltinType& value, TableKind expected,
                                       std::string_view table_name) const;
  // The same against a system table's definition.
  Result<void, TableError> check_types(const SystemTableDefinition& table, TableKind expected,
                                       std::string_view table_name) const;
  // The check of a collection table: check_types with "&[u8]" keys and values.
  Result<void, TableError> check_byte_types(TableKind expected, std::string_view table_name) const;

  friend bool operator==(const TableRecord&, const TableRecord&) = default;
};

}  // namespace vorn
