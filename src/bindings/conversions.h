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
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "buffers.h"
#include "compute/embedding.h"
#include "compute/retrieval_ranking.h"
#include "errors.h"
#include "lock.h"

namespace zovudaveviv::py {

// A number as binary64 (an int correctly rounded, OverflowError beyond the
// double range).
bool convert(PyObject* object, double* out);
// A number narrowed to binary32 (round to nearest even; out-of-range
// magnitudes become infinities, NaN stays NaN).
bool convert(PyObject* object, float* out);
bool convert(PyObject* object, std::uint64_t* out);
bool convert(PyObject* object, std::int8_t* out);
bool convert(PyObject* object, std::string* out);

// A `threads` argument, read by this one rule wherever one is taken: a
// count of at least 1 (OverflowError past 2**64 - 1); -1 for every CPU this
// process may run on (available_threads(), so ZOVUDAVEVIV_THREADS caps it);
// None for as many as the work warrants, left to the entry point (count 0).
// 0 and values below -1 raise ValueError.
struct ThreadCount {
  std::uint64_t count = 0;
};
bool convert(PyObject* object, ThreadCount* out);

// The rule in the words of the docstrings of the functions that take it.
#define ZOVUDAVEVIV_THREADS_DOC                                                    \
  "`threads`: how many native threads to use, at least 1; -1 for every CPU this\n" \
  "process may run on (capped by ZOVUDAVEVIV_THREADS); None for as many as the\n"  \
  "work warrants.  At most 1024 start, and every result is the same for any count.\n"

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

// Reservations.  Room is reserved in full only for items known to come:
// those of an exact list or tuple (each one an object that exists) and those
// of a buffer whose first items have converted (buffers.h).  What is merely
// claimed (a __len__, or a batch's row count times its first row's width)
// is a hint, trusted up to kMaxHintBytes of memory whatever the item type;
// past that, the vector grows as items arrive.  So a lying length, or a
// wide first row followed by a million empty ones, cannot take memory the
// batch never uses.
inline constexpr std::size_t kMaxHintBytes = std::size_t{1} << 24;

// A length, and whether it is known rather than claimed.
struct Length {
  std::size_t count = 0;
  bool known = false;
};

// The length of a sequence, for reserving room only; failure is ignored.
Length sequence_length(PyObject* object);

// How many of `length` items of type T to reserve room for.
template <typename T>
std::size_t reservable(Length length) {
  return length.known ? length.count : std::min(length.count, kMaxHintBytes / sizeof(T));
}

template <typename T>
void reserve_more(std::vector<T>* out, Length length) {
  reserve_more(out, reservable<T>(length));
}

// A count of items safe to reserve room for whatever their size: exact for
// exact lists and tuples, otherwise the claim capped at 2**16.  (Prefer
// sequence_length with reserve_more, which caps by bytes.)
std::size_t expected_length(PyObject* object);

// The number of values the rows of an exact list or tuple hold, when every
// row's length is known without running Python code (exact lists and
// tuples, and the exporters buffers.h reads); otherwise unknown.
Length known_values(PyObject* batch);

// Numbers from an exact list, the common case: exact float and int items
// are read directly, without a reference of their own, since reading them
// runs no Python code; any other item goes through the float rule.
bool convert_float_list(PyObject* list, std::vector<float>* out);

// Ids from an exact list: exact int and exact str items are read directly
// (reading them runs no Python code, and fails exactly as the item rule
// does); any other item goes through the item rule with its own reference.
template <typename T>
bool convert_id_list(PyObject* list, std::vector<T>* out) {
  reserve_more(out, static_cast<std::size_t>(PyList_GET_SIZE(list)));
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
  reserve_more(out, sequence_length(object));
  return for_each_item(object, [out](PyObject* element) {
    T value;
    if (!convert(element, &value)) return false;
    out->push_back(std::move(value));
    return true;
  });
}

// A sequence of sequences, stored flat.  A 2-D array is borrowed only where
// `borrow` allows it, and converted on up to `threads` workers (see
// read_buffer).  Rows converted item by item advance `progress` by one each,
// and pending signals are handled every kInterruptStep values or so (both
// where Python code may run anyway: between rows).
template <typename T>
bool convert(PyObject* object, Ragged<T>* out, Borrow borrow, std::size_t threads = 1,
             ProgressSteps* progress = nullptr) {
  if (read_buffer(object, out, borrow, threads)) return true;
  if (PyErr_Occurred()) return false;  // interrupted
  const Length rows = sequence_length(object);
  out->reserve(reservable<std::size_t>(rows), 0);
  const Length values = known_values(object);
  // Known, but rows that are buffers may be broadcast: only a hint.
  if (values.known) try_reserve(&out->values(), values.count);
  std::size_t unchecked = 0;  // values converted since signals were last handled
  return for_each_item(object, [out, rows, values, progress, &unchecked](PyObject* row) {
    const std::size_t before = out->values().size();
    if (!convert(row, &out->values())) return false;
    unchecked += 1 + out->values().size() - before;
    if (unchecked >= kInterruptStep) {
      unchecked = 0;
      if (PyErr_CheckSignals() != 0) return false;
    }
    if (out->size() == 0 && !values.known) {
      // Rows usually share the first row's length: a hint.
      const std::size_t first = out->values().size();
      if (first != 0 && rows.count > 1) {
        const std::size_t more =
            rows.count - 1 > SIZE_MAX / first ? SIZE_MAX : first * (rows.count - 1);
        reserve_more(&out->values(), Length{more, false});
      }
    }
    out->end_row();
    return progress == nullptr || progress->advance(1);
  });
}

// The same, never borrowing.
template <typename T>
bool convert(PyObject* object, Ragged<T>* out) {
  return convert(object, out, Borrow::kNever);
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
