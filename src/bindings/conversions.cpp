// Conversions from Python objects to native values; see conversions.h.
//
// Owns: the scalar rules, the float list fast path, score maps and
// candidates.  May not touch: binding and result building.
#include "conversions.h"

#include <climits>

#include "compute/row_ranges.h"

namespace zovudaveviv::py {

namespace {

// A claimed length, as a count of items of any size, is trusted this far.
constexpr std::size_t kMaxClaimedLength = std::size_t{1} << 16;

}  // namespace

bool convert(PyObject* object, double* out) {
  double value;
  if (PyFloat_CheckExact(object)) {
    value = PyFloat_AS_DOUBLE(object);
  } else if (PyLong_CheckExact(object)) {
    // What the float rule does for an int: a correctly rounded conversion,
    // OverflowError beyond the double range.
    value = PyLong_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return false;
  } else {
    value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return false;
  }
  *out = value;
  return true;
}

bool convert(PyObject* object, float* out) {
  double value;
  if (!convert(object, &value)) return false;
  *out = static_cast<float>(value);  // IEEE conversion: overflow gives +-inf
  return true;
}

bool convert(PyObject* object, std::uint64_t* out) {
  unsigned long long value;
  if (PyLong_Check(object)) {
    value = PyLong_AsUnsignedLongLong(object);
  } else {
    Owned index = Owned::steal(PyNumber_Index(object));
    if (!index) return false;
    value = PyLong_AsUnsignedLongLong(index.get());
  }
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  *out = value;
  return true;
}

bool convert(PyObject* object, std::int8_t* out) {
  long value;
  if (PyLong_Check(object)) {
    value = PyLong_AsLong(object);
  } else {
    Owned index = Owned::steal(PyNumber_Index(object));
    if (!index) return false;
    value = PyLong_AsLong(index.get());
  }
  if (value == -1 && PyErr_Occurred()) return false;
  if (value < -128 || value > 127) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  *out = static_cast<std::int8_t>(value);
  return true;
}

bool convert(PyObject* object, std::string* out) {
  if (!PyUnicode_Check(object)) return cannot_convert(object, "PyString");
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (utf8 == nullptr) return false;
  out->assign(utf8, static_cast<std::size_t>(size));
  return true;
}

bool convert(PyObject* object, ThreadCount* out) {
  if (object == Py_None) {
    out->count = 0;
    return true;
  }
  Owned index = Owned::steal(PyNumber_Index(object));
  if (!index) return false;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (value == -1 && PyErr_Occurred()) return false;
  if (overflow > 0) {
    // Still a count up to 2**64 - 1, as every count argument is.
    const unsigned long long count = PyLong_AsUnsignedLongLong(index.get());
    if (count == ULLONG_MAX && PyErr_Occurred()) return false;
    out->count = count;
    return true;
  }
  if (overflow == 0 && value >= 1) {
    out->count = static_cast<std::uint64_t>(value);
    return true;
  }
  if (overflow == 0 && value == -1) {
    out->count = available_threads();
    return true;
  }
  PyErr_Format(PyExc_ValueError, "threads must be at least 1, or -1 for all cores, got %S",
               index.get());
  return false;
}

Length sequence_length(PyObject* object) {
  if (PyList_CheckExact(object)) return {static_cast<std::size_t>(PyList_GET_SIZE(object)), true};
  if (PyTuple_CheckExact(object)) return {static_cast<std::size_t>(PyTuple_GET_SIZE(object)), true};
  if (PyUnicode_Check(object) || !PySequence_Check(object)) return {};
  const Py_ssize_t size = PySequence_Size(object);
  if (size < 0) {
    discard_error();
    return {};
  }
  return {static_cast<std::size_t>(size), false};
}

std::size_t expected_length(PyObject* object) {
  const Length length = sequence_length(object);
  return length.known ? length.count : std::min(length.count, kMaxClaimedLength);
}

Length known_values(PyObject* batch) {
  if (!PyList_CheckExact(batch) && !PyTuple_CheckExact(batch)) return {};
  PyObject* const* rows = PySequence_Fast_ITEMS(batch);
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(batch);
  std::size_t values = 0;
  for (Py_ssize_t r = 0; r < count; ++r) {
    PyObject* row = rows[r];
    if (PyList_CheckExact(row) || PyTuple_CheckExact(row)) {
      values += static_cast<std::size_t>(Py_SIZE(row));
    } else if (exporter_of(row) != Exporter::kNone) {
      // Their lengths are read by C code, with no Python code run.
      const Py_ssize_t size = PyObject_Size(row);
      if (size < 0) {
        discard_error();
        return {};
      }
      values += static_cast<std::size_t>(size);
    } else {
      return {};
    }
  }
  return {values, true};
}

bool convert_float_list(PyObject* list, std::vector<float>* out) {
  const auto size = static_cast<std::size_t>(PyList_GET_SIZE(list));
  const std::size_t start = out->size();
  reserve_more(out, size);
  // Exact floats first, in one tight pass: reading them runs no Python
  // code, so the list cannot change meanwhile.  The first other item ends
  // the pass, and it and the rest go through the float rule one by one.
  out->resize(start + size);
  float* values = out->data() + start;
  PyObject* const* items = PySequence_Fast_ITEMS(list);
  Py_ssize_t i = 0;
  for (; static_cast<std::size_t>(i) < size; ++i) {
    PyObject* element = items[i];
    if (!PyFloat_CheckExact(element)) break;
    values[i] = static_cast<float>(PyFloat_AS_DOUBLE(element));
  }
  out->resize(start + static_cast<std::size_t>(i));
  for (; i < PyList_GET_SIZE(list); ++i) {
    PyObject* element = PyList_GET_ITEM(list, i);
    float value;
    if (PyFloat_CheckExact(element)) {
      value = static_cast<float>(PyFloat_AS_DOUBLE(element));
    } else {
      Owned held = Owned::ref(element);
      if (!convert(held.get(), &value)) return false;
    }
    out->push_back(value);
  }
  return true;
}

bool convert(PyObject* object, ScoreMap* out) {
  if (!PyDict_Check(object)) return cannot_convert(object, "PyDict");
  const Py_ssize_t used = PyDict_GET_SIZE(object);
  Py_ssize_t remaining = used;
  Py_ssize_t position = 0;
  out->reserve(static_cast<std::size_t>(used));
  bool exact_keys = true;
  for (;;) {
    if (PyDict_GET_SIZE(object) != used) fault("dictionary changed size during iteration");
    if (remaining == -1) fault("dictionary keys changed during iteration");
    PyObject* key_object = nullptr;
    PyObject* value_object = nullptr;
    if (!PyDict_Next(object, &position, &key_object, &value_object)) break;
    --remaining;
    Owned key_ref = Owned::ref(key_object);
    Owned value_ref = Owned::ref(value_object);
    std::string key;
    if (!convert(key_object, &key)) return false;
    float value;
    if (!convert(value_object, &value)) return false;
    exact_keys = exact_keys && PyUnicode_CheckExact(key_object);
    if (exact_keys) {
      out->append_new(std::move(key), value);
    } else {
      out->insert_or_assign(std::move(key), value);
    }
  }
  return true;
}

namespace {

// A candidate: exactly a tuple (or subclass) of (str, dict, sequence).
bool convert_candidate(PyObject* object, std::string* document_id, ScoreMap* scores,
                       Embedding* embedding) {
  if (!PyTuple_Check(object)) return cannot_convert(object, "PyTuple");
  const Py_ssize_t size = PyTuple_GET_SIZE(object);
  if (size != 3) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length 3, but got tuple of length %zd", size);
    return false;
  }
  return convert(PyTuple_GET_ITEM(object, 0), document_id) &&
         convert(PyTuple_GET_ITEM(object, 1), scores) &&
         convert(PyTuple_GET_ITEM(object, 2), embedding);
}

}  // namespace

bool convert(PyObject* object, std::vector<RetrievalResult>* out) {
  reserve_more(out, sequence_length(object));
  return for_each_item(object, [out](PyObject* element) {
    RetrievalResult candidate;
    if (!convert_candidate(element, &candidate.document_id, &candidate.scores,
                           &candidate.embedding)) {
      return false;
    }
    out->push_back(std::move(candidate));
    return true;
  });
}

}  // namespace zovudaveviv::py
