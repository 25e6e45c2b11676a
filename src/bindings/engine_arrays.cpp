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

#include <algorithm>
#include <array>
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
// functions accept (text encodable as UTF-8).  They are held for the call
// so that the kept ones can be returned, unless `borrow` is set before the
// conversion: the items of an exact list or tuple are then only pointed to,
// which is sound while no Python code runs (nothing can take them out of
// their container), so the caller takes references to the kept ones
// before it runs any.
struct IdObjects {
  bool borrow = false;
  std::vector<Owned> items;
  // The container's own item array when borrowed (null otherwise).
  PyObject* const* borrowed = nullptr;
  std::size_t borrowed_count = 0;

  std::size_t size() const { return borrowed == nullptr ? items.size() : borrowed_count; }
  PyObject* at(std::size_t i) const { return borrowed == nullptr ? items[i].get() : borrowed[i]; }
};

// An id's check, which runs no Python code: a str whose text encodes as
// UTF-8 (always so for a compact ASCII str, which needs no encoding).
bool check_id(PyObject* element) {
  if (!PyUnicode_Check(element)) return cannot_convert(element, "PyString");
  if (PyUnicode_IS_COMPACT_ASCII(element)) return true;
  Py_ssize_t size = 0;
  return PyUnicode_AsUTF8AndSize(element, &size) != nullptr;
}

