#pragma once

// The `str` objects of recently read field names, shared between decoded documents.
// Documents of one collection repeat the same few names; handing out the same immutable
// object again saves making the text and hashing it for every field of every document.

#include <Python.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "module/py_ref.h"
#include "module/py_result.h"

namespace tarvex {

// A new reference to a `str` holding `name` (valid UTF-8). Call with the interpreter
// lock held, which also guards the cache.
PyResult<PyRef> field_name_object(std::string_view name);

}  // namespace tarvex
