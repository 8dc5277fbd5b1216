#include "module/bson_adapter.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "engine/db.h"
#include "module/utf8_text.h"

namespace tarvex {

namespace {

constexpr size_t MIN_DOCUMENT_SIZE = 5;
// Room for a usual document, so that it is written without growing its buffer.
constexpr size_t INITIAL_DOCUMENT_CAPACITY = 256;

std::string lossy(const char* text, size_t size) {
  return lossy_utf8({reinterpret_cast<const uint8_t*>(text), size});
}

std::string oid_text(const bson_oid_t* oid) {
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

void BsonError::place_at_key(std::string_view key) {
  if (!place_) place_ = " at key \"" + std::string(key) + "\"";
}

void BsonError::place_at_index(uint64_t index) {
  if (!place_) place_ = " at array index " + std::to_string(index);
}

std::string BsonError::display() const {
  std::string text = "BSON error";
  if (place_) text += *place_;
  text += ". Kind: ";
  text += kind_;
  if (!message_.empty()) text += ". Message: " + message_;
  text += ".";
  return text;
}

vorn::Result<void, BsonError> check_document(std::span<const uint8_t> bytes) {
  if (bytes.size() < MIN_DOCUMENT_SIZE) return vorn::Err{BsonError(BsonError::MALFORMED, "document too short")};
  if (vorn::load_le<uint32_t>(bytes.data()) != bytes.size())
    return vorn::Err{BsonError(BsonError::MALFORMED, "document length incorrect")};
  if (bytes.back() != 0) return vorn::Err{BsonError(BsonError::MALFORMED, "document not null-terminated")};
  return vorn::ok();
}

BsonReader::BsonReader(std::span<const uint8_t> document, bool is_array, const BsonReader* enclosing)
    : enclosing_(enclosing), is_array_(is_array) {
  // libbson checks the same three things again; a document that passed ours passes its.
  VORN_CHECK(bson_iter_init_from_data(&iter_, document.data(), document.size()),
             "assertion failed: a checked document opens for reading");
}

BsonError BsonReader::placed(BsonError error) const {
  if (is_array_) {
    error.place_at_index(index_);
  } else {
    error.place_at_key(name_);
  }
  return error;
}

BsonError BsonReader::enclosed(BsonError error) const {
  return enclosing_ != nullptr ? enclosing_->placed(std::move(error)) : error;
}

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
  if (const auto error = vorn::first_utf8_error({reinterpret_cast<const uint8_t*>(key), key_size}))
    return vorn::Err{enclosed(BsonError(BsonError::INVALID_UTF8, "field name: " + utf8_error_text(*error)))};
  name_ = std::string_view(key, key_size);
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

std::string_view BsonReader::as_utf8() const {
  size_t size = 0;
  const char* text = bson_iter_utf8_unsafe(&iter_, &size);
  return {text, size};
}

std::span<const uint8_t> BsonReader::as_binary() const {
  bson_subtype_t subtype;
  uint32_t size = 0;
  const uint8_t* bytes = nullptr;
  bson_iter_binary(&iter_, &subtype, &size, &bytes);
  return {bytes, size};
}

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

BsonBytes::BsonBytes(size_t capacity) {
  data_ = static_cast<uint8_t*>(std::malloc(capacity));
  if (data_ == nullptr) throw std::bad_alloc();
  capacity_ = held_ = capacity;
  const uint8_t empty[MIN_DOCUMENT_SIZE] = {5, 0, 0, 0, 0};
  std::memcpy(data_, empty, sizeof(empty));
}

BsonBytes::BsonBytes(BsonBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      held_(std::exchange(other.held_, 0)),
      length_(std::exchange(other.length_, 0)) {}

BsonBytes& BsonBytes::operator=(BsonBytes&& other) noexcept {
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

bool BsonBytes::reserve(size_t needed) noexcept {
  if (needed <= capacity_) return true;
  const size_t capacity = std::bit_ceil(needed);
  uint8_t* grown = nullptr;
  if (capacity < vorn::HUGE_PAGE_SIZE) {
    grown = static_cast<uint8_t*>(std::realloc(data_, capacity));
    if (grown == nullptr) return false;
  } else {
    // A large document gets a mapping of its own, and the value that made it large is
    // copied onto huge pages. Not cleared: the old bytes are copied in below and libbson
    // writes every later one before it reads it (nothing past the document's length is
    // ever read).
    grown = vorn::map_huge(0, capacity, false);
    if (grown == nullptr) return false;
    std::memcpy(grown, data_, std::min(held_, capacity));
    release();
  }
  data_ = grown;
  capacity_ = held_ = capacity;
  return true;
}

void* BsonBytes::grow(void*, size_t capacity, void* self) {
  auto* bytes = static_cast<BsonBytes*>(self);
  if (!bytes->reserve(capacity)) {
    std::fprintf(stderr, "Failure to re-allocate memory for a BSON document of %zu bytes\n", capacity);
    std::abort();
  }
  return bytes->data_;
}

BsonWriter::BsonWriter() : bytes_(INITIAL_DOCUMENT_CAPACITY), buffer_(&bytes_), refusals_(&own_refusals_) {
  document_ = bson_new_from_buffer(&bytes_.data_, &bytes_.capacity_, &BsonBytes::grow, &bytes_);
  VORN_CHECK(document_ != nullptr, "assertion failed: libbson takes an empty document");
}

BsonWriter::BsonWriter(BsonWriter& parent, std::string_view name, bool is_array)
    : parent_(&parent), is_array_(is_array), refusals_(parent.refusals_) {
  const int size = parent.checked_name(name);
  const size_t element = 1 + static_cast<size_t>(size) + 1 + MIN_DOCUMENT_SIZE;
  // Left out when it does not fit: the document is refused, and this writer's elements
  // are left out with it.
  if (!parent.make_room(element)) {
    parent_ = nullptr;
    return;
  }
  const bool begun = is_array ? bson_append_array_begin(parent.document_, name.data(), size, &child_)
                              : bson_append_document_begin(parent.document_, name.data(), size, &child_);
  if (!begun) {
    refusals_->too_large = true;
    parent_ = nullptr;
    return;
  }
  buffer_ = parent.buffer_;
  document_ = &child_;
  // The parent's use counts this document's header, the empty document included, which
  // child_ counts itself.
  outside_ = parent.used() - child_.len;
}

BsonWriter::~BsonWriter() {
  if (parent_ != nullptr) {
    if (open_) end();
  } else if (document_ != nullptr) {
    // A top level that was not finished; its buffer goes with bytes_.
    bson_destroy(document_);
  }
}

size_t BsonWriter::used() const { return parent_ != nullptr ? outside_ + child_.len : document_->len; }

bool BsonWriter::make_room(size_t element) {
  if (buffer_ == nullptr) return false;
  const size_t needed = used() + element;
  // The buffer never grows past the limit below, so room in it needs no more checks.
  if (needed <= buffer_->capacity_) [[likely]]
    return true;
  // libbson's own limit: it grows its buffer by powers of two up to INT32_MAX bytes, so
  // no document passes 1 GiB.
  if (needed > (size_t{INT32_MAX} + 1) / 2) {
    refusals_->too_large = true;
    return false;
  }
  if (buffer_->reserve(needed)) return true;
  if (!refusals_->out_of_memory) refusals_->out_of_memory = std::bit_ceil(needed);
  return false;
}

int BsonWriter::checked_name(std::string_view name) {
  if (const void* nul = std::memchr(name.data(), 0, name.size())) {
    if (!refusals_->interior_nul_name) refusals_->interior_nul_name = std::string(name);
    return static_cast<int>(static_cast<const char*>(nul) - name.data());
  }
  if (name.size() > INT_MAX) {
    refusals_->too_large = true;
    return 0;
  }
  return static_cast<int>(name.size());
}

void BsonWriter::note(bool appended) {
  if (!appended) refusals_->too_large = true;
}

void BsonWriter::append_null(std::string_view name) {
  const int size = checked_name(name);
  if (!make_room(2 + static_cast<size_t>(size))) return;
  note(bson_append_null(document_, name.data(), size));
}

void BsonWriter::append_bool(std::string_view name, bool value) {
  const int size = checked_name(name);
  if (!make_room(3 + static_cast<size_t>(size))) return;
  note(bson_append_bool(document_, name.data(), size, value));
}

void BsonWriter::append_int32(std::string_view name, int32_t value) {
  const int size = checked_name(name);
  if (!make_room(6 + static_cast<size_t>(size))) return;
  note(bson_append_int32(document_, name.data(), size, value));
}

void BsonWriter::append_int64(std::string_view name, int64_t value) {
  const int size = checked_name(name);
  if (!make_room(10 + static_cast<size_t>(size))) return;
  note(bson_append_int64(document_, name.data(), size, value));
}

void BsonWriter::append_double(std::string_view name, double value) {
  const int size = checked_name(name);
  if (!make_room(10 + static_cast<size_t>(size))) return;
  note(bson_append_double(document_, name.data(), size, value));
}

void BsonWriter::append_utf8(std::string_view name, std::string_view value) {
  const int size = checked_name(name);
  if (value.size() > INT_MAX) return note(false);
  if (!make_room(7 + static_cast<size_t>(size) + value.size())) return;
  note(bson_append_utf8(document_, name.data(), size, value.data(), static_cast<int>(value.size())));
}

void BsonWriter::append_binary(std::string_view name, std::span<const uint8_t> value) {
  const int size = checked_name(name);
  if (value.size() > INT_MAX) return note(false);
  if (!make_room(7 + static_cast<size_t>(size) + value.size())) return;
  note(bson_append_binary(document_, name.data(), size, BSON_SUBTYPE_BINARY, value.data(),
                          static_cast<uint32_t>(value.size())));
}

void BsonWriter::append_datetime(std::string_view name, int64_t milliseconds) {
  const int size = checked_name(name);
  if (!make_room(10 + static_cast<size_t>(size))) return;
  note(bson_append_date_time(document_, name.data(), size, milliseconds));
}

void BsonWriter::end() {
  VORN_CHECK(open_, "assertion failed: a nested BSON writer is ended once");
  open_ = false;
  if (parent_ == nullptr) return;
  note(is_array_ ? bson_append_array_end(parent_->document_, &child_)
                 : bson_append_document_end(parent_->document_, &child_));
}

vorn::Result<BsonBytes, BsonError> BsonWriter::finish() {
  if (refusals_->interior_nul_name)
    return vorn::Err{BsonError(BsonError::MALFORMED,
                               "cstring with interior null: " + debug_quoted(*refusals_->interior_nul_name))};
  if (refusals_->too_large)
    return vorn::Err{BsonError(BsonError::MALFORMED, "document larger than the BSON size limit")};
  if (refusals_->out_of_memory)
    return vorn::Err{BsonError(BsonError::OUT_OF_MEMORY,
                               "cannot allocate " + std::to_string(*refusals_->out_of_memory) + " bytes")};
  bytes_.length_ = document_->len;
  // The document record goes; its buffer, which it never owned, is handed over.
  bson_destroy(document_);
  document_ = nullptr;
  return std::move(bytes_);
}

std::string_view BsonWriter::index_name(uint64_t index, char (&buffer)[24]) {
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), index);
  return {buffer, static_cast<size_t>(result.ptr - buffer)};
}

}  // namespace tarvex