bool convert(PyObject* object, IdObjects* out) {
  const bool borrow = out->borrow && (PyList_CheckExact(object) || PyTuple_CheckExact(object));
  if (borrow) {
    // The items of an exact list or tuple, visited as for_each_item does;
    // the check runs no Python code, so neither can change meanwhile.
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(object);
    PyObject** const items = PySequence_Fast_ITEMS(object);
    for (Py_ssize_t i = 0; i < size; ++i) {
      if (!check_id(items[i])) return false;
    }
    out->borrowed = items;
    out->borrowed_count = static_cast<std::size_t>(size);
    return true;
  }
  out->items.reserve(expected_length(object));
  return for_each_item(object, [out](PyObject* element) {
    if (!check_id(element)) return false;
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

// Whether converting `object` can run no Python code: it is absent, None,
// an exact int, or an exact numpy array of numbers with `ndim` dimensions
// (read straight from its buffer).  A batch converted before arguments that
// all convert quietly may then borrow the caller's array: nothing can
// change or free it before the call has read it.
bool converts_quietly(PyObject* object, int ndim) {
  if (object == nullptr || object == Py_None || PyLong_CheckExact(object)) return true;
  if (exporter_of(object) != Exporter::kNumpy) return false;
  BufferView view;
  if (!view.acquire(object)) return false;
  const Py_buffer& b = view.get();
  return b.ndim == ndim && b.shape != nullptr && b.strides != nullptr &&
         item_type(b, Exporter::kNumpy) != ItemType::kNone;
}

// Borrow::kAllowed when every argument after the first `first` converts
// quietly (`ndims[i]` the dimensions an array argument i has).
template <std::size_t N>
Borrow borrow_before(const Arguments<N>& args, std::size_t first, const std::array<int, N>& ndims) {
  for (std::size_t i = first; i < N; ++i) {
    if (!converts_quietly(args.slot(i), ndims[i])) return Borrow::kNever;
  }
  return Borrow::kAllowed;
}

constexpr ArgumentSpec<2> kQuantizeArray{"quantize_array", {"batch", "threads"}};

PyObject* quantize_array(const CallArgs& call) {
  Arguments<2> args(kQuantizeArray);
  EmbeddingBatch batch;
  ThreadCount threads;
  if (!args.bind(call) || !args.get(0, &batch, borrow_before(args, 1, {0, 0})) ||
      !args.get(1, &threads)) {
    return nullptr;
  }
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
  if (!args.bind(call) || !args.get(0, &codes, borrow_before(args, 1, {0, 1, 1, 0})) ||
      !args.get(1, &scales) || !args.get(2, &offsets) || !args.get(3, &threads)) {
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

// A 2-D numpy array of numbers that a batch cannot borrow, to be read only
// in the rows the ranking needs, each item as the batch conversion reads
// it, for item types that always convert (every one but bool, whose odd
// bytes decline).  Sound only where no Python code runs between taking the
// view and reading the rows.
struct RowsOnDemand {
  BufferView view;
  ItemType type = ItemType::kNone;
  std::size_t rows = 0;
  std::size_t columns = 0;

  bool take(PyObject* object) {
    if (exporter_of(object) != Exporter::kNumpy || !view.acquire(object)) return false;
    const Py_buffer& b = view.get();
    if (b.ndim != 2 || b.shape == nullptr || b.strides == nullptr) return false;
    type = item_type(b, Exporter::kNumpy);
    rows = static_cast<std::size_t>(b.shape[0]);
    columns = static_cast<std::size_t>(b.shape[1]);
    return type != ItemType::kNone && type != ItemType::kBool && !borrowable<float>(b, type);
  }

  // Rows `wanted` (ascending), in that order, as a batch of their own.
  EmbeddingBatch read(std::span<const std::size_t> wanted) const {
    const Py_buffer& b = view.get();
    EmbeddingBatch out;
    out.reserve(wanted.size(), wanted.size() * columns);
    std::vector<float>& values = out.values();
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      values.resize((i + 1) * columns);
      const char* row =
          static_cast<const char*>(b.buf) + static_cast<Py_ssize_t>(wanted[i]) * b.strides[0];
      read_items(type, row, static_cast<Py_ssize_t>(columns), b.strides[1],
                 values.data() + i * columns);
      out.end_row();
    }
    return out;
  }
};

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
  if (!args.bind(call)) return nullptr;
  // Whether the embeddings, and then the ids too, may be read in place:
  // nothing converted after them runs Python code, and the ranking runs
  // none before the kept ids are taken.
  const std::array<int, 6> ndims{0, 2, 0, 1, 1, 1};
  const Borrow after_embeddings = borrow_before(args, 2, ndims);
  ids.borrow =
      after_embeddings == Borrow::kAllowed && borrow_before(args, 1, ndims) == Borrow::kAllowed;
  // When nothing converted after it can run Python code, a float32 array
  // is borrowed and another array is read only in the rows needed (its
  // conversion cannot fail, so no error is skipped).  Other batches are
  // converted whole.
  RowsOnDemand on_demand;
  const bool lazy = after_embeddings == Borrow::kAllowed && on_demand.take(args.slot(1));
  if (!args.get(0, &ids) || (!lazy && !args.get(1, &embeddings, after_embeddings)) ||
      !args.get(2, &top_k) || !args.get(3, &columns[0]) || !args.get(4, &columns[1]) ||
      !args.get(5, &columns[2])) {
    return nullptr;
  }
  std::size_t width = 0;
  if (!lazy && !rectangular(embeddings, "embeddings", &width)) return nullptr;
  const std::size_t n = ids.size();
  const std::size_t embedding_rows = lazy ? on_demand.rows : embeddings.size();
  if (embedding_rows != n) {
    PyErr_Format(PyExc_ValueError, "embeddings has %zu rows but ids has %zu entries",
                 embedding_rows, n);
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
  const RetrievalRanker ranker;
  std::vector<RankedRow> kept;
  if (lazy) {
    // The needed candidates alone, in their given order, all kept.
    const std::vector<std::size_t> needed =
        ranker.rows_to_read(CandidateColumns{n, column(0), column(1), column(2), nullptr}, top_k);
    std::vector<float> picked[3];
    for (int c = 0; c < 3; ++c) {
      if (!columns[c].present) continue;
      picked[c].reserve(needed.size());
      for (const std::size_t row : needed) picked[c].push_back(columns[c].values[row]);
    }
    const auto picked_column = [&](int c) {
      return columns[c].present ? picked[c].data() : nullptr;
    };
    const EmbeddingBatch rows = on_demand.read(needed);
    kept =
        ranker.rank_and_diversify_rows(CandidateColumns{needed.size(), picked_column(0),
                                                        picked_column(1), picked_column(2), &rows},
                                       needed.size());
    for (RankedRow& r : kept) r.row = needed[r.row];
  } else {
    kept = ranker.rank_and_diversify_rows(
        CandidateColumns{n, column(0), column(1), column(2), &embeddings}, top_k);
  }
  // From here on Python code may run (any new object can start a garbage
  // collection): hold the kept ids first, by row for the lookup.
  std::vector<std::pair<std::size_t, Owned>> kept_ids;
  kept_ids.reserve(kept.size());
  for (const RankedRow& r : kept) kept_ids.emplace_back(r.row, Owned::ref(ids.at(r.row)));
  std::sort(kept_ids.begin(), kept_ids.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto kept_id = [&](std::size_t row) {
    const auto found = std::lower_bound(
        kept_ids.begin(), kept_ids.end(), row,
        [](const auto& entry, std::size_t wanted) { return entry.first < wanted; });
    return found->second.get();
  };

  return ranked_results_to_pylist(
             kept, [&](std::size_t row) { return returned_id(kept_id(row)); },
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
