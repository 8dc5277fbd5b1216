/*
 * Walks BSON documents element by element and builds new ones in a single growing buffer. On the
 * reading side, bytes pass check_document first, then a BsonReader steps through them with
 * libbson, and next() checks names, strings and nested frames before their element is handed out.
 * On the writing side, nested writers append into the buffer of the top-level writer, and each
 * must end before its parent takes another element. Appending reports no errors: names with a NUL,
 * excess size and failed allocations are noted in a record shared by the nested writers, and
 * finish() turns them into one BsonError.
 */
#include "module/bson_adapter.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "engine/db.h"
#include "module/utf8_text.h"

namespace tarvex {

namespace {

// An empty document: four bytes of length and the final NUL.
constexpr size_t MIN_DOCUMENT_SIZE = 5;
// The element type bytes the writer puts down, and the binary subtype it gives bytes.
constexpr uint8_t DOUBLE = 0x01;
constexpr uint8_t UTF8 = 0x02;
constexpr uint8_t DOCUMENT = 0x03;
constexpr uint8_t ARRAY = 0x04;
constexpr uint8_t BINARY = 0x05;
constexpr uint8_t BOOL = 0x08;
constexpr uint8_t DATE_TIME = 0x09;
constexpr uint8_t NULL_VALUE = 0x0A;
constexpr uint8_t INT32 = 0x10;
constexpr uint8_t INT64 = 0x12;
constexpr uint8_t GENERIC_BINARY = 0x00;
// Room for a usual document, so that it is written without growing its buffer.
constexpr size_t INITIAL_DOCUMENT_CAPACITY = 256;

// For debug texts, which also show strings that next() has not checked as UTF-8, such as symbols,
// code and regular expressions.
std::string lossy(const char* text, size_t size) {
  return lossy_utf8({reinterpret_cast<const uint8_t*>(text), size});
}

std::string oid_text(const bson_oid_t* oid) {
  // 24 hexadecimal digits and the final NUL.
  char hex[25];
  bson_oid_to_string(oid, hex);
  return std::string("ObjectId(\"") + hex + "\")";
}

// The debug texts of the element kinds that are read in several parts.

std::string timestamp_text(const bson_iter_t* iter) {
  uint32_t time = 0;
  uint32_t increment = 0;
  bson_iter_timestamp(iter, &time, &increment);
  return "Timestamp { time: " + std::to_string(time) + ", increment: " + std::to_string(increment) + " }";
}

std::string decimal128_text(const bson_iter_t* iter) {
  bson_decimal128_t value;
  bson_iter_decimal128(iter, &value);
  char text[BSON_DECIMAL128_STRING];
  bson_decimal128_to_string(&value, text);
  return std::string("Decimal128(") + text + ")";
}

std::string dbpointer_text(const bson_iter_t* iter) {
  uint32_t size = 0;
  const char* collection = nullptr;
  const bson_oid_t* oid = nullptr;
  bson_iter_dbpointer(iter, &size, &collection, &oid);
  return "DbPointer(" + debug_quoted(lossy(collection, size)) + ", " + oid_text(oid) + ")";
}

std::string code_with_scope_text(const bson_iter_t* iter) {
  uint32_t size = 0;
  uint32_t scope_size = 0;
  const uint8_t* scope = nullptr;
  const char* code = bson_iter_codewscope(iter, &size, &scope_size, &scope);
  return "JavaScriptCodeWithScope { code: " + debug_quoted(lossy(code, size)) +
         ", scope: " + std::to_string(scope_size) + " bytes }";
}

}  // namespace

// The first place given stays, so an error keeps the position closest to where it was met when
// outer levels offer theirs.
void BsonError::place_at_key(std::string_view key) {
  if (!place_) place_ = " at key \"" + std::string(key) + "\"";
}

void BsonError::place_at_index(uint64_t index) {
  if (!place_) place_ = " at array index " + std::to_string(index);
}

// With the place of array index 2, kind K and message M the text is "BSON error at array index 2.
// Kind: K. Message: M."; a missing place or an empty message is left out.
std::string BsonError::display() const {
  std::string text = "BSON error";
  if (place_) text += *place_;
  text += ". Kind: ";
  text += kind_;
  if (!message_.empty()) text += ". Message: " + message_;
  text += ".";
  return text;
}

// Checks the frame only; the elements inside are checked one at a time by next(). The size test
// comes first because the two tests after it read the first four bytes and the last one.
vorn::Result<void, BsonError> check_document(std::span<const uint8_t> bytes) {
  if (bytes.size() < MIN_DOCUMENT_SIZE) return vorn::Err{BsonError(BsonError::MALFORMED, "document too short")};
  // The stored length must match exactly, so bytes left over after the document are refused as
  // well as a cut one.
  if (vorn::load_le<uint32_t>(bytes.data()) != bytes.size())
    return vorn::Err{BsonError(BsonError::MALFORMED, "document length incorrect")};
  if (bytes.back() != 0) return vorn::Err{BsonError(BsonError::MALFORMED, "document not null-terminated")};
  return vorn::ok();
}

// The document must have passed check_document, or the check below fails. The reader keeps a
// pointer to the enclosing reader and walks the bytes in place, so both must outlive it. Depth is
// 0 at the top and grows by one per level.
BsonReader::BsonReader(std::span<const uint8_t> document, bool is_array, const BsonReader* enclosing)
    : enclosing_(enclosing), depth_(enclosing != nullptr ? enclosing->depth_ + 1 : 0), is_array_(is_array) {
  // libbson checks the same three things again; a document that passed ours passes its.
  VORN_CHECK(bson_iter_init_from_data(&iter_, document.data(), document.size()),
             "assertion failed: a checked document opens for reading");
}

// In an array the place is the counted position, not the key stored with the element.
BsonError BsonReader::placed(BsonError error) const {
  if (is_array_) {
    error.place_at_index(index_);
  } else {
    error.place_at_key(name_);
  }
  return error;
}

// For faults met before the element has a usable name: the place is then the element of the outer
// document that holds this one. At the top level the error stays without a place.
BsonError BsonReader::enclosed(BsonError error) const {
  return enclosing_ != nullptr ? enclosing_->placed(std::move(error)) : error;
}

// Gives true on an element, false at the end and an error on a fault. The index moves only from
// the second call on, so the first element has index 0.
vorn::Result<bool, BsonError> BsonReader::next() {
  if (started_) ++index_;
  started_ = true;
  if (!bson_iter_next(&iter_)) {
    // libbson ends the walk the same way at the end and at a fault; only a fault leaves
    // the offset where it was met.
    if (iter_.err_off != 0) return vorn::Err{enclosed(BsonError(BsonError::MALFORMED, "malformed element"))};
    return false;
  }
  const char* key = bson_iter_key_unsafe(&iter_);
  const size_t key_size = bson_iter_key_len(&iter_);
  // The name is checked before name_ takes it, so a bad one is reported through enclosed():
  // placed() would still give the key of the element before.
  if (const auto error = vorn::first_utf8_error({reinterpret_cast<const uint8_t*>(key), key_size}))
    return vorn::Err{enclosed(BsonError(BsonError::INVALID_UTF8, "field name: " + utf8_error_text(*error)))};
  name_ = std::string_view(key, key_size);
  // Strings and nested documents are checked here because as_utf8() returns its text unchecked,
  // and a nested BsonReader accepts only a frame that passed check_document. Other types are
  // passed on without a further check.
  switch (type()) {
    case BSON_TYPE_UTF8: {
      const std::string_view text = as_utf8();
      if (const auto error = vorn::first_utf8_error({reinterpret_cast<const uint8_t*>(text.data()), text.size()}))
        return vorn::Err{placed(BsonError(BsonError::INVALID_UTF8, utf8_error_text(*error)))};
      break;
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      auto checked = check_document(as_nested());
      if (checked.is_err()) return vorn::Err{placed(checked.take_error())};
      break;
    }
    default:
      break;
  }
  return true;
}

// Only for a string element, since the unsafe libbson call does not test the type. The view points
// into the document, leaves out the final NUL and may hold NULs of its own.
std::string_view BsonReader::as_utf8() const {
  size_t size = 0;
  const char* text = bson_iter_utf8_unsafe(&iter_, &size);
  return {text, size};
}

// The subtype is not returned. The span points into the document.
std::span<const uint8_t> BsonReader::as_binary() const {
  bson_subtype_t subtype;
  uint32_t size = 0;
  const uint8_t* bytes = nullptr;
  bson_iter_binary(&iter_, &subtype, &size, &bytes);
  return {bytes, size};
}

// libbson has one call for arrays and one for documents, and each answers only for its own type.
// Once next() has returned true, the span is fit for a nested BsonReader.
std::span<const uint8_t> BsonReader::as_nested() const {
  uint32_t size = 0;
  const uint8_t* bytes = nullptr;
  if (type() == BSON_TYPE_ARRAY) {
    bson_iter_array(&iter_, &size, &bytes);
  } else {
    bson_iter_document(&iter_, &size, &bytes);
  }
  return {bytes, size};
}

// Types without a case here, such as the ones the writer puts down, get only their number: a
// 32-bit integer reads "element of type 16".
std::string BsonReader::debug_text() const {
  switch (type()) {
    case BSON_TYPE_OID:
      return oid_text(bson_iter_oid(&iter_));
    case BSON_TYPE_TIMESTAMP:
      return timestamp_text(&iter_);
    case BSON_TYPE_SYMBOL: {
      uint32_t size = 0;
      const char* text = bson_iter_symbol(&iter_, &size);
      return "Symbol(" + debug_quoted(lossy(text, size)) + ")";
    }
    case BSON_TYPE_DECIMAL128:
      return decimal128_text(&iter_);
    case BSON_TYPE_UNDEFINED:
      return "Undefined";
    case BSON_TYPE_MAXKEY:
      return "MaxKey";
    case BSON_TYPE_MINKEY:
      return "MinKey";
    case BSON_TYPE_DBPOINTER:
      return dbpointer_text(&iter_);
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(&iter_, &options);
      // BSON stores both parts as NUL-terminated strings without a length, so strlen finds their
      // ends.
      return "RegularExpression { pattern: " + debug_quoted(lossy(pattern, std::strlen(pattern))) +
             ", options: " + debug_quoted(lossy(options, std::strlen(options))) + " }";
    }
    case BSON_TYPE_CODE: {
      uint32_t size = 0;
      const char* code = bson_iter_code(&iter_, &size);
      return "JavaScriptCode(" + debug_quoted(lossy(code, size)) + ")";
    }
    case BSON_TYPE_CODEWSCOPE:
      return code_with_scope_text(&iter_);
    default:
      return "element of type " + std::to_string(static_cast<int>(type()));
  }
}

