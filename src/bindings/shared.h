// What the package's modules share within the interpreter.
//
// Owns: finding an object the first module published under a key of the
// interpreter's dict for extension state, or publishing one.  Each module
// is its own shared object with its own copy of the boundary library, so
// anything that must be one per process (the fault type, the CPU dispatch
// state) is published by the first module initialised and found there by
// the others.  May not touch: what the objects are.
#pragma once

#include "references.h"

namespace zovudaveviv::py {

// The object published under `key`, as a new reference; when there is none
// yet, publishes (and returns) the one make() returns, a new reference or
// null with an error set.  Null with an error set when that fails.
template <typename Make>
Owned published(const char* key, Make&& make) {
  PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (state == nullptr) {
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return Owned();
  }
  PyObject* found = PyDict_GetItemString(state, key);  // borrowed
  if (found != nullptr) return Owned::ref(found);
  Owned made = make();
  if (!made || PyDict_SetItemString(state, key, made.get()) < 0) return Owned();
  return made;
}

}  // namespace zovudaveviv::py
