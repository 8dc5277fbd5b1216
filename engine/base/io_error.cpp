/*
 * Builds storage errors and turns them into text. Each factory fills a different part: from_os()
 * the code, with_message() the message, of_kind() neither. No error thus carries both, and
 * display() can test one after the other without dropping anything.
 */
#include "engine/base/io_error.h"

#include <cerrno>
#include <cstring>

namespace vorn {

namespace {
IoErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EINVAL: return IoErrorKind::InvalidInput;
    case EINTR: return IoErrorKind::Interrupted;
    // EAGAIN has the same value on Linux, so it lands here too; a case of its own would not
    // compile.
    case EWOULDBLOCK: return IoErrorKind::WouldBlock;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    // ENOSPC and EIO both end here, for example; the code kept beside the kind still tells them
    // apart.
    default: return IoErrorKind::Other;
  }
}
}  // namespace

IoError IoError::from_os(int code) { return IoError(kind_of_errno(code), code, std::nullopt); }

IoError IoError::with_message(IoErrorKind kind, std::string message) {
  return IoError(kind, std::nullopt, std::move(message));
}

IoError IoError::of_kind(IoErrorKind kind) { return IoError(kind, std::nullopt, std::nullopt); }

const char* io_error_kind_text(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "entity not found";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::InvalidInput: return "invalid input parameter";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::WriteZero: return "write zero";
    case IoErrorKind::Unsupported: return "unsupported";
    case IoErrorKind::Interrupted: return "operation interrupted";
    case IoErrorKind::WouldBlock: return "operation would block";
    case IoErrorKind::OutOfMemory: return "out of memory";
    case IoErrorKind::Other: return "other error";
  }
  // Reached only by a value that is no enumerator. Without a default above, compilers can warn
  // about a kind left out.
  return "other error";
}

std::string IoError::display() const {
  if (os_code_.has_value()) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not live in `buffer`.
    const char* text = strerror_r(*os_code_, buffer, sizeof(buffer));
    // Code 2 gives "No such file or directory (os error 2)" in the C locale.
    return std::string(text) + " (os error " + std::to_string(*os_code_) + ")";
  }
  if (message_.has_value()) return *message_;
  return io_error_kind_text(kind_);
}

}  // namespace vorn
