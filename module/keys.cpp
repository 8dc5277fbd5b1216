#include "module/keys.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>

#include "engine/db.h"
#include "module/error.h"
#include "module/py_text.h"
#include "module/utf8_text.h"

namespace tarvex {

namespace {

constexpr uint8_t INT_TAG = 0x01;
constexpr uint8_t STR_TAG = 0x02;
constexpr uint8_t BYTES_TAG = 0x03;
constexpr uint64_t SIGN_BIT = 0x8000000000000000ULL;

std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The length of a text or byte string body escaped: every 0x00 followed by 0xFF. A key
// may be gigabytes long: the zeros are counted in runs that a byte-wide counter holds,
// which the compiler turns into wide compares.
uint64_t escaped_length(std::span<const uint8_t> body) {
  uint64_t length = body.size();
  while (!body.empty()) {
    const size_t run = std::min<size_t>(body.size(), 255);
    uint8_t zeros = 0;
    for (size_t i = 0; i < run; ++i) zeros += body[i] == 0 ? 1 : 0;
    length += zeros;
    body = body.subspan(run);
  }
  return length;
}

// Where encoded bytes go: a vector that grows, a buffer already known to have room for
// the whole key (a lookup's inline one), or a capped one (below).
struct RoomyBuffer {
  uint8_t* at;
};

void append_byte(std::vector<uint8_t>& out, uint8_t byte) { out.push_back(byte); }
void append_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
void append_byte(RoomyBuffer& out, uint8_t byte) { *out.at++ = byte; }
void append_bytes(RoomyBuffer& out, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  std::memcpy(out.at, bytes.data(), bytes.size());
  out.at += bytes.size();
}

KeyComponent owned(const KeyPart& part) {
  if (part.tag == INT_TAG) return KeyComponent(part.number);
  if (part.tag == STR_TAG) return KeyComponent(std::string(part.body.begin(), part.body.end()));
  return KeyComponent(std::vector<uint8_t>(part.body.begin(), part.body.end()));
}

PyResult<KeyPart> key_part(PyObject* object) {
  if (Py_IS_TYPE(object, &PyBool_Type)) return raise(PyExc_TypeError, "bool is not a valid key type");
  if (PyUnicode_Check(object)) {
    PyRef text = VORN_TRY(str_of(object));
    const std::string_view utf8 = VORN_TRY(stored_utf8(text.get()));
    return KeyPart{STR_TAG, 0, as_bytes(utf8), std::move(text)};
  }
  if (PyBytes_Check(object)) {
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(object, &bytes, &size) < 0) return py_failure();
    return KeyPart{BYTES_TAG, 0, {reinterpret_cast<const uint8_t*>(bytes), static_cast<size_t>(size)},
                   PyRef::borrowed(object)};
  }
  if (PyLong_Check(object)) {
    const long long value = PyLong_AsLongLong(object);
    if (value == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return raise(PyExc_ValueError, "int key outside 64-bit range");
    }
    return KeyPart{INT_TAG, int64_t{value}, {}, PyRef()};
  }
  const std::string name = VORN_TRY(type_name(object));
  return raise(PyExc_TypeError, "invalid key type " + name + " (expected str | int | bytes | tuple of those)");
}

// The parts of a tuple key's items, in order.
PyResult<std::vector<KeyPart>> item_parts(PyObject* key) {
  std::vector<KeyPart> parts;
  parts.reserve(4);
  const Py_ssize_t size = PyTuple_Size(key);
  for (Py_ssize_t i = 0; i < size; ++i) {
    // A tuple holds its items for as long as it lives, and the key is held by the
    // caller; the strong reference still guards against a `__str__` that reaches the
    // tuple through some other path.
    PyRef item = PyRef::borrowed(PyTuple_GetItem(key, i));
    if (!item) return py_failure();
    parts.push_back(VORN_TRY(key_part(item.get())));
  }
  return parts;
}

// The whole length of the parts' encoding, once it is known to be at most `max_length`;
// a longer key is refused with the engine's TooLarge text and that length.
PyResult<uint64_t> length_within(std::span<const KeyPart> parts, uint64_t max_length) {
  PartLengths lengths;
  const uint64_t length = lengths.sum(parts, UINT64_MAX);
  if (length > max_length) return PendingError(vorn::EngineError::too_large(length)).raise();
  return length;
}

// The parts of `key`, its one part in `one` (a bare key needs no list of parts) or a
// tuple's items in `many`.
PyResult<std::span<const KeyPart>> parts_of(PyObject* key, std::optional<KeyPart>& one,
                                            std::vector<KeyPart>& many) {
  if (!PyTuple_Check(key)) {
    one.emplace(VORN_TRY(key_part(key)));
    return std::span<const KeyPart>(&*one, 1);
  }
  many = VORN_TRY(item_parts(key));
  return std::span<const KeyPart>(many);
}

// The components of a key, copied only once the length of their encoding is known to be
// at most `max_length`; a longer key has copied nothing.
PyResult<std::vector<KeyComponent>> components_within(PyObject* key, uint64_t max_length) {
  std::optional<KeyPart> one;
  std::vector<KeyPart> many;
  const std::span<const KeyPart> parts = VORN_TRY(parts_of(key, one, many));
  VORN_TRY(length_within(parts, max_length));
  std::vector<KeyComponent> components;
  components.reserve(parts.size());
  for (const KeyPart& part : parts) components.push_back(owned(part));
  return components;
}

// Takes what fits of the bytes written to it, up to `room`, and drops the rest: a head of
// a key from its parts.
struct CappedBuffer {
  std::vector<uint8_t> bytes;
  size_t room;
};

size_t room_left(const CappedBuffer& out) { return out.room - out.bytes.size(); }
size_t room_left(const std::vector<uint8_t>&) { return SIZE_MAX; }
size_t room_left(const RoomyBuffer&) { return SIZE_MAX; }

void append_byte(CappedBuffer& out, uint8_t byte) {
  if (room_left(out) > 0) out.bytes.push_back(byte);
}
void append_bytes(CappedBuffer& out, std::span<const uint8_t> bytes) {
  append_bytes(out.bytes, bytes.first(std::min(bytes.size(), room_left(out))));
}

template <class Out>
void append_escaped(Out& out, std::span<const uint8_t> body) {
  while (!body.empty() && room_left(out) > 0) {
    // Searched only as far as the output takes: a head of a long body reads no more.
    const size_t window = std::min(body.size(), room_left(out));
    const auto* zero = static_cast<const uint8_t*>(std::memchr(body.data(), 0, window));
    const size_t run = zero == nullptr ? window : static_cast<size_t>(zero - body.data()) + 1;
    append_bytes(out, body.first(run));
    if (zero != nullptr) append_byte(out, 0xFF);
    body = body.subspan(run);
  }
}

template <class Out>
void append_component(Out& out, uint8_t tag, int64_t number, std::span<const uint8_t> body) {
  if (tag == INT_TAG) {
    // One append of the whole component: every lookup by an int key passes here, and a
    // push per byte costs a capacity check each.
    const uint64_t flipped = static_cast<uint64_t>(number) ^ SIGN_BIT;
    std::array<uint8_t, 9> encoded{tag};
    for (size_t i = 0; i < 8; ++i) encoded[1 + i] = static_cast<uint8_t>(flipped >> (56 - 8 * i));
    append_bytes(out, encoded);
    return;
  }
  append_byte(out, tag);
  append_escaped(out, body);
  append_byte(out, 0);
}

template <class Out>
void append_parts(Out& out, std::span<const KeyPart> parts) {
  for (const KeyPart& part : parts) {
    if (room_left(out) == 0) return;
    append_component(out, part.tag, part.number, part.body);
  }
}

std::vector<uint8_t> encode_parts(std::span<const KeyPart> parts, uint64_t length) {
  std::vector<uint8_t> out;
  out.reserve(length);
  append_parts(out, parts);
  return out;
}

// The encoded key straight from the parts as the Python objects hold them: no part is
// copied but into the result.
PyResult<std::vector<uint8_t>> encoded_within(PyObject* key, uint64_t max_length) {
  std::optional<KeyPart> one;
  std::vector<KeyPart> many;
  const std::span<const KeyPart> parts = VORN_TRY(parts_of(key, one, many));
  return encode_parts(parts, VORN_TRY(length_within(parts, max_length)));
}

uint64_t encoded_length(const KeyComponent& component) {
  if (std::holds_alternative<int64_t>(component)) return 9;
  if (const auto* text = std::get_if<std::string>(&component)) return 2 + escaped_length(as_bytes(*text));
  return 2 + escaped_length(std::get<std::vector<uint8_t>>(component));
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

uint64_t PartLengths::of(const KeyPart& part) {
  if (part.tag == INT_TAG) return 9;
  // Below this a body costs less to measure than to look up.
  constexpr size_t REMEMBERED_FROM = 64;
  if (part.body.size() < REMEMBERED_FROM) return 2 + escaped_length(part.body);
  // A body is known by where it starts: two bodies alive at once start apart unless they
  // are the same object's.
  const auto [at, measuring] = measured_.try_emplace(part.body.data(), 0);
  if (measuring) at->second = 2 + escaped_length(part.body);
  return at->second;
}

uint64_t PartLengths::sum(std::span<const KeyPart> parts, uint64_t stop_above) {
  uint64_t length = 0;
  for (const KeyPart& part : parts) {
    if (length > stop_above) break;
    // A body's escaped length is at least its own: one too long for what is left of
    // `stop_above` needs no measuring.
    const uint64_t at_least = part.tag == INT_TAG ? 9 : 2 + uint64_t{part.body.size()};
    length = saturating_add(length, at_least > stop_above - length ? at_least : of(part));
  }
  return length;
}

PyResult<std::vector<KeyComponent>> key_components(PyObject* key) { return components_within(key, UINT64_MAX); }

PyResult<std::vector<KeyComponent>> storable_key_components(PyObject* key) {
  return components_within(key, vorn::MAX_PART_LENGTH);
}

PyResult<std::vector<uint8_t>> encoded_key(PyObject* key) { return encoded_within(key, UINT64_MAX); }

PyResult<std::vector<uint8_t>> storable_encoded_key(PyObject* key) {
  return encoded_within(key, vorn::MAX_PART_LENGTH);
}

std::vector<uint8_t> encode_key(const std::vector<KeyComponent>& components) {
  uint64_t length = 0;
  for (const auto& component : components) length += encoded_length(component);
  std::vector<uint8_t> out;
  out.reserve(length);
  for (const auto& component : components) {
    if (const auto* value = std::get_if<int64_t>(&component)) {
      append_component(out, INT_TAG, *value, {});
    } else if (const auto* text = std::get_if<std::string>(&component)) {
      append_component(out, STR_TAG, 0, as_bytes(*text));
    } else {
      append_component(out, BYTES_TAG, 0, std::get<std::vector<uint8_t>>(component));
    }
  }
  return out;
}

std::vector<uint8_t> LookupKey::head(uint64_t length) const {
  if (!too_long()) {
    const std::span<const uint8_t> all = bytes();
    const std::span<const uint8_t> first = all.first(static_cast<size_t>(std::min<uint64_t>(length, all.size())));
    return std::vector<uint8_t>(first.begin(), first.end());
  }
  CappedBuffer out{{}, static_cast<size_t>(length)};
  out.bytes.reserve(out.room);
  append_parts(out, parts_);
  return std::move(out.bytes);
}

PyResult<LookupKey> lookup_key(PyObject* key, uint64_t max_length) {
  std::optional<KeyPart> one;
  std::vector<KeyPart> many;
  const std::span<const KeyPart> parts = VORN_TRY(parts_of(key, one, many));
  PartLengths lengths;
  const uint64_t length = lengths.sum(parts, max_length);
  LookupKey encoded;
  if (length > max_length) {
    if (one) {
      encoded.parts_.push_back(std::move(*one));
    } else {
      encoded.parts_ = std::move(many);
    }
    return encoded;
  }
  if (length > LookupKey::INLINE_BYTES) {
    encoded.heap_ = encode_parts(parts, length);
    return encoded;
  }
  RoomyBuffer out{encoded.inline_.data()};
  append_parts(out, parts);
  encoded.size_ = static_cast<size_t>(length);
  return encoded;
}

PyResult<std::optional<std::vector<uint8_t>>> encode_prefix(PyObject* prefix, uint64_t max_length) {
  using Prefix = std::optional<std::vector<uint8_t>>;
  if (PyTuple_Check(prefix)) {
    const std::vector<KeyPart> parts = VORN_TRY(item_parts(prefix));
    PartLengths lengths;
    const uint64_t length = lengths.sum(parts, max_length);
    if (length > max_length) return Prefix();
    return Prefix(encode_parts(parts, length));
  }
  const KeyPart part = VORN_TRY(key_part(prefix));
  if (part.tag == INT_TAG) return raise(PyExc_TypeError, "prefix must be str, bytes, or a tuple of key components");
  // The tag and the escaped body: the part's encoding but for its terminator, so it fits
  // when the whole part is at most one byte longer.
  PartLengths lengths;
  const uint64_t length = lengths.sum(std::span<const KeyPart>(&part, 1), saturating_add(max_length, 1)) - 1;
  if (length > max_length) return Prefix();
  std::vector<uint8_t> out;
  out.reserve(length);
  out.push_back(part.tag);
  append_escaped(out, part.body);
  return Prefix(std::move(out));
}

vorn::Result<std::vector<KeyComponent>, std::string> decode_key_components(std::span<const uint8_t> bytes) {
  std::vector<KeyComponent> components;
  size_t at = 0;
  while (at < bytes.size()) {
    const uint8_t tag = bytes[at++];
    if (tag == INT_TAG) {
      if (bytes.size() - at < 8) return vorn::Err{std::string("truncated int key")};
      uint64_t flipped = 0;
      for (size_t k = 0; k < 8; ++k) flipped = (flipped << 8) | bytes[at + k];
      at += 8;
      components.emplace_back(static_cast<int64_t>(flipped ^ SIGN_BIT));
      continue;
    }
    if (tag != STR_TAG && tag != BYTES_TAG) {
      char text[32];
      std::snprintf(text, sizeof(text), "bad key tag 0x%x", tag);
      return vorn::Err{std::string(text)};
    }
    std::vector<uint8_t> body;
    bool terminated = false;
    while (at < bytes.size()) {
      const uint8_t byte = bytes[at++];
      if (byte != 0) {
        body.push_back(byte);
      } else if (at < bytes.size() && bytes[at] == 0xFF) {
        body.push_back(0);
        ++at;
      } else {
        terminated = true;
        break;
      }
    }
    if (!terminated) return vorn::Err{std::string("unterminated key component")};
    if (tag == BYTES_TAG) {
      components.emplace_back(std::move(body));
      continue;
    }
    if (const auto error = vorn::first_utf8_error(body)) return vorn::Err{utf8_error_text(*error)};
    components.emplace_back(std::string(body.begin(), body.end()));
  }
  return components;
}

PyResult<PyRef> key_component_to_py(const KeyComponent& component) {
  PyObject* object = nullptr;
  if (const auto* value = std::get_if<int64_t>(&component)) {
    object = PyLong_FromLongLong(*value);
  } else if (const auto* text = std::get_if<std::string>(&component)) {
    object = PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
  } else {
    const auto& bytes = std::get<std::vector<uint8_t>>(component);
    object = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                       static_cast<Py_ssize_t>(bytes.size()));
  }
  if (object == nullptr) return py_failure();
  return PyRef(object);
}

PyResult<PyRef> decode_key(std::span<const uint8_t> bytes) {
  const std::vector<KeyComponent> components = VORN_TRY(raised(decode_key_components(bytes)));
  if (components.size() == 1) return key_component_to_py(components.front());
  PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(components.size())));
  if (!tuple) return py_failure();
  for (size_t i = 0; i < components.size(); ++i) {
    PyRef item = VORN_TRY(key_component_to_py(components[i]));
    // PyTuple_SetItem takes the reference over.
    if (PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), item.release()) < 0) return py_failure();
  }
  return tuple;
}

}  // namespace tarvex
