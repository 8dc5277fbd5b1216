// Fuzzes the module's decoders of stored bytes, inside an interpreter started once: the
// key codec's decode_key and the document codec's decode_document. Bytes that do not
// decode must end in a Python exception; bytes that do must survive a round trip (the
// key's components encode to bytes that decode to the same components, and a document
// encodes to bytes that decode and encode to the same bytes again). A crash, a leak, a
// sanitizer report, an exception left set after success or a failed round trip is a
// finding.
//
// Input: one byte choosing the decoder (even: key, odd: document), then the stored bytes.
//
// `decoders_fuzz --write-seeds DIR` writes the seed corpus and exits.

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "module/documents.h"
#include "module/keys.h"

namespace tarvex {
namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "decoders_fuzz: %s\n", what);
  if (PyErr_Occurred()) PyErr_Print();
  std::abort();
}

// A failed decode must leave exactly its exception set; it is cleared for the next input.
template <class T>
bool decoded(const PyResult<T>& result) {
  if (result.is_err()) {
    if (!PyErr_Occurred()) finding("a decoder failed without an exception");
    PyErr_Clear();
    return false;
  }
  if (PyErr_Occurred()) finding("a decoder succeeded with an exception set");
  return true;
}

void fuzz_key(std::span<const uint8_t> bytes) {
  auto components = decode_key_components(bytes);
  PyResult<PyRef> key = decode_key(bytes);
  if (!decoded(key)) {
    if (components.is_ok()) finding("decode_key failed where the components decoded");
    return;
  }
  if (components.is_err()) finding("decode_key succeeded where the components did not decode");
  const Bytes canonical = encode_key(components.value());
  auto again = decode_key_components(canonical);
  if (again.is_err() || again.value() != components.value()) finding("a decoded key did not survive its encoding");
  PyResult<std::vector<KeyComponent>> from_python = key_components(key.value().get());
  if (!decoded(from_python) || encode_key(from_python.value()) != canonical) {
    finding("the Python key encodes to other bytes than its components");
  }
}

void fuzz_document(std::span<const uint8_t> bytes) {
  PyResult<PyRef> document = decode_document(bytes);
  if (!decoded(document)) return;
  if (!PyDict_Check(document.value().get())) finding("decode_document gave something other than a dict");
  PyResult<BsonBytes> first = encode_document(document.value().get());
  if (!decoded(first)) finding("a decoded document could not be encoded");
  PyResult<PyRef> reread = decode_document(first.value().bytes());
  if (!decoded(reread)) finding("an encoded document could not be decoded");
  PyResult<BsonBytes> second = encode_document(reread.value().get());
  if (!decoded(second) || !std::ranges::equal(second.value().bytes(), first.value().bytes())) {
    finding("a document did not survive a round trip");
  }
}

// --- Seeds.

void write_seed(const std::filesystem::path& dir, const std::string& name, uint8_t choice,
                std::span<const uint8_t> bytes) {
  std::ofstream out(dir / name, std::ios::binary);
  out.put(static_cast<char>(choice));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A document of one element: type byte, name "a", body.
Bytes one_element(uint8_t type, const Bytes& body) {
  // Length, type, "a" and its NUL, the body, the document's final NUL.
  Bytes out(7 + body.size() + 1, 0);
  out[4] = type;
  out[5] = 'a';
  std::copy(body.begin(), body.end(), out.begin() + 7);
  const uint32_t length = static_cast<uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(length >> (8 * i));
  return out;
}

PyRef evaluated(const char* source) {
  PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
  PyRef code(Py_CompileString(source, "<seed>", Py_eval_input));
  PyRef value(code ? PyEval_EvalCode(code.get(), globals, globals) : nullptr);
  if (!value) finding("a seed expression failed");
  return value;
}

void write_seeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const char* keys[] = {
      "0", "-1", "2**63-1", "-2**63", "''", "'a\\x00b'", "'\\u00e9\\U0001f600'", "b''", "b'\\x00\\xff\\x00'",
      "()", "(1, 'a', b'\\x00')", "('a', 'b')", "(5, 5, 'x' * 40, b'y' * 40)",
  };
  int n = 0;
  for (const char* source : keys) {
    PyResult<std::vector<KeyComponent>> components = key_components(evaluated(source).get());
    if (!decoded(components)) finding("a seed key did not encode");
    write_seed(dir, "key-" + std::to_string(n++), 0, encode_key(components.value()));
  }
  // Broken keys: a truncated int, an unterminated text, a bad tag, invalid UTF-8.
  for (const Bytes& bytes : {Bytes{1, 0}, Bytes{2, 'a'}, Bytes{2, 'a', 0, 0xFF}, Bytes{4}, Bytes{2, 0xFF, 0},
                             Bytes{2, 0xE2, 0x82, 0}}) {
    write_seed(dir, "key-" + std::to_string(n++), 0, bytes);
  }
  const char* documents[] = {
      "{}",
      "{'a': None, 'b': True, 'c': 1, 'd': 2**40, 'e': 1.5, 'f': 'text', 'g': b'\\x00\\x01'}",
      "{'n': {'m': {'l': [1, [2, [3, {'k': 'v'}]]]}}, 'list': ['a', 1, 2.5, None, False]}",
      "{'when': __import__('datetime').datetime(2020, 1, 1, 12, 30, 15, 250000)}",
      "{'first': __import__('datetime').datetime(1, 1, 1), 'last': __import__('datetime').datetime(9999, 12, 31)}",
      "{'nan': float('nan'), 'inf': float('-inf'), 'big': -2**63, 'text': '\\u00e9' * 20}",
  };
  n = 0;
  for (const char* source : documents) {
    PyResult<BsonBytes> bytes = encode_document(evaluated(source).get());
    if (!decoded(bytes)) finding("a seed document did not encode");
    write_seed(dir, "document-" + std::to_string(n++), 1, bytes.value().bytes());
  }
  // Element types that decoding refuses, and a binary of another subtype, which it reads.
  const std::pair<uint8_t, Bytes> elements[] = {
      {0x05, {2, 0, 0, 0, 4, 'h', 'i'}},
      {0x06, {}},
      {0x07, Bytes(12, 0xAB)},
      {0x0B, {'a', '*', 0, 'i', 0}},
      {0x0C, {2, 0, 0, 0, 'n', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {0x0D, {2, 0, 0, 0, 'x', 0}},
      {0x0E, {2, 0, 0, 0, 's', 0}},
      {0x0F, {22, 0, 0, 0, 2, 0, 0, 0, 'x', 0, 12, 0, 0, 0, 0x10, 'i', 0, 1, 0, 0, 0, 0}},
      {0x11, {1, 0, 0, 0, 2, 0, 0, 0}},
      {0x13, Bytes(16, 0x01)},
      {0x09, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {0x7F, {}},
      {0xFF, {}},
  };
  for (const auto& [type, body] : elements) {
    write_seed(dir, "document-" + std::to_string(n++), 1, one_element(type, body));
  }
}

}  // namespace
}  // namespace tarvex

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Objects through malloc, so that the sanitizers see Python's memory as well.
  setenv("PYTHONMALLOC", "malloc", 1);
  Py_InitializeEx(0);
  for (int i = 1; i + 1 < *argc; ++i) {
    if (std::string((*argv)[i]) == "--write-seeds") {
      tarvex::write_seeds((*argv)[i + 1]);
      std::exit(0);
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> bytes(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    tarvex::fuzz_key(bytes);
  } else {
    tarvex::fuzz_document(bytes);
  }
  return 0;
}
