#include "engine/error.h"

#include "engine/base/internal_failure.h"

namespace vorn {

namespace {
// A location built without a file still displays and compares instead of reading
// through a null pointer.
std::string_view file_text(const char* file) { return file != nullptr ? std::string_view(file) : std::string_view(); }
}  // namespace

std::string SourceLocation::display() const {
  return std::string(file_text(file)) + ":" + std::to_string(line) + ":" + std::to_string(column);
}

bool operator==(const SourceLocation& a, const SourceLocation& b) {
  return file_text(a.file) == file_text(b.file) && a.line == b.line && a.column == b.column;
}

// Every poisoned lock converts through this one place; the location it reports is
// fixed, so the text is the same whichever lock was poisoned.
SourceLocation poisoned_lock_location() {
  static constexpr SourceLocation kLocation{"engine/error.cpp", 23, 36};
  return kLocation;
}

EngineError EngineError::corrupt(std::string text) { return EngineError(Kind::Corrupt, std::move(text)); }
EngineError EngineError::too_large(uint64_t length) { return EngineError(Kind::TooLarge, length); }
EngineError EngineError::io_failure(IoError error) { return EngineError(Kind::IoFailure, std::move(error)); }
EngineError EngineError::earlier_io_failure() { return EngineError(Kind::EarlierIoFailure, std::monostate{}); }
EngineError EngineError::closed() { return EngineError(Kind::Closed, std::monostate{}); }
EngineError EngineError::poisoned_lock() { return EngineError(Kind::PoisonedLock, poisoned_lock_location()); }

const std::string& EngineError::corrupt_text() const {
  static const std::string kEmpty;
  if (const auto* text = std::get_if<std::string>(&payload_)) return *text;
  return kEmpty;
}

uint64_t EngineError::too_large_length() const {
  const auto* length = std::get_if<uint64_t>(&payload_);
  VORN_CHECK(length != nullptr, "assertion failed: error is TooLarge");
  return *length;
}

const IoError& EngineError::io_error() const {
  const auto* error = std::get_if<IoError>(&payload_);
  VORN_CHECK(error != nullptr, "assertion failed: error is IoFailure");
  return *error;
}

SourceLocation EngineError::location() const {
  const auto* location = std::get_if<SourceLocation>(&payload_);
  VORN_CHECK(location != nullptr, "assertion failed: error is PoisonedLock");
  return *location;
}

std::string EngineError::display() const {
  switch (kind_) {
    case Kind::Corrupt: return "DB corrupted: " + corrupt_text();
    case Kind::TooLarge:
      return "The value (length=" + std::to_string(too_large_length()) +
             ") being inserted exceeds the maximum of 3GiB";
    case Kind::IoFailure: return "I/O error: " + io_error().display();
    case Kind::EarlierIoFailure:
      return "Previous I/O error occurred. Please close and re-open the database.";
    case Kind::Closed: return "Database has been closed";
    case Kind::PoisonedLock: return "Poisoned internal lock: " + location().display();
  }
  internal_failure("internal error: entered unreachable code");
}

TableError TableError::stored_types_differ(std::string table, StoredTypeName key_type, StoredTypeName value_type) {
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
  if (const auto* name = std::get_if<std::string>(&payload_)) return *name;
  if (const auto* differ = std::get_if<StoredTypesDiffer>(&payload_)) return differ->table;
  if (const auto* open = std::get_if<AlreadyOpen>(&payload_)) return open->table;
  internal_failure("assertion failed: error names a table");
}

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
  internal_failure("internal error: entered unreachable code");
}

EngineError TableError::into_engine_error(std::string_view context) const {
  if (kind_ == Kind::Engine) return engine_error();
  return EngineError::corrupt(std::string(context) + ": " + display());
}

OpenError OpenError::lock_held() { return OpenError(Kind::LockHeld, std::monostate{}); }
OpenError OpenError::repair_cancelled() { return OpenError(Kind::RepairCancelled, std::monostate{}); }
OpenError OpenError::needs_upgrade(uint8_t version) { return OpenError(Kind::NeedsUpgrade, version); }

uint8_t OpenError::upgrade_version() const {
  const auto* version = std::get_if<uint8_t>(&payload_);
  VORN_CHECK(version != nullptr, "assertion failed: error is NeedsUpgrade");
  return *version;
}

const EngineError& OpenError::engine_error() const {
  const auto* error = std::get_if<EngineError>(&payload_);
  VORN_CHECK(error != nullptr, "assertion failed: error is Engine");
  return *error;
}

std::string OpenError::display() const {
  switch (kind_) {
    case Kind::LockHeld: return "Database already open. Cannot acquire lock.";
    case Kind::RepairCancelled: return "Database repair aborted.";
    case Kind::NeedsUpgrade:
      return "Manual upgrade required. Expected file format version 3, but file is version " +
             std::to_string(upgrade_version());
    case Kind::Engine: return engine_error().display();
  }
  internal_failure("internal error: entered unreachable code");
}

}  // namespace vorn