// The capacity must be at least 5, for the empty document written below, and less than
// HUGE_PAGE_SIZE, because release() tells heap memory from a mapping by size alone. length_ is not
// set here; BsonWriter::finish() does that.
BsonBytes::BsonBytes(size_t capacity) {
  data_ = static_cast<uint8_t*>(std::malloc(capacity));
  if (data_ == nullptr) throw std::bad_alloc();
  capacity_ = held_ = capacity;
  const uint8_t empty[MIN_DOCUMENT_SIZE] = {5, 0, 0, 0, 0};
  std::memcpy(data_, empty, sizeof(empty));
}

// The source is left with a null pointer, so its destructor frees nothing. held_ has to travel
// with the pointer, as it decides how the memory is given back.
BsonBytes::BsonBytes(BsonBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      held_(std::exchange(other.held_, 0)),
      length_(std::exchange(other.length_, 0)) {}

BsonBytes& BsonBytes::operator=(BsonBytes&& other) noexcept {
  // Without this test, assigning an object to itself would free the very bytes it is about to
  // take.
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    held_ = std::exchange(other.held_, 0);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

BsonBytes::~BsonBytes() { release(); }

// held_ tells where the memory came from: reserve() maps sizes from HUGE_PAGE_SIZE up and uses the
// heap below that. The fields are cleared, so a second call does nothing.
void BsonBytes::release() noexcept {
  if (data_ == nullptr) return;
  if (held_ >= vorn::HUGE_PAGE_SIZE) {
    // Not kept: a document goes once its value is in the leaf, and a get that follows
    // builds its bytes object on the pages this frees.
    vorn::unmap_huge(data_, 0, held_, false);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  held_ = capacity_ = length_ = 0;
}

// Rounds up to a power of two, so 300 bytes needed give 512, and repeated small appends seldom
// copy. On failure the old buffer and its sizes stay as they were. On success the bytes may have
// moved, so pointers into the old buffer are dead.
bool BsonBytes::reserve(size_t needed) noexcept {
  if (needed <= capacity_) return true;
  const size_t capacity = std::bit_ceil(needed);
  uint8_t* grown = nullptr;
  if (capacity < vorn::HUGE_PAGE_SIZE) {
    grown = static_cast<uint8_t*>(std::realloc(data_, capacity));
    if (grown == nullptr) return false;
  } else {
    // A large document gets a mapping of its own, and the value that made it large is
    // copied onto huge pages. Not cleared: the old bytes are copied in below and the writer
    // writes every later one before it reads it (nothing past the document's length is
    // ever read).
    grown = vorn::map_huge(0, capacity, false);
    if (grown == nullptr) return false;
    std::memcpy(grown, data_, std::min(held_, capacity));
    // Only after the copy, which reads the old buffer. The fields it clears are set again below.
    release();
  }
  data_ = grown;
  capacity_ = held_ = capacity;
  return true;
}

// bytes_ already holds an empty document, hence the starting length. buffer_ and refusals_ point
// into this object, and nested writers copy both pointers, so it must stay in place while they are
// in use.
BsonWriter::BsonWriter()
    : bytes_(INITIAL_DOCUMENT_CAPACITY), buffer_(&bytes_), length_(MIN_DOCUMENT_SIZE), refusals_(&own_refusals_) {}

// Adds an empty document or array to the parent and then grows it in place at the end of the
// shared buffer. When that element is refused, buffer_ and parent_ stay null: later appends do
// nothing, and the parent is not blocked.
BsonWriter::BsonWriter(BsonWriter& parent, std::string_view name, bool is_array)
    : length_(MIN_DOCUMENT_SIZE), enclosing_(parent.enclosing_ + 1), refusals_(parent.refusals_) {
  uint8_t* empty = parent.append_element(is_array ? ARRAY : DOCUMENT, name, MIN_DOCUMENT_SIZE);
  // Left out when it does not fit: the document is refused, and this writer's elements
  // are left out with it.
  if (empty == nullptr) return;
  vorn::store_le<uint32_t>(empty, MIN_DOCUMENT_SIZE);
  empty[MIN_DOCUMENT_SIZE - 1] = 0;
  buffer_ = parent.buffer_;
  // Kept as an offset, since growing the buffer can move it.
  start_ = static_cast<size_t>(empty - buffer_->data_);
  parent_ = &parent;
  parent.child_open_ = true;
}

// Ends a nested writer that was left open, so that the parent counts its bytes and takes elements
// again. The parent must therefore still exist.
BsonWriter::~BsonWriter() {
  if (parent_ != nullptr && open_) end();
}

bool BsonWriter::make_room(size_t element) {
  // Null in a nested writer that was refused and in a finished top-level one.
  if (buffer_ == nullptr) return false;
  const size_t needed = used() + element;
  // The buffer never grows past the limit below, so room in it needs no more checks.
  if (needed <= buffer_->capacity_) [[likely]]
    return true;
  // No document passes 1 GiB, the largest power of two that BSON's signed 32-bit
  // lengths can tell; the length fields written below cannot overflow then.
  if (needed > (size_t{INT32_MAX} + 1) / 2) {
    // The mark stays even if a smaller element fits later, so finish() never returns a document
    // with an element missing.
    refusals_->too_large = true;
    return false;
  }
  if (buffer_->reserve(needed)) return true;
  // Keeps the size of the first failure, rounded as reserve() rounds it, so the message names the
  // amount that was asked for.
  if (!refusals_->out_of_memory) refusals_->out_of_memory = std::bit_ceil(needed);
  return false;
}

// BSON names end at their first NUL, so one inside would cut the name and turn the rest into
// payload. The part before it is written, "a" for "a", NUL, "b", which keeps the buffer well
// formed, while the full name is noted and makes finish() fail.
std::string_view BsonWriter::checked_name(std::string_view name) {
  const void* nul = std::memchr(name.data(), 0, name.size());
  if (nul == nullptr) return name;
  if (!refusals_->interior_nul_name) refusals_->interior_nul_name = std::string(name);
  return name.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - name.data()));
}

void BsonWriter::store_length() {
  vorn::store_le<uint32_t>(buffer_->data_ + start_, static_cast<uint32_t>(length_));
}

// Writes the type, name and final NUL, and returns where the caller must put exactly `payload`
// bytes, or null when the element is refused. An int32 named "a" in an empty document takes 1 + 1
// + 1 + 4 = 7 bytes: the type goes to offset 4, the value to 7 through 10, the new NUL to 11, and
// the length becomes 12.
uint8_t* BsonWriter::append_element(uint8_t type, std::string_view name, size_t payload) {
  // length_ still counts the open nested document as empty, so an element added now would
  // overwrite its contents.
  VORN_CHECK(!child_open_, "assertion failed: a BSON document takes no element while a nested one is open");
  const std::string_view written = checked_name(name);
  const size_t element = 1 + written.size() + 1 + payload;
  // This may move the buffer, so the write position is worked out only afterwards.
  if (!make_room(element)) return nullptr;
  // The element goes where the document's final NUL was, and a new NUL after it.
  uint8_t* at = buffer_->data_ + start_ + length_ - 1;
  *at++ = type;
  std::memcpy(at, written.data(), written.size());
  at += written.size();
  *at++ = 0;
  at[payload] = 0;
  length_ += element;
  store_length();
  return at;
}

// A null has no payload, so there is nothing to write at the returned place.
void BsonWriter::append_null(std::string_view name) { append_element(NULL_VALUE, name, 0); }

void BsonWriter::append_bool(std::string_view name, bool value) {
  if (uint8_t* at = append_element(BOOL, name, 1)) *at = value ? 1 : 0;
}

void BsonWriter::append_int32(std::string_view name, int32_t value) {
  if (uint8_t* at = append_element(INT32, name, 4)) vorn::store_le<int32_t>(at, value);
}

void BsonWriter::append_int64(std::string_view name, int64_t value) {
  if (uint8_t* at = append_element(INT64, name, 8)) vorn::store_le<int64_t>(at, value);
}

void BsonWriter::append_double(std::string_view name, double value) {
  if (uint8_t* at = append_element(DOUBLE, name, 8)) vorn::store_le<uint64_t>(at, std::bit_cast<uint64_t>(value));
}

// The value is copied as given, without a UTF-8 check; NULs inside are kept, as the length comes
// first. "ab" takes 4 + 2 + 1 = 7 bytes of payload and stores the length 3.
void BsonWriter::append_utf8(std::string_view name, std::string_view value) {
  uint8_t* at = append_element(UTF8, name, 4 + value.size() + 1);
  if (at == nullptr) return;
  // The length counts the string's own final NUL.
  vorn::store_le<uint32_t>(at, static_cast<uint32_t>(value.size() + 1));
  std::memcpy(at + 4, value.data(), value.size());
  at[4 + value.size()] = 0;
}

void BsonWriter::append_binary(std::string_view name, std::span<const uint8_t> value) {
  uint8_t* at = append_element(BINARY, name, 4 + 1 + value.size());
  if (at == nullptr) return;
  // Unlike a string's length, this one counts the data alone, without the subtype byte.
  vorn::store_le<uint32_t>(at, static_cast<uint32_t>(value.size()));
  at[4] = GENERIC_BINARY;
  std::memcpy(at + 5, value.data(), value.size());
}

void BsonWriter::append_datetime(std::string_view name, int64_t milliseconds) {
  if (uint8_t* at = append_element(DATE_TIME, name, 8)) vorn::store_le<int64_t>(at, milliseconds);
}

// Adds the growth of this document to its direct parent only, so nested writers must end from the
// innermost outwards. If a parent of 13 bytes holds a nested document that grew from 5 to 12, its
// length becomes 20, and its NUL goes to offset 19, right behind the nested one.
void BsonWriter::end() {
  VORN_CHECK(open_, "assertion failed: a nested BSON writer is ended once");
  open_ = false;
  // A top-level writer, or a nested one that was refused, has no parent to update.
  if (parent_ == nullptr) return;
  // The parent counted this document as empty; its final NUL follows this one's.
  parent_->child_open_ = false;
  parent_->length_ += length_ - MIN_DOCUMENT_SIZE;
  buffer_->data_[parent_->start_ + parent_->length_ - 1] = 0;
  parent_->store_length();
}

// Each nested writer must have ended before this, since only end() adds its bytes to length_. Of
// several refusals one is reported: a bad name first, then the size limit, then memory.
vorn::Result<BsonBytes, BsonError> BsonWriter::finish() {
  VORN_CHECK(parent_ == nullptr && buffer_ == &bytes_, "assertion failed: a top-level BSON writer is finished once");
  if (refusals_->interior_nul_name)
    return vorn::Err{BsonError(BsonError::MALFORMED,
                               "cstring with interior null: " + debug_quoted(*refusals_->interior_nul_name))};
  if (refusals_->too_large)
    return vorn::Err{BsonError(BsonError::MALFORMED, "document larger than the BSON size limit")};
  if (refusals_->out_of_memory)
    return vorn::Err{BsonError(BsonError::OUT_OF_MEMORY,
                               "cannot allocate " + std::to_string(*refusals_->out_of_memory) + " bytes")};
  // Marks the writer as finished: another finish() fails the check above, and later appends are
  // dropped by make_room().
  buffer_ = nullptr;
  bytes_.length_ = length_;
  return std::move(bytes_);
}

// The name of an array element, such as "12" for index 12. The largest index has 20 digits, so the
// conversion always fits. The view points into the caller's buffer and has no final NUL.
std::string_view BsonWriter::index_name(uint64_t index, char (&buffer)[24]) {
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), index);
  return {buffer, static_cast<size_t>(result.ptr - buffer)};
}

}  // namespace tarvex
