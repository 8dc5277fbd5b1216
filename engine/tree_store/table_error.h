#pragma once

// The error of the table catalog: opening, checking and deleting tables. It lives with
// the catalog because it names stored types, which the layers below never see.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/error.h"
#include "engine/tree_store/types.h"

namespace vorn {

// The error of opening, checking and deleting tables.
class TableError {
 public:
  enum class Kind : uint8_t {
    StoredTypesDiffer,
    IsMultimap,
    NotMultimap,
    LayoutMismatch,
    Missing,
    AlreadyOpen,
    Engine,
  };

  // The stored record names other key or value types than the caller expects.
  struct StoredTypesDiffer {
    std::string table;
    StoredTypeName key_type;
    StoredTypeName value_type;
    friend bool operator==(const StoredTypesDiffer&, const StoredTypesDiffer&) = default;
  };
  // A stored width or alignment that the caller's type does not have.
  struct LayoutMismatch {
    std::optional<uint64_t> width;
    StoredTypeName type_name;
    uint64_t alignment;
    friend bool operator==(const LayoutMismatch&, const LayoutMismatch&) = default;
  };
  // The table is already open in this transaction, opened at `location`.
  struct AlreadyOpen {
    std::string table;
    SourceLocation location;
    friend bool operator==(const AlreadyOpen&, const AlreadyOpen&) = default;
  };

  static TableError stored_types_differ(std::string table, StoredTypeName key_type, StoredTypeName value_type);
  static TableError is_multimap(std::string table);
  static TableError not_multimap(std::string table);
  static TableError layout_mismatch(std::optional<uint64_t> width, StoredTypeName type_name, uint64_t alignment);
  static TableError missing(std::string table);
  static TableError already_open(std::string table, SourceLocation location);
  TableError(EngineError error) : kind_(Kind::Engine), payload_(std::move(error)) {}
  TableError(Poisoned p) : TableError(EngineError(p)) {}
  TableError(IoError e) : TableError(EngineError(std::move(e))) {}

  Kind kind() const { return kind_; }
  // The table named by StoredTypesDiffer, IsMultimap, NotMultimap, Missing and
  // AlreadyOpen.
  const std::string& table() const;
  const StoredTypesDiffer& stored_types_differ() const;
  const LayoutMismatch& layout_mismatch() const;
  const AlreadyOpen& already_open() const;
  const EngineError& engine_error() const;

  std::string display() const;
  bool out_of_memory() const { return kind_ == Kind::Engine && engine_error().out_of_memory(); }

  // For a caller that cannot handle a table error: an Engine error comes back as it
  // is; any other becomes Corrupt with the text "{context}: {display()}".
  EngineError into_engine_error(std::string_view context) const;

  friend bool operator==(const TableError&, const TableError&) = default;

 private:
  using Payload = std::variant<std::string, StoredTypesDiffer, LayoutMismatch, AlreadyOpen, EngineError>;
  TableError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
};

}  // namespace vorn
