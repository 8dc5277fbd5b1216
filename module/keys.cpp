#include "module/keys.h"

#include <cstdio>
#include <cstring>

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

void append_escaped(std::vector<uint8_t>& out, const uint8_t* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    out.push_back(bytes[i]);
    if (bytes[i] == 0) out.push_back(0xFF);
  }
}

PyResult<std::string> key_text(PyObject* object) {
  PyRef text = VORN_TRY(str_of(object));
  std::string buffer;
  const std::string_view utf8 = VORN_TRY(lenient_utf8(text.get(), buffer));
  return std::string(utf8);
}

}  // namespace

PyResult<KeyComponent> key_component(PyObject* object) {
  if (Py_IS_TYPE(object, &PyBool_Type)) return raise(PyExc_TypeError, "bool is not a valid key type");
  if (PyUnicode_Check(object)) return KeyComponent(VORN_TRY(key_text(object)));
  if (PyBytes_Check(object)) {
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(object, &bytes, &size) < 0) return py_failure();
    return KeyComponent(std::vector<uint8_t>(bytes, bytes + size));
  }
  if (PyLong_Check(object)) {
    const long long value = PyLong_AsLongLong(object);
    if (value == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return raise(PyExc_ValueError, "int key outside 64-bit range");
    }
    return KeyComponent(int64_t{value});
  }
  const std::string name = VORN_TRY(type_name(object));
  return raise(PyExc_TypeError, "invalid key type " + name + " (expected str | int | bytes | tuple of those)");
}

PyResult<std::vector<KeyComponent>> key_components(PyObject* key) {
  std::vector<KeyComponent> components;
  if (!PyTuple_Check(key)) {
    components.push_back(VORN_TRY(key_component(key)));
    return components;
  }
  components.reserve(4);
  const Py_ssize_t size = PyTuple_Size(key);
  for (Py_ssize_t i = 0; i < size; ++i) {
    // A tuple holds its items for as long as it lives, and the key is held by the
    // caller; the strong reference still guards against a `__str__` that reaches the
    // tuple through some other path.
    PyRef item = PyRef::borrowed(PyTuple_GetItem(key, i));
    if (!item) return py_failure();
    components.push_back(VORN_TRY(key_component(item.get())));
  }
  return components;
}

std::vector<uint8_t> encode_key(const std::vector<KeyComponent>& components) {
  std::vector<uint8_t> out;
  out.reserve(10 * components.size());
  for (const auto& component : components) {
    if (const auto* value = std::get_if<int64_t>(&component)) {
      out.push_back(INT_TAG);
      const uint64_t flipped = static_cast<uint64_t>(*value) ^ SIGN_BIT;
      for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(flipped >> shift));
    } else if (const auto* text = std::get_if<std::string>(&component)) {
      out.push_back(STR_TAG);
      append_escaped(out, reinterpret_cast<const uint8_t*>(text->data()), text->size());
      out.push_back(0);
    } else {
      const auto& bytes = std::get<std::vector<uint8_t>>(component);
      out.push_back(BYTES_TAG);
      append_escaped(out, bytes.data(), bytes.size());
      out.push_back(0);
    }
  }
  return out;
}

PyResult<std::vector<uint8_t>> encode_prefix(PyObject* prefix) {
  if (PyTuple_Check(prefix)) return encode_key(VORN_TRY(key_components(prefix)));
  const KeyComponent component = VORN_TRY(key_component(prefix));
  std::vector<uint8_t> out;
  if (const auto* text = std::get_if<std::string>(&component)) {
    out.reserve(text->size() + 1);
    out.push_back(STR_TAG);
    append_escaped(out, reinterpret_cast<const uint8_t*>(text->data()), text->size());
  } else if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&component)) {
    out.reserve(bytes->size() + 1);
    out.push_back(BYTES_TAG);
    append_escaped(out, bytes->data(), bytes->size());
  } else {
    return raise(PyExc_TypeError, "prefix must be str, bytes, or a tuple of key components");
  }
  return out;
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
  auto decoded = decode_key_components(bytes);
  if (decoded.is_err()) return message_to_py(decoded.take_error()).raise();
  const std::vector<KeyComponent> components = decoded.take_value();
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
