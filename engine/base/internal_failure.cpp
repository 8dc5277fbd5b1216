/*
 * Holds the out-of-line half of the check macros: the throw and the text of a failed equality.
 */
#include "engine/base/internal_failure.h"

namespace vorn {

void internal_failure(const std::string& text) { throw InternalFailure(text); }

namespace detail {
std::string equality_failure_text(const std::string& left, const std::string& right) {
  return "assertion `left == right` failed\n  left: " + left + "\n right: " + right;
}
}  // namespace detail

}  // namespace vorn
