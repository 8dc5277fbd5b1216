#pragma once

// The error a storage backend reports: a kind, the OS error code when the operating
// system produced it, and an optional message of our own.

#include <cstdint>
#include <optional>
#include <string>

namespace vorn {

enum class IoErrorKind : uint8_t {
  NotFound,
  PermissionDenied,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  WriteZero,
  Unsupported,
  Interrupted,
  WouldBlock,
  // Memory could not be had. Only a backend of our own reports it, for a call that
  // changed nothing (see Backend); the operating system's ENOMEM stays Other.
  OutOfMemory,
  Other,
};

class IoError {
 public:
  // An error the operating system reported as errno `code`; the kind follows from it.
  static IoError from_os(int code);
  // An error of our own with a message ("Index out-of-range.").
  static IoError with_message(IoErrorKind kind, std::string message);
  // An error that has only its kind.
  static IoError of_kind(IoErrorKind kind);

  IoErrorKind kind() const { return kind_; }
  std::optional<int> os_code() const { return os_code_; }

  // An OS error: its strerror text, then " (os error N)"; else the message, else the
  // kind's own text ("invalid data").
  std::string display() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(IoErrorKind kind, std::optional<int> os_code, std::optional<std::string> message)
      : kind_(kind), os_code_(os_code), message_(std::move(message)) {}
  IoErrorKind kind_;
  std::optional<int> os_code_;
  std::optional<std::string> message_;
};

const char* io_error_kind_text(IoErrorKind kind);

}  // namespace vorn
