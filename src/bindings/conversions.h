// Conversions from Python objects to native values: scalars, sequences,
// batches, score maps and ranking candidates.
//
// Owns: the item-by-item rules every argument follows, and the list fast
// paths that give the same outcome without a reference per item.  Numeric
// buffers are handed to buffers.h first.  May not touch: binding (which
// argument a value came from), result building, and the computations
// themselves (their types only).
#pragma once

#include "references.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "buffers.h"
#include "compute/embedding.h"
#include "compute/retrieval_ranking.h"
#include "errors.h"

namespace zovudaveviv::py {

// A number narrowed to binary32 (round to nearest even; out-of-range
// magnitudes become infinities, NaN stays NaN).
bool convert(PyObject* object, float* out);
bool convert(PyObject* object, std::uint64_t* out);
bool convert(PyObject* object, std::int8_t* out);
bool convert(PyObject* object, std::string* out);

// Converts every item of a sequence (not a str) with `item`, in order.
// Exact lists and tuples are walked by index, which visits the same items as
// their iterators would, re-reading the length at every step so that a list
// changed by an item's conversion hook behaves as under iteration.  Other
// sequences go through the iterator protocol.
template <typename Item>
bool for_each_item(PyObject* object, Item&& item) {
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(object)) return cannot_convert(object, "Sequence");
  if (PyList_CheckExact(object)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) {
      Owned element = Owned::ref(PyList_GET_ITEM(object, i));
      if (!item(element.get())) return false;
    }
    return true;
  }
  if (PyTuple_CheckExact(object)) {
    const Py_ssize_t size = PyTuple_GET_SIZE(object);
    for (Py_ssize_t i = 0; i < size; ++i) {
      if (!item(PyTuple_GET_ITEM(object, i))) return false;
    }
    return true;
  }
  Owned iterator = Owned::steal(PyObject_GetIter(object));
  if (!iterator) return false;
  while (Owned element = Owned::steal(PyIter_Next(iterator.get()))) {
    if (!item(element.get())) return false;
  }
  return !PyErr_Occurred();
}

// Length of a sequence for reserving space only; failure is ignored.
std::size_t expected_length(PyObject* object);

// Numbers from an exact list, the common case: exact float and int items
// are read directly, without a reference of their own, since reading them
// runs no Python code; any other item goes through the float rule.
bool convert_float_list(PyObject* list, std::vector<float>* out);

// Ids from an exact list: exact int and exact str items are read directly
// (reading them runs no Python code, and fails exactly as the item rule
// does); any other item goes through the item rule with its own reference.
template <typename T>
bool convert_id_list(PyObject* list, std::vector<T>* out) {
  out->reserve(out->size() + static_cast<std::size_t>(PyList_GET_SIZE(list)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* element = PyList_GET_ITEM(list, i);
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      if (PyLong_CheckExact(element)) {
        const unsigned long long value = PyLong_AsUnsignedLongLong(element);
        if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
        out->push_back(value);
        continue;
      }
    } else {
      if (PyUnicode_CheckExact(element)) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(element, &size);
        if (utf8 == nullptr) return false;
        out->emplace_back(utf8, static_cast<std::size_t>(size));
        continue;
      }
    }
    Owned held = Owned::ref(element);
    T value;
    if (!convert(held.get(), &value)) return false;
    out->push_back(std::move(value));
  }
  return true;
}

template <typename T>
bool convert(PyObject* object, std::vector<T>* out) {
  if constexpr (std::is_same_v<T, float>) {
    if (PyList_CheckExact(object)) return convert_float_list(object, out);
  }
  if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::string>) {
    if (PyList_CheckExact(object)) return convert_id_list(object, out);
  }
  if constexpr (std::is_arithmetic_v<T>) {
    if (read_buffer(object, out)) return true;
  }
  out->reserve(out->size() + expected_length(object));
  return for_each_item(object, [out](PyObject* element) {
    T value;
    if (!convert(element, &value)) return false;
    out->push_back(std::move(value));
    return true;
  });
}

// A sequence of sequences, stored flat.
template <typename T>
bool convert(PyObject* object, Ragged<T>* out) {
  if (read_buffer(object, out)) return true;
  const std::size_t rows = expected_length(object);
  out->reserve(rows, 0);
  return for_each_item(object, [out, rows](PyObject* row) {
    if (!convert(row, &out->values())) return false;
    if (out->size() == 0) {
      // Rows usually share the first row's length.
      const std::size_t first = out->values().size();
      if (first != 0 && rows <= kMaxBatchValues / first) out->reserve(rows, first * rows);
    }
    out->end_row();
    return true;
  });
}

// A dict from str to number.  A dict whose size changes while its values
// are converted, or that yields more entries than it held at the start, is a
// fault.  Distinct exact str keys always have distinct texts, so they are
// added without a search until a str subclass key (whose own equality may
// differ from its text's) turns on the checked insertion.
bool convert(PyObject* object, ScoreMap* out);

// A sequence of candidates (each exactly a tuple or subclass of (str, dict,
// sequence)), converted straight into ranking records.
bool convert(PyObject* object, std::vector<RetrievalResult>* out);

}  // namespace zovudaveviv::py
