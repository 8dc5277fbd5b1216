/*
 * Turns a pending failure's stored text and memory flag into a Python exception.
 */
#include "module/error.h"

#include "module/exceptions.h"

namespace tarvex {

std::string_view PendingError::text() const {
  if (const auto* constant = std::get_if<const char*>(&text_)) return *constant;
  return std::get<std::string>(text_);
}

vorn::Err<PyFailure> PendingError::raise() const {
  // A want of memory never asks for `Error`, whose creation could itself fail.
  return tarvex::raise(memory_error_ ? PyExc_MemoryError : error_type_object(), text());
}

}  // namespace tarvex
