#pragma once

// Our adapter over libbson, which reads and writes the BSON bytes of stored documents.
// It adds what libbson leaves out: the whole-document check of stored bytes, the length
// and final NUL of every nested document, strict UTF-8 of field names and strings, the
// refusal of a field name holding NUL (noted when met, reported only when the document is
// finished, so every conversion error of the document is told first), and error texts
// that say where a failure lies.

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/db.h"

namespace tarvex {

// A failure of the BSON reader or writer. Shown as
// "BSON error[ at key "k"| at array index N]. Kind: K[. Message: M]."
class BsonError {
 public:
  static constexpr const char* MALFORMED = "Malformed BSON bytes";
  static constexpr const char* INVALID_UTF8 = "Invalid UTF-8";
  static constexpr const char* OUT_OF_MEMORY = "Out of memory";

  BsonError(const char* kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // Ties the error to a field or an array item, unless an inner one already holds it.
  void place_at_key(std::string_view key);
  void place_at_index(uint64_t index);

  std::string display() const;
  // The writer had no memory for the document: raised as MemoryError.
  bool out_of_memory() const { return kind_ == OUT_OF_MEMORY; }

 private:
  const char* kind_;
  std::string message_;
  // The text after "BSON error": ` at key "k"` or ` at array index N`.
  std::optional<std::string> place_;
};

// The whole-document check of stored bytes: at least 5 bytes ("document too short"), a
// length field equal to their size ("document length incorrect") and a final NUL byte
// ("document not null-terminated").
vorn::Result<void, BsonError> check_document(std::span<const uint8_t> bytes);

// Steps through the elements of one document that passed check_document. Each step
// checks what it returns: the element's bounds, its name as strict UTF-8, a string value
// as strict UTF-8, and a nested document or array by check_document.
class BsonReader {
 public:
  // `is_array` makes the place of an element's failure its index rather than its name.
  // A nested document's reader names `enclosing` (the reader standing on the element
  // that holds it) for a failure that has no element of its own to point at.
  BsonReader(std::span<const uint8_t> document, bool is_array, const BsonReader* enclosing = nullptr);

  // Steps to the next element; false at the end of the document.
  vorn::Result<bool, BsonError> next();

  // Of the current element.
  bson_type_t type() const { return bson_iter_type_unsafe(&iter_); }
  std::string_view name() const { return name_; }
  double as_double() const { return bson_iter_double_unsafe(&iter_); }
  bool as_bool() const { return bson_iter_bool_unsafe(&iter_); }
  int32_t as_int32() const { return bson_iter_int32_unsafe(&iter_); }
  int64_t as_int64() const { return bson_iter_int64_unsafe(&iter_); }
  int64_t as_datetime() const { return bson_iter_int64_unsafe(&iter_); }
  std::string_view as_utf8() const;
  std::span<const uint8_t> as_binary() const;
  // The bytes of a nested document or array, already checked.
  std::span<const uint8_t> as_nested() const;
  // The element's kind and value, for a type the codec does not read, such as
  // ObjectId("5f1d7a3e9b1e8a4c2d3f4a5b").
  std::string debug_text() const;

 private:
  // The error tied to the current element.
  BsonError placed(BsonError error) const;
  // The error of this document as a whole, tied to the element that holds it.
  BsonError enclosed(BsonError error) const;

  bson_iter_t iter_;
  const BsonReader* enclosing_;
  bool is_array_;
  bool started_ = false;
  uint64_t index_ = 0;
  std::string_view name_;
};

// The bytes of one written document, in a buffer of their own: from malloc while small,
// a mapping on huge pages once they reach a huge page (engine/base/huge_pages.h), so that
// copying a large value in costs a fault per 2 MiB rather than per 4 KiB. Move-only.
class BsonBytes {
 public:
  BsonBytes() = default;
  BsonBytes(BsonBytes&& other) noexcept;
  BsonBytes& operator=(BsonBytes&& other) noexcept;
  BsonBytes(const BsonBytes&) = delete;
  BsonBytes& operator=(const BsonBytes&) = delete;
  ~BsonBytes();

  std::span<const uint8_t> bytes() const { return {data_, length_}; }

 private:
  friend class BsonWriter;

