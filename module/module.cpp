// The one symbol the extension exports.

#include <Python.h>

#include "module/module_init.h"

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__tarvex() {
  return PyModuleDef_Init(tarvex::module_definition());
}
