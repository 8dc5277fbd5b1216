#pragma once

// Every integer in the file is little-endian. These helpers read and write them through
// memcpy, never by casting a struct over page bytes. The span forms check the range
// first, so a damaged offset ends in InternalFailure instead of a read past the buffer.

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "engine/base/internal_failure.h"

namespace vorn {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

template <class T>
T byteswap_if_big(T value) {
  static_assert(std::is_integral_v<T>);
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    T out{};
    auto* src = reinterpret_cast<const uint8_t*>(&value);
    auto* dst = reinterpret_cast<uint8_t*>(&out);
    for (size_t i = 0; i < sizeof(T); ++i) dst[i] = src[sizeof(T) - 1 - i];
    return out;
  } else {
    return value;
  }
}

// Unchecked forms: the caller has already proven the range.
template <class T>
T load_le(const uint8_t* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return byteswap_if_big(value);
}

template <class T>
void store_le(uint8_t* bytes, T value) {
  value = byteswap_if_big(value);
  std::memcpy(bytes, &value, sizeof(T));
}

// Checked forms over a span.
template <class T>
T load_le(std::span<const uint8_t> bytes, uint64_t offset) {
  VORN_CHECK(offset <= bytes.size() && bytes.size() - offset >= sizeof(T),
             "range end index out of range for slice");
  return load_le<T>(bytes.data() + offset);
}

template <class T>
void store_le(std::span<uint8_t> bytes, uint64_t offset, T value) {
  VORN_CHECK(offset <= bytes.size() && bytes.size() - offset >= sizeof(T),
             "range end index out of range for slice");
  store_le<T>(bytes.data() + offset, value);
}

}  // namespace vorn
