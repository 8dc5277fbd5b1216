#pragma once

// The BSON bytes of stored documents: a reader over libbson, and a writer of our own.
// The reader adds what libbson leaves out: the whole-document check of stored bytes, the
// length and final NUL of every nested document, strict UTF-8 of field names and strings,
// and error texts that say where a failure lies. The writer puts the bytes down itself,
// in a buffer of its own, because every way libbson offers to build a document takes its
// record from libbson's allocator, which ends the process when memory runs out: here a
// want of memory refuses the document instead. It refuses a field name holding NUL too
// (noted when met, reported only when the document is finished, so every conversion
// error of the document is told first).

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
  // How many documents enclose this one: 0 for the top level.
  size_t depth() const { return depth_; }

 private:
  // The error tied to the current element.
  BsonError placed(BsonError error) const;
  // The error of this document as a whole, tied to the element that holds it.
  BsonError enclosed(BsonError error) const;

  bson_iter_t iter_;
  const BsonReader* enclosing_;
  size_t depth_;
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

  // A buffer of `capacity` bytes holding an empty document; std::bad_alloc when the
  // system has no memory for it.
  explicit BsonBytes(size_t capacity);
  // Room for at least `needed` bytes, the old ones kept: the capacity grows to the next
  // power of two. False, with the buffer as it was, when the system has no memory for it.
  bool reserve(size_t needed) noexcept;
  void release() noexcept;

  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;
  // Bytes allocated at data_, which tells how to give them back.
  size_t held_ = 0;
  // Bytes of the finished document.
  size_t length_ = 0;
};

// Writes one BSON document, appending elements in order. A nested document or array is
// a writer of its own over the parent's buffer: made from the parent, filled, then ended
// (its destructor ends it when a failure leaves early); the parent takes no element while
// it is open. The room for each element is made before it is written, so that a document
// too large for the memory left is refused rather than ending the process.
class BsonWriter {
 public:
  // The top-level document; std::bad_alloc when there is no memory for its first buffer.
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

  // How many documents enclose this one: 0 for the top level. Counted in a detached
  // writer too, whose elements are left out but whose values are still walked.
  size_t depth() const { return enclosing_; }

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

  // The bytes of `name` that are written: a name holding NUL is noted and cut there,
  // since the document is refused at the end anyway.
  std::string_view checked_name(std::string_view name);
  // The bytes of the buffer in use while this writer is the innermost open one, the
  // final NULs of the documents that enclose it included.
  size_t used() const { return start_ + length_ + enclosing_; }
  // Makes room in the buffer for an element of `element` bytes. False when the element
  // is to be left out: this writer is detached, the document would pass BSON's size
  // limit, or the system has no memory for it (each but the first noted as a refusal).
  bool make_room(size_t element);
  // Writes the element's type and name at the end of this document, followed by room for
  // `payload` bytes and the document's final NUL, and counts it in the document's length.
  // Where the caller writes the payload, valid until the next element; null when the
  // element is left out (make_room()).
  uint8_t* append_element(uint8_t type, std::string_view name, size_t payload);
  // Writes this document's length into its length field.
  void store_length();

  // The top level's buffer; empty in a nested writer.
  BsonBytes bytes_;
  // The buffer every writer of the document writes into; null in a detached writer,
  // whose elements are left out, since the document is refused anyway, and in a top
  // level once finished.
  BsonBytes* buffer_ = nullptr;
  // Where this document's length field lies in the buffer.
  size_t start_ = 0;
  // This document's bytes so far, its length field and final NUL included.
  size_t length_ = 0;
  // How many documents enclose this one; while it is attached, their final NULs follow it.
  size_t enclosing_ = 0;
  BsonWriter* parent_ = nullptr;
  bool open_ = true;
  // A nested writer over this one is open.
  bool child_open_ = false;
  Refusals own_refusals_;
  Refusals* refusals_;
};

}  // namespace tarvex
