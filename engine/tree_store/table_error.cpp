/*
 * Builds, inspects and prints the errors of the table catalog. Each factory stores a kind together
 * with the payload alternative that belongs to it, and the accessors find their data by asking the
 * variant which alternative it holds. display() goes the other way: it switches on the kind and
 * then calls the accessor for it, so a kind paired with the wrong payload ends in an internal
 * failure.
 */
#include "engine/tree_store/table_error.h"

#include "engine/base/internal_failure.h"

namespace vorn {

TableError TableError::stored_types_differ(std::string table, StoredTypeName key_type, StoredTypeName value_type) {
  // The private constructor does not check that kind and payload match, so every factory has to
  // pair them correctly itself.
  return TableError(Kind::StoredTypesDiffer,
                    StoredTypesDiffer{std::move(table), std::move(key_type), std::move(value_type)});
}
TableError TableError::is_multimap(std::string table) { return TableError(Kind::IsMultimap, std::move(table)); }
TableError TableError::not_multimap(std::string table) { return TableError(Kind::NotMultimap, std::move(table)); }
TableError TableError::layout_mismatch(std::optional<uint64_t> width, StoredTypeName type_name, uint64_t alignment) {
  return TableError(Kind::LayoutMismatch, LayoutMismatch{width, std::move(type_name), alignment});
}
TableError TableError::missing(std::string table) { return TableError(Kind::Missing, std::move(table)); }
TableError TableError::already_open(std::string table, SourceLocation location) {
  return TableError(Kind::AlreadyOpen, AlreadyOpen{std::move(table), location});
}

const std::string& TableError::table() const {
  // IsMultimap, NotMultimap and Missing share the plain string alternative; only the kind tells
  // them apart. LayoutMismatch and Engine carry no table name and fall through to the failure.
  if (const auto* name = std::get_if<std::string>(&payload_)) return *name;
  if (const auto* differ = std::get_if<StoredTypesDiffer>(&payload_)) return differ->table;
  if (const auto* open = std::get_if<AlreadyOpen>(&payload_)) return open->table;
  internal_failure("assertion failed: error names a table");
}

// The reference points into this error's payload, so it must not outlive the error.
const TableError::StoredTypesDiffer& TableError::stored_types_differ() const {
  const auto* differ = std::get_if<StoredTypesDiffer>(&payload_);
  VORN_CHECK(differ != nullptr, "assertion failed: error is StoredTypesDiffer");
  return *differ;
}

const TableError::LayoutMismatch& TableError::layout_mismatch() const {
  const auto* mismatch = std::get_if<LayoutMismatch>(&payload_);
  VORN_CHECK(mismatch != nullptr, "assertion failed: error is LayoutMismatch");
  return *mismatch;
}

const TableError::AlreadyOpen& TableError::already_open() const {
  const auto* open = std::get_if<AlreadyOpen>(&payload_);
  VORN_CHECK(open != nullptr, "assertion failed: error is AlreadyOpen");
  return *open;
}

const EngineError& TableError::engine_error() const {
  const auto* error = std::get_if<EngineError>(&payload_);
  VORN_CHECK(error != nullptr, "assertion failed: error is Engine");
  return *error;
}

std::string TableError::display() const {
  switch (kind_) {
    case Kind::StoredTypesDiffer: {
      const auto& differ = stored_types_differ();
      return differ.table + " is of type Table<" + differ.key_type.display() + ", " +
             differ.value_type.display() + ">";
    }
    case Kind::IsMultimap: return table() + " is a multimap table";
    case Kind::NotMultimap: return table() + " is not a multimap table";
    case Kind::LayoutMismatch: {
      const auto& mismatch = layout_mismatch();
      // A stored width of 8 with alignment 4 prints as (width=Some(8), alignment=4); without a
      // width it prints width=None.
      const std::string width =
          mismatch.width.has_value() ? "Some(" + std::to_string(*mismatch.width) + ")" : "None";
      return "Current definition of " + mismatch.type_name.display() +
             " does not match stored definition (width=" + width +
             ", alignment=" + std::to_string(mismatch.alignment) + ")";
    }
    case Kind::Missing: return "Table '" + table() + "' does not exist";
    case Kind::AlreadyOpen: {
      const auto& open = already_open();
      return "Table '" + open.table + "' already opened at: " + open.location.display();
    }
    case Kind::Engine: return engine_error().display();
  }
  // Every enumerator returns above, so only a kind outside the enum gets here.
  internal_failure(UNREACHABLE_TEXT);
}

// With the context "open", a missing table t becomes Corrupt with "open: Table 't' does not
// exist". The kind and payload survive only as that text. An Engine error is copied out and the
// context is dropped.
EngineError TableError::into_engine_error(std::string_view context) const {
  if (kind_ == Kind::Engine) return engine_error();
  return EngineError::corrupt(std::string(context) + ": " + display());
}

}  // namespace vorn
