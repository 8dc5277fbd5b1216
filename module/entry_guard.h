#pragma once

// The boundary between the interpreter and module code. Every entry that the
// interpreter calls (module execution, methods, deallocation) runs its body through
// `guarded`, so that no C++ exception ever unwinds into the interpreter: a
// std::bad_alloc becomes MemoryError, as a failed allocation of the interpreter's own
// does; an InternalFailure, and anything else thrown, becomes the internal-failure
// exception carrying the failure's text.

#include <Python.h>

#include <exception>
#include <new>
#include <utility>

#include "engine/db.h"

namespace tarvex {

// Sets the internal-failure exception with `text`. Never fails: when the class itself
// cannot be had, SystemError carries the text instead.
void raise_internal_failure(const char* text) noexcept;

// Runs `body`; when it throws, raises MemoryError or the internal-failure exception and
// returns `failed` (NULL or -1, whatever the entry returns on error).
template <class R, class Body>
R guarded(R failed, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const vorn::InternalFailure& failure) {
    raise_internal_failure(failure.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& other) {
    raise_internal_failure(other.what());
  } catch (...) {
    raise_internal_failure("unknown C++ exception");
  }
  return failed;
}

}  // namespace tarvex
