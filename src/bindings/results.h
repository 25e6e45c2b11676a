// Result builders: native values turned into the Python objects returned.
//
// Conversions to Python.  A result object the interpreter cannot create is
// a fault (MemoryError when it is for want of memory, see api_call_failed);
// a failed insertion or append is an ordinary error.  No container is ever
// seen half-built: lists made at their final length stay untracked by the
// garbage collector until every slot is filled (ListBuilder).
//
// Owns: numbers, strings, lists and dicts made from native values (among
// them the one ranked-result list of both ranking entry points), with the
// shared small ints and interned key texts that keep them cheap.  May not
// touch: argument binding and conversions.
#pragma once

#include "references.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "compute/embedding.h"
#include "compute/retrieval_ranking.h"
#include "errors.h"

namespace zovudaveviv::py {

inline Owned checked(PyObject* object) {
  if (object == nullptr) api_call_failed();
  return Owned::steal(object);
}

inline Owned to_python(float value) {
  return checked(PyFloat_FromDouble(static_cast<double>(value)));
}
inline Owned to_python(double value) { return checked(PyFloat_FromDouble(value)); }
inline Owned to_python(std::uint64_t value) { return checked(PyLong_FromUnsignedLongLong(value)); }
inline Owned to_python(std::int8_t value) { return checked(PyLong_FromLong(value)); }
inline Owned to_python(const std::string& value) {
  return checked(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

// A list created at its final length and filled in place.  Until it is
// finished the garbage collector does not track it: a collection can run
// while its items are made (any new container may start one), and a gc
// callback could otherwise reach its empty slots through gc.get_objects().
// Nothing else refers to the list before it is finished, so untracked it
// is invisible.  Released unfinished, it frees the items it holds.
class ListBuilder {
 public:
  explicit ListBuilder(std::size_t size)
      : list_(checked(PyList_New(static_cast<Py_ssize_t>(size)))) {
    PyObject_GC_UnTrack(list_.get());
  }
  // Stores a new reference in slot i, which must be empty.
  void set(std::size_t i, Owned item) {
    PyList_SET_ITEM(list_.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  // The list, tracked again; every slot must be filled.
  Owned finish() {
    PyObject_GC_Track(list_.get());
    return std::move(list_);
  }

 private:
  Owned list_;
};

// A list of numbers.
template <typename T>
Owned to_python(std::span<const T> values) {
  ListBuilder list(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) list.set(i, to_python(values[i]));
  return list.finish();
}

template <typename T>
Owned to_python(const std::vector<T>& values) {
  return to_python(std::span<const T>(values));
}

// The Python ints for -128..127, each made once when first needed and then
// shared by every list item of that value (ints are immutable), so a list
// of quantized values costs no allocation per item.
class Int8Objects {
 public:
  PyObject* get(std::int8_t value) {
    Owned& slot = objects_[static_cast<std::size_t>(value + 128)];
    if (!slot) slot = to_python(value);
    return slot.get();
  }

 private:
  std::array<Owned, 256> objects_;
};

Owned to_python(std::span<const std::int8_t> values, Int8Objects* ints);

// Float objects shared by equal values (same bits, so -0.0 and 0.0 stay
// apart), for results of millions of floats where most values recur
// (counts, 0, 1, k/n): a float costs 24 bytes, a shared one nothing.  A
// fixed table of the values met last, by a hash of the bits: its memory
// is bounded whatever the result's size, and sized to the values expected
// (at most 2^16 slots), so that a small result does not pay for a table.
class FloatObjects {
 public:
  explicit FloatObjects(std::size_t values) {
    while (log2_slots_ < kMaxLog2Slots && (std::size_t{1} << log2_slots_) < values) ++log2_slots_;
    slots_.resize(std::size_t{1} << log2_slots_);
  }

  // A new reference to a float of `value`.
  Owned get(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    Slot& slot = slots_[(bits * 0x9E3779B97F4A7C15ull) >> (64 - log2_slots_)];
    if (!slot.object || slot.bits != bits) {
      slot.object = to_python(value);
      slot.bits = bits;
      if (!slot.object) return Owned();  // the error is set
    }
    return Owned::ref(slot.object.get());
  }

 private:
  static constexpr unsigned kMaxLog2Slots = 16;
  struct Slot {
    std::uint64_t bits = 0;
    Owned object;
  };
  unsigned log2_slots_ = 1;
  std::vector<Slot> slots_;
};

// A list of lists, one per row.
template <typename T>
Owned to_python(const Ragged<T>& rows) {
  ListBuilder list(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) list.set(r, to_python(rows.row(r)));
  return list.finish();
}

Owned to_python(const ScoreMap& map);

// A dict built key by key in a fixed order.
// Result dicts use a few fixed key texts.  Each is made into an interned
// str once per process and reused, so building many dicts (one per ranked
// document or per quantized row) allocates no key objects.
Owned result_key(const char* text);

class DictBuilder {
 public:
  DictBuilder() : dict_(checked(PyDict_New())) {}

  // False (with the error pending) when the insertion fails.
  bool set(const char* key, Owned value) {
    if (!value) return false;
    const Owned k = result_key(key);
    return PyDict_SetItem(dict_.get(), k.get(), value.get()) == 0;
  }
  template <typename T>
  bool set(const char* key, const T& value) {
    return set(key, to_python(value));
  }
  Owned take() { return std::move(dict_); }

 private:
  Owned dict_;
};

// The list every ranking entry point returns: one dict per kept candidate,
// in final order, its keys in a fixed order (document_id, relevance_score,
// rank, diversity_score, ranking_factors).  id_of(row) and factors_of(row)
// make the id and the ranking_factors dict of the candidate at position
// `row` of those given (null with the error pending when they fail); each
// is called only while no error is pending.
template <typename IdOf, typename FactorsOf>
Owned ranked_results_to_pylist(std::span<const RankedRow> kept, IdOf&& id_of,
                               FactorsOf&& factors_of) {
  ListBuilder list(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const RankedRow& r = kept[i];
    DictBuilder dict;
    if (!dict.set("document_id", id_of(r.row)) || !dict.set("relevance_score", r.relevance_score) ||
        !dict.set("rank", static_cast<std::uint64_t>(r.rank)) ||
        !dict.set("diversity_score", r.diversity_score) ||
        !dict.set("ranking_factors", factors_of(r.row))) {
      return Owned();
    }
    list.set(i, dict.take());
  }
  return list.finish();
}

// A list grown one item at a time; false when an append fails.
inline bool append(PyObject* list, Owned item) {
  if (!item) return false;
  return PyList_Append(list, item.get()) == 0;
}

}  // namespace zovudaveviv::py
