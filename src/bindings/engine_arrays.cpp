// Entry points of _engine: array outputs of int8 quantization, and ranking
// from arrays.
//
// Owns: quantize_array, dequantize_array, rank_and_diversify_arrays and
// shortest_rows (the text of dequantized rows for the text writers):
// binding their arguments, checking that batches are rectangular and that
// parallel inputs agree in length, splitting quantization rows over native
// threads, and building their results.  Array results are returned as
// bytearrays holding the values back to back in row order (int8 or native
// binary32), which the Python layer wraps as numpy arrays without a copy,
// so this module never needs numpy.  May not touch: other concerns' entry
// points, and anything the shared boundary files already provide.
//
// Threads.  Rows are independent, so any split of them gives the bits of
// one thread.  The interpreter lock is released while the workers run only
// when the input rows are this call's own copy; rows borrowed from a
// caller's array are worked on with the lock held, so no Python code can
// change them meanwhile.  The outputs are fresh objects nobody else can
// reach yet.
#include "engine_arrays.h"

#include "engine_module.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "binder.h"
#include "compute/quantization.h"
#include "compute/retrieval_ranking.h"
#include "compute/row_ranges.h"
#include "compute/scratch.h"
#include "compute/shortest_text.h"
#include "compute/thread_pool.h"
#include "compute/thresholds.h"
#include "errors.h"
#include "lock.h"
#include "module.h"
#include "results.h"

namespace zovudaveviv::py {

// Ids of candidates as the objects given: each must be a str the ranking
// functions accept (text encodable as UTF-8), and is held for the call so
// that the kept ones can be returned.
struct IdObjects {
  std::vector<Owned> items;
};

bool convert(PyObject* object, IdObjects* out) {
  out->items.reserve(expected_length(object));
  return for_each_item(object, [out](PyObject* element) {
    if (!PyUnicode_Check(element)) return cannot_convert(element, "PyString");
    Py_ssize_t size = 0;
    if (PyUnicode_AsUTF8AndSize(element, &size) == nullptr) return false;
    out->items.push_back(Owned::ref(element));
    return true;
  });
}

// A score column that may be None (absent: every candidate scores 0.0).
struct OptionalColumn {
  bool present = false;
  std::vector<float> values;
};

bool convert(PyObject* object, OptionalColumn* out) {
  if (object == Py_None) return true;
  out->present = true;
  return convert(object, &out->values);
}

Owned new_bytes(std::size_t bytes) {
  if (bytes > static_cast<std::size_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
  PyObject* array = PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes));
  if (array == nullptr) {
    // Only memory can run out here; report it as exhausted native memory.
    PyErr_Clear();
    throw std::bad_alloc();
  }
  advise_huge_pages(PyByteArray_AS_STRING(array), bytes);
  return Owned::steal(array);
}

Owned size_to_python(std::size_t value) { return to_python(static_cast<std::uint64_t>(value)); }

