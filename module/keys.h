#pragma once

// The key codec: Python keys to the order-preserving bytes a collection stores them
// under, prefixes to the bytes every matching key begins with, and stored bytes back.
//
// A key is a list of components, one per item of a tuple key (one for a bare key). Each
// is its tag byte (1 int, 2 str, 3 bytes) and body: an int as its 8 bytes big-endian with
// the sign bit inverted; a text or byte string with every 0x00 written 0x00 0xFF and a
// 0x00 after it. Bytewise comparison of the results orders ints numerically, before texts
// in code-point order, before byte strings, and a key before every longer key it leads.

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/db.h"
#include "module/py_ref.h"
#include "module/py_result.h"

namespace tarvex {

// One component of a key: Int, Str (UTF-8 text) or Bytes, in tag order.
using KeyComponent = std::variant<int64_t, std::string, std::vector<uint8_t>>;

// The components of a key: a tuple's items in order, or the one component of any other
// object. A component is a `str` (subclasses through their `str()`), a `bytes`, or an
// `int` in the signed 64-bit range; never a `bool`. Fails with TypeError, ValueError
// (UnicodeEncodeError for a text holding a lone surrogate, which has no UTF-8 form), or
// what reading a type's name or `str()` raises.
PyResult<std::vector<KeyComponent>> key_components(PyObject* key);

// key_components for a key about to be stored. One whose encoding would be longer than
// the engine's key limit (vorn::MAX_PART_LENGTH) is refused with the module's `Error`
// carrying the engine's TooLarge text and that length; the length is found from the
// parts as the Python objects hold them, before anything is copied.
PyResult<std::vector<KeyComponent>> storable_key_components(PyObject* key);

// The encoded key, in one buffer of exactly its length.
std::vector<uint8_t> encode_key(const std::vector<KeyComponent>& components);

// encode_key(key_components(key)) (storable_encoded_key: of storable_key_components),
// with the same failures, built from the parts where the Python objects hold them: the
// result is the only copy.
PyResult<std::vector<uint8_t>> encoded_key(PyObject* key);
PyResult<std::vector<uint8_t>> storable_encoded_key(PyObject* key);

// One part of a key as its Python object holds it, nothing copied: an int, or the body
// of a text or byte string borrowed from `holder` (for a `str` subclass, the new object
// its `__str__` returned; none when the body lies elsewhere).
struct KeyPart {
  uint8_t tag;
  int64_t number;
  std::span<const uint8_t> body;
  PyRef holder;
};

// The encoded lengths of key parts. A tuple repeats references, not bytes: one long
// text may stand in a key many times over. Each body of some length is measured once
// (by where it lies), so that a key costs time in proportion to the memory it holds,
// not to the length of its encoding.
class PartLengths {
 public:
  // 9 for an int; the tag, the body with every 0x00 escaped, and the terminator for a
  // text or byte string.
  uint64_t of(const KeyPart& part);

  // The length of the parts' encoding (UINT64_MAX when it does not fit). Once the sum
  // passes `stop_above` the parts after are not measured: the result is then just some
  // length above `stop_above`.
  uint64_t sum(std::span<const KeyPart> parts, uint64_t stop_above);

 private:
  std::unordered_map<const uint8_t*, uint64_t> measured_;
};

// The key of a lookup or of a range bound. A key that fits within `max_length` bytes
// (every key that can be stored, by default) is encoded: held inline up to INLINE_BYTES
// (every int key, short texts and small tuples), so that a point read allocates nothing
// for its key; a longer one is on the heap. A longer key cannot be stored, so it equals
// no stored key and leads none; it is kept as its parts, unencoded (it may be gigabytes
// long while the key names one short text many times), and only heads of it are made.
class LookupKey {
 public:
  static constexpr size_t INLINE_BYTES = 48;

  // Whether the key is longer than the `max_length` it was made for.
  bool too_long() const { return !parts_.empty(); }

  // The encoding; empty for a key too long.
  std::span<const uint8_t> bytes() const {
    if (!heap_.empty()) return heap_;
    return {inline_.data(), size_};
  }

  // The first `length` bytes of the encoding, or all of it when it is shorter.
  std::vector<uint8_t> head(uint64_t length) const;

 private:
  friend PyResult<LookupKey> lookup_key(PyObject* key, uint64_t max_length);

  std::array<uint8_t, INLINE_BYTES> inline_;
  size_t size_ = 0;
  std::vector<uint8_t> heap_;
  // Only for a key too long: its parts in order, never empty (the empty tuple is short).
  std::vector<KeyPart> parts_;
};

// The key as a LookupKey, with the failures of encoded_key: a key too long is a
// LookupKey too, not a failure.
PyResult<LookupKey> lookup_key(PyObject* key, uint64_t max_length = vorn::MAX_PART_LENGTH);

// The bytes every key matching the prefix begins with: a tuple's whole encoded key, or a
// `str` or `bytes` tag and escaped body without the terminator. An int is refused. None
// when the bytes would be longer than `max_length`, which no stored key is (by default):
// then no key can match, and the prefix is not encoded.
PyResult<std::optional<std::vector<uint8_t>>> encode_prefix(PyObject* prefix,
                                                            uint64_t max_length = vorn::MAX_PART_LENGTH);

// The components of stored key bytes, or the text of why they do not decode.
vorn::Result<std::vector<KeyComponent>, std::string> decode_key_components(std::span<const uint8_t> bytes);

// The Python key of stored bytes: the one component's object, or a tuple of them when
// there are none or several. Fails with the module's `Error`.
PyResult<PyRef> decode_key(std::span<const uint8_t> bytes);

PyResult<PyRef> key_component_to_py(const KeyComponent& component);

}  // namespace tarvex
