// What the entry points of _engine with array results share: the
// bytearrays the results are returned in, and the check that a batch is
// rectangular.
//
// Owns: building array results (bytearrays of values back to back in row
// order, which the Python layer wraps as numpy arrays without a copy).
// May not touch: the computations and other concerns' entry points.
#pragma once

#include "references.h"

#include <cstddef>

#include "compute/embedding.h"

namespace zovudaveviv::py {

// A bytearray of `bytes` bytes, left uninitialised for the caller to fill
// (std::bad_alloc when memory runs out).
Owned new_bytes(std::size_t bytes);

template <typename T>
T* bytes_of(const Owned& array) {
  return reinterpret_cast<T*>(PyByteArray_AS_STRING(array.get()));
}

Owned size_to_python(std::size_t value);

// The width every row shares; false with ValueError naming `what` when the
// rows differ in length.
template <typename T>
bool rectangular(const Ragged<T>& batch, const char* what, std::size_t* width) {
  if (batch.uniform(width)) return true;
  const std::size_t first = batch.row_size(0);
  std::size_t r = 1;
  while (batch.row_size(r) == first) ++r;
  PyErr_Format(PyExc_ValueError, "%s must be rectangular: row %zu has %zu values, row 0 has %zu",
               what, r, batch.row_size(r), first);
  return false;
}

}  // namespace zovudaveviv::py
