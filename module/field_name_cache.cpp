#include "module/field_name_cache.h"

#include <cstring>

namespace tarvex {

namespace {

// Longer names are made afresh: they are rare, and comparing them costs what making them does.
constexpr size_t MAX_CACHED_SIZE = 32;
constexpr size_t BUCKETS = 512;

struct Slot {
  // An owned reference, kept for the life of the process once filled.
  PyObject* text = nullptr;
  uint8_t size = 0;
  char bytes[MAX_CACHED_SIZE];

  bool holds(std::string_view name) const {
    return text != nullptr && size == name.size() && std::memcmp(bytes, name.data(), name.size()) == 0;
  }
};

// Two slots a bucket, so two names of one document that share a bucket do not keep
// pushing each other out.
struct Bucket {
  Slot ways[2];
  uint8_t next_victim = 0;
};

std::array<Bucket, BUCKETS>& buckets() {
  static std::array<Bucket, BUCKETS> cache;
  return cache;
}

Bucket& bucket_of(std::string_view name) {
  uint32_t hash = 2166136261u;
  for (const char byte : name) hash = (hash ^ static_cast<uint8_t>(byte)) * 16777619u;
  return buckets()[hash % BUCKETS];
}

PyResult<PyRef> new_text(std::string_view name) {
  PyRef text(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  if (!text) return py_failure();
  return text;
}

}  // namespace

PyResult<PyRef> field_name_object(std::string_view name) {
  if (name.size() > MAX_CACHED_SIZE) return new_text(name);
  Bucket& bucket = bucket_of(name);
  for (const Slot& way : bucket.ways) {
    if (way.holds(name)) return PyRef::borrowed(way.text);
  }
  Slot& slot = bucket.ways[bucket.next_victim];
  bucket.next_victim ^= 1;
  PyRef text = VORN_TRY(new_text(name));
  // Hashing now stores the hash in the object, so every dict it goes into skips it.
  if (PyObject_Hash(text.get()) == -1) return py_failure();
  Py_XDECREF(slot.text);
  slot.text = PyRef::borrowed(text.get()).release();
  slot.size = static_cast<uint8_t>(name.size());
  std::memcpy(slot.bytes, name.data(), name.size());
  return text;
}

}  // namespace tarvex
