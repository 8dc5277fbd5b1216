#pragma once

// Whether this build runs under AddressSanitizer, for the sweeps that sample their
// points there rather than run every one: the sanitizer makes each many times slower.

namespace vorn::test_support {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool ADDRESS_SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool ADDRESS_SANITIZED = true;
#else
inline constexpr bool ADDRESS_SANITIZED = false;
#endif
#else
inline constexpr bool ADDRESS_SANITIZED = false;
#endif

}  // namespace vorn::test_support