  // A buffer of `capacity` bytes holding an empty document, for libbson to write on.
  explicit BsonBytes(size_t capacity);
  // Room for at least `needed` bytes, the old ones kept: the capacity grows to the next
  // power of two, as libbson grows it. False, with the buffer as it was, when the system
  // has no memory for it.
  bool reserve(size_t needed) noexcept;
  // libbson's realloc for this buffer, which libbson calls only when an append would
  // not fit. The writer reserves the room for every append before making it, where a
  // want of memory is a refusal of the document, so libbson never needs it to grow;
  // libbson cannot be told of a failure, so one here aborts, as libbson's own allocator
  // does.
  static void* grow(void* data, size_t capacity, void* self);
  void release() noexcept;

  // What libbson reads and updates: the buffer and its length.
  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;
  // Bytes allocated at data_, which tells how to give them back.
  size_t held_ = 0;
  // Bytes of the finished document.
  size_t length_ = 0;
};

// Writes one BSON document through libbson, appending elements in order. A nested
// document or array is a writer of its own over the parent's buffer: made from the
// parent, filled, then ended (its destructor ends it when a failure leaves early); the
// parent takes no element while it is open. Writers do not move: libbson holds pointers
// into them. The room for each element is made before libbson writes it, so that a
// document too large for the memory left is refused rather than ending the process.
class BsonWriter {
 public:
  // The top-level document.
  BsonWriter();
  // A nested document (or array, when `is_array`) under `name` in `parent`.
  BsonWriter(BsonWriter& parent, std::string_view name, bool is_array);
  BsonWriter(const BsonWriter&) = delete;
  BsonWriter& operator=(const BsonWriter&) = delete;
  ~BsonWriter();

  void append_null(std::string_view name);
  void append_bool(std::string_view name, bool value);
  void append_int32(std::string_view name, int32_t value);
  void append_int64(std::string_view name, int64_t value);
  void append_double(std::string_view name, double value);
  void append_utf8(std::string_view name, std::string_view value);
  void append_binary(std::string_view name, std::span<const uint8_t> value);
  void append_datetime(std::string_view name, int64_t milliseconds);

  // Closes a nested writer into its parent.
  void end();

  // The bytes of the top-level document, handed over without a copy, or the first
  // refusal: a field name holding NUL ("cstring with interior null: " and the name
  // quoted), a document past BSON's size limit, or a document the system had no memory
  // for (BsonError::OUT_OF_MEMORY). Called once; nothing is appended after.
  vorn::Result<BsonBytes, BsonError> finish();

  // The name of array item `index` ("0", "1", ...), written into `buffer`.
  static std::string_view index_name(uint64_t index, char (&buffer)[24]);

 private:
  struct Refusals {
    std::optional<std::string> interior_nul_name;
    bool too_large = false;
    // The capacity that could not be had.
    std::optional<size_t> out_of_memory;
  };

  // The name as libbson takes it: a name holding NUL is noted and cut there, since the
  // document is refused at the end anyway.
  int checked_name(std::string_view name);
  void note(bool appended);
  // The bytes of the buffer in use while this writer is the innermost open one, the
  // final NULs of the documents that enclose it included.
  size_t used() const;
  // Makes room in the buffer for an element of `element` bytes. False when the element
  // is to be left out: this writer is detached, the document would pass BSON's size
  // limit, or the system has no memory for it (each but the first noted as a refusal).
  bool make_room(size_t element);

  // The top level's buffer; empty in a nested writer.
  BsonBytes bytes_;
  // The buffer every writer of the document writes into; null in a detached writer,
  // whose elements are left out, since the document is refused anyway.
  BsonBytes* buffer_ = nullptr;
  // A nested document's own record.
  bson_t child_;
  // In a nested writer, the bytes of the buffer in use outside child_'s own length.
  size_t outside_ = 0;
  // Where elements go: the top level's document over bytes_, or &child_. Null once the
  // top level is finished, and in a detached writer.
  bson_t* document_ = nullptr;
  BsonWriter* parent_ = nullptr;
  bool is_array_ = false;
  bool open_ = true;
  Refusals own_refusals_;
  Refusals* refusals_;
};

}  // namespace tarvex