namespace {

// Threads for a call: `threads` itself when the caller named a number (at
// most one per row, and at most kMaxWorkers), else as many as the size
// warrants (thresholds.h).
std::size_t workers_wanted(std::uint64_t threads, std::size_t rows, std::size_t width,
                           std::size_t per_thread) {
  if (threads == 0) return threads_for(rows * width, per_thread);
  const std::uint64_t named = threads < kMaxWorkers ? threads : kMaxWorkers;
  return named < rows ? static_cast<std::size_t>(named) : rows;
}

// Calls body(begin, end) for `workers` consecutive ranges covering [0,
// rows), each on a worker of the pool (sizes differ by at most one row).
// Rows are independent, so the split never changes a bit.  With the lock
// held (rows borrowed from the caller), the calling thread only waits.
template <typename Body>
void for_row_ranges(std::size_t rows, std::size_t workers, bool release, const Body& body) {
  if (workers <= 1) {
    if (rows > 0) body(std::size_t{0}, rows);
    return;
  }
  const auto bound = [rows, workers](std::size_t t) {
    return static_cast<std::size_t>(static_cast<unsigned __int128>(rows) * t / workers);
  };
  without_lock(release, [&](LockReleased&) {
    run_tasks(
        workers, workers, [&](std::size_t t, std::size_t) { body(bound(t), bound(t + 1)); }, {},
        kLookInInterval, FirstFailure::kInTaskOrder);
  });
}

// True when the batch holds its own copy of the values, false when it
// borrows them from the caller's buffer.
template <typename T>
bool owns_values(Ragged<T>& batch) {
  return batch.value_count() == 0 || batch.data() == batch.values().data();
}

constexpr ArgumentSpec<2> kQuantizeArray{"quantize_array", {"batch", "threads"}};

PyObject* quantize_array(const CallArgs& call) {
  Arguments<2> args(kQuantizeArray);
  EmbeddingBatch batch;
  ThreadCount threads;
  if (!args.bind(call) || !args.get(0, &batch) || !args.get(1, &threads)) return nullptr;
  std::size_t width = 0;
  if (!rectangular(batch, "batch", &width)) return nullptr;
  const std::size_t rows = batch.size();
  Owned codes = new_bytes(rows * width);
  Owned scales = new_bytes(rows * sizeof(float));
  Owned offsets = new_bytes(rows * sizeof(float));
  const float* values = batch.data();
  std::int8_t* code_out = bytes_of<std::int8_t>(codes);
  float* scale_out = bytes_of<float>(scales);
  float* offset_out = bytes_of<float>(offsets);
  const std::size_t workers = workers_wanted(threads.count, rows, width, kQuantizePerThread);
  for_row_ranges(rows, workers, owns_values(batch), [&](std::size_t begin, std::size_t end) {
    quantize_rows(values, width, begin, end, code_out, scale_out, offset_out);
  });
  return checked(PyTuple_Pack(5, codes.get(), scales.get(), offsets.get(),
                              size_to_python(rows).get(), size_to_python(width).get()))
      .release();
}

constexpr ArgumentSpec<4> kDequantizeArray{"dequantize_array",
                                           {"codes", "scales", "offsets", "threads"}};

PyObject* dequantize_array(const CallArgs& call) {
  Arguments<4> args(kDequantizeArray);
  Int8Batch codes;
  std::vector<float> scales;
  std::vector<float> offsets;
  ThreadCount threads;
  if (!args.bind(call) || !args.get(0, &codes) || !args.get(1, &scales) || !args.get(2, &offsets) ||
      !args.get(3, &threads)) {
    return nullptr;
  }
  std::size_t width = 0;
  if (!rectangular(codes, "codes", &width)) return nullptr;
  const std::size_t rows = codes.size();
  if (rows != scales.size() || scales.size() != offsets.size()) {
    PyErr_Format(PyExc_ValueError,
                 "codes, scales and offsets must have the same length: %zu rows, %zu scales, "
                 "%zu offsets",
                 rows, scales.size(), offsets.size());
    return nullptr;
  }
  Owned floats = new_bytes(rows * width * sizeof(float));
  const std::int8_t* code_in = codes.data();
  float* out = bytes_of<float>(floats);
  const std::size_t workers = workers_wanted(threads.count, rows, width, kDequantizePerThread);
  for_row_ranges(rows, workers, owns_values(codes), [&](std::size_t begin, std::size_t end) {
    dequantize_rows(code_in, width, scales.data(), offsets.data(), begin, end, out);
  });
  return checked(
             PyTuple_Pack(3, floats.get(), size_to_python(rows).get(), size_to_python(width).get()))
      .release();
}

constexpr ArgumentSpec<2> kShortestRows{"shortest_rows", {"batch", "separator"}};

PyObject* shortest_rows(const CallArgs& call) {
  Arguments<2> args(kShortestRows);
  EmbeddingBatch batch;
  std::string separator;
  if (!args.bind(call) || !args.get(0, &batch) || !args.get(1, &separator)) return nullptr;
  if (separator.size() != 1) {
    PyErr_SetString(PyExc_ValueError, "separator must be one character");
    return nullptr;
  }
  ListBuilder list(batch.size());
  std::string line;
  for (std::size_t r = 0; r < batch.size(); ++r) {
    line.clear();
    append_shortest(line, batch.row(r), separator[0]);
    list.set(
        r, checked(PyUnicode_FromStringAndSize(line.data(), static_cast<Py_ssize_t>(line.size()))));
  }
  return list.finish().release();
}

// The id to return for a kept candidate: the given object itself when it is
// exactly a str, else a str of the same text (as the tuple form returns).
Owned returned_id(PyObject* id) {
  if (PyUnicode_CheckExact(id)) return Owned::ref(id);
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(id, &size);
  if (utf8 == nullptr) return Owned();
  return checked(PyUnicode_FromStringAndSize(utf8, size));
}

constexpr ArgumentSpec<6> kRankAndDiversifyArrays{
    "rank_and_diversify_arrays", {"ids", "embeddings", "top_k", "bm25", "semantic", "recency"}};

PyObject* rank_and_diversify_arrays(const CallArgs& call) {
  Arguments<6> args(kRankAndDiversifyArrays);
  IdObjects ids;
  EmbeddingBatch embeddings;
  std::uint64_t top_k;
  OptionalColumn columns[3];
  if (!args.bind(call) || !args.get(0, &ids) || !args.get(1, &embeddings) || !args.get(2, &top_k) ||
      !args.get(3, &columns[0]) || !args.get(4, &columns[1]) || !args.get(5, &columns[2])) {
    return nullptr;
  }
  std::size_t width = 0;
  if (!rectangular(embeddings, "embeddings", &width)) return nullptr;
  const std::size_t n = ids.items.size();
  if (embeddings.size() != n) {
    PyErr_Format(PyExc_ValueError, "embeddings has %zu rows but ids has %zu entries",
                 embeddings.size(), n);
    return nullptr;
  }
  static const char* const kNames[3] = {"bm25", "semantic", "recency"};
  for (int c = 0; c < 3; ++c) {
    if (columns[c].present && columns[c].values.size() != n) {
      PyErr_Format(PyExc_ValueError, "%s has %zu values but ids has %zu entries", kNames[c],
                   columns[c].values.size(), n);
      return nullptr;
    }
  }
  const auto column = [&](int c) {
    return columns[c].present ? columns[c].values.data() : nullptr;
  };
  const CandidateColumns candidates{n, column(0), column(1), column(2), &embeddings};
  const std::vector<RankedRow> kept = RetrievalRanker().rank_and_diversify_rows(candidates, top_k);

  return ranked_results_to_pylist(
             kept, [&](std::size_t row) { return returned_id(ids.items[row].get()); },
             [&](std::size_t row) {
               DictBuilder factors;
               for (int c = 0; c < 3; ++c) {
                 if (columns[c].present && !factors.set(kNames[c], columns[c].values[row])) {
                   return Owned();
                 }
               }
               return factors.take();
             })
      .release();
}

// Each docstring starts with the text signature the interpreter exposes as
// __text_signature__, then the description exposed as __doc__.
PyMethodDef kFunctions[] = {
    method<quantize_array>("quantize_array",
                           "quantize_array(batch, threads)\n--\n\n"
                           "Quantize a rectangular batch to int8, with the values of\n"
                           "py_quantize_batch; rows are split over the threads.\n"
                           "\n" ZOVUDAVEVIV_THREADS_DOC "\n"
                           "Returns (codes, scales, offsets, rows, width): bytearrays holding the\n"
                           "int8 codes row after row and the binary32 scales and offsets, native\n"
                           "byte order."),
    method<dequantize_array>(
        "dequantize_array",
        "dequantize_array(codes, scales, offsets, threads)\n--\n\n"
        "Dequantize a rectangular batch of int8 codes, with the values of\n"
        "py_dequantize_batch; rows are split over the threads.\n"
        "\n" ZOVUDAVEVIV_THREADS_DOC "\n"
        "Returns (values, rows, width): a bytearray of binary32 values row after\n"
        "row, native byte order."),
    method<shortest_rows>("shortest_rows",
                          "shortest_rows(batch, separator)\n--\n\n"
                          "The text of each row of a batch: its values in the shortest decimal\n"
                          "form that reads back to the same binary32 value, joined by the\n"
                          "one-character `separator`. Returns a list of str, one per row."),
    method<rank_and_diversify_arrays>(
        "rank_and_diversify_arrays",
        "rank_and_diversify_arrays(ids, embeddings, top_k, bm25, semantic, recency)\n--\n\n"
        "py_rank_and_diversify_results over candidates given as columns: ids, a\n"
        "rectangular batch of embeddings, and score columns (None: absent).\n"
        "Returns the same list of dicts as for the equivalent candidate tuples."),
};

}  // namespace

std::span<PyMethodDef> engine_arrays_functions() { return kFunctions; }

}  // namespace zovudaveviv::py
