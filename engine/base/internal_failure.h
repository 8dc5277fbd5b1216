#pragma once

// The one exception of the engine: a broken internal invariant. It unwinds to the
// module boundary, which turns it into the internal-failure exception; nothing else
// catches it. Expected failures are Result values instead.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace vorn {

class InternalFailure : public std::runtime_error {
 public:
  explicit InternalFailure(const std::string& text) : std::runtime_error(text) {}
};

// The text of unwrapping a failed conversion or Result.
inline constexpr const char* UNWRAP_TEXT = "called `Result::unwrap()` on an `Err` value";
// The text of unwrapping an empty optional.
inline constexpr const char* NONE_UNWRAP_TEXT = "called `Option::unwrap()` on a `None` value";
// The text of reaching code that no sound state leads to: an unknown tag, a page of a
// type its place rules out, a branch of a switch over every case.
inline constexpr const char* UNREACHABLE_TEXT = "internal error: entered unreachable code";

[[noreturn]] void internal_failure(const std::string& text);

namespace detail {
std::string equality_failure_text(const std::string& left, const std::string& right);

template <class T>
std::string check_text(const T& value) {
  if constexpr (std::is_enum_v<T>) {
    return std::to_string(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(value);
  } else {
    return "?";
  }
}
}  // namespace detail

}  // namespace vorn

// Always on, whatever NDEBUG says: a storage engine that skips its checks in release
// builds would corrupt data exactly where it matters.
#define VORN_CHECK(cond, text)                   \
  do {                                           \
    if (!(cond)) ::vorn::internal_failure(text); \
  } while (0)

// An equality assertion; the text names both sides.
#define VORN_CHECK_EQ(left, right)                                              \
  do {                                                                          \
    const auto& vorn_left_ = (left);                                            \
    const auto& vorn_right_ = (right);                                          \
    if (!(vorn_left_ == vorn_right_))                                           \
      ::vorn::internal_failure(::vorn::detail::equality_failure_text(           \
          ::vorn::detail::check_text(vorn_left_), ::vorn::detail::check_text(vorn_right_))); \
  } while (0)
