#pragma once

// What the interpreter sees of the module: the classes Database, Collection and
// CollectionIter, their method tables and documentation, the function `open`, and the
// life of their instances. Each class is created once per process on first use, named
// without a module part (so its `__module__` is "builtins"); none can be instantiated or
// subclassed from Python, and none has an instance dictionary or weak references.
//
// Every entry runs under `guarded`. An instance owns its value (a Database's store
// reference; a Collection's name and store reference; an iterator's scan state) and
// releases it when freed, holding the interpreter lock: freeing the last object of an
// unclosed database closes its engine there, on the thread that drops it.

#include <Python.h>

#include "module/py_result.h"

namespace tarvex {

// The classes (borrowed, live for the process). Throw InternalFailure with "failed to
// create type object for <name>" when the interpreter refuses the class.
PyTypeObject* database_type_object();
PyTypeObject* collection_type_object();
PyTypeObject* collection_iter_type_object();

// Adds the three classes and `open` to the module, in that order.
PyResult<void> add_classes(PyObject* module);

}  // namespace tarvex
