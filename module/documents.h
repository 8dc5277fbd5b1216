#pragma once

// The document codec: a Python `dict` to the BSON bytes a collection stores, and stored
// bytes back to a new `dict`.
//
// Encoding takes None, bool, int (signed 64-bit), float, str, bytes, datetime.datetime,
// dict and list, tested in that order (so `True` is a boolean, and an int subclass an
// integer); fields keep the dict's iteration order. Failures name the path of the value,
// "$" for the top level, "$.a.b" for fields, "$.a[0]" for list items. Decoding gives
// float, str, dict, list, bytes (of any binary subtype), bool, None, int, and aware UTC
// datetimes exact to the stored millisecond; other stored element types are refused.

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "module/bson_adapter.h"
#include "module/py_ref.h"
#include "module/py_result.h"

namespace tarvex {

// The smallest and largest milliseconds since the epoch that `datetime` can read back
// (the first instant of year 1 and the last millisecond of year 9999, in UTC). Stored
// datetimes are clamped to them, so every stored document can be read again.
inline constexpr int64_t MIN_DATETIME_MILLIS = -62135596800000;
inline constexpr int64_t MAX_DATETIME_MILLIS = 253402300799999;

// The deepest a document nests: documents and arrays at most this many levels inside the
// top level ({"a": {}} nests one level, {"a": [{}]} two). Encoding refuses a deeper
// document, and decoding a deeper stored one (written some other way), with
// RecursionError, whatever the interpreter's recursion limit: both recurse once per
// level, and this many levels take at most about 1.1 MiB of the stack (2.5 MiB in the
// sanitizer build), well inside the 8 MiB a thread is usually given. A thread whose
// stack has less room than a document needs gets RecursionError too, never an overflow.
inline constexpr size_t MAX_DOCUMENT_DEPTH = 1000;

// The BSON bytes of a document. Fails with TypeError, ValueError (UnicodeEncodeError for
// a text value holding a lone surrogate, at any depth; "duplicate field name at {}" for
// two keys of one text), the module's `Error` (the writer's refusal), MemoryError when
// the bytes need more memory than is left, RecursionError when it nests too deeply
// (above), or what Python code called on the way raises. A `dict` that changes while it
// is walked, or a subclass whose `__iter__` disagrees with the items it holds, fails with
// RuntimeError ("dictionary changed size during iteration at {}", "dictionary keys
// changed during iteration at {}", naming the dict's path).
PyResult<BsonBytes> encode_document(PyObject* object);

// A new `dict` from stored bytes; fails with the module's `Error`, RecursionError when it
// nests too deeply (above), or what the datetime calls raise. A datetime reads back
// through the class and the UTC that the module `datetime` names at that moment, as the
// stored instant.
PyResult<PyRef> decode_document(std::span<const uint8_t> bytes);

// A new `dict` from a document that already passed the whole-document check.
PyResult<PyRef> document_to_dict(std::span<const uint8_t> document);

// The stored milliseconds of an instant `microseconds` after 1970 (before it when
// negative): the nearest millisecond, a tie going to the later one on both sides of
// 1970, then clamped to the readable range above.
int64_t microseconds_to_millis(int64_t microseconds);

}  // namespace tarvex
