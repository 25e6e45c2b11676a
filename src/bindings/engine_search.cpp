// Entry point of _engine: exact nearest-neighbour search on all cores.
//
// Owns: search: binding its arguments (queries, a float corpus or int8
// codes with their scales and offsets, k, the metric, threads, progress),
// checking their shapes, and building its results.  May not touch: the
// computation (compute/search.h), other concerns' entry points and the
// shared boundary code.
//
// The corpus is converted last, so that a caller's array is read in place
// (no Python code can run before the search's own copy of it is made); the
// copies are made with the lock held, by several threads when large, and the
// search then runs on them with the lock released.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "binder.h"
#include "compute/code_dots.h"
#include "compute/row_ranges.h"
#include "compute/search.h"
#include "compute/thresholds.h"
#include "engine_arrays.h"
#include "engine_metrics.h"
#include "engine_module.h"
#include "errors.h"
#include "module.h"
#include "results.h"

namespace zovudaveviv::py {
namespace {

bool get_metric(PyObject* object, SearchMetric* out) {
  std::string name;
  if (convert(object, &name)) {
    if (name == "cosine") {
      *out = SearchMetric::kCosine;
      return true;
    }
    if (name == "ip") {
      *out = SearchMetric::kInnerProduct;
      return true;
    }
    if (name == "l2") {
      *out = SearchMetric::kSquaredL2;
      return true;
    }
  }
  PyErr_Clear();
  PyErr_Format(PyExc_ValueError, "argument 'metric': expected 'cosine', 'ip' or 'l2', not %R",
               object);
  return false;
}

constexpr ArgumentSpec<9> kSearch{
    "search",
    {"queries", "corpus", "scales", "offsets", "k", "metric", "threads", "progress", "rerank"},
    8};

PyObject* search(const CallArgs& call) {
  Arguments<9> args(kSearch);
  std::uint64_t k = 0;
  std::uint64_t rerank = 0;
  SearchMetric metric = SearchMetric::kCosine;
  ThreadCount threads;
  PyObject* progress = nullptr;
  std::vector<float> scales;
  std::vector<float> offsets;
  EmbeddingBatch queries;
  if (!args.bind(call) || !args.get(4, &k) || !get_metric(args.slot(5), &metric) ||
      !args.get(6, &threads)) {
    return nullptr;
  }
  if (args.given(7)) {
    if (!PyCallable_Check(args.slot(7))) {
      PyErr_SetString(PyExc_TypeError, "argument 'progress': expected a callable or None");
      return nullptr;
    }
    progress = args.slot(7);
  }
  const bool codes = args.given(2) || args.given(3);
  if (codes && (!args.get(2, &scales) || !args.get(3, &offsets))) return nullptr;
  if (args.given(8)) {
    if (!args.get(8, &rerank)) return nullptr;
    if (!codes) {
      PyErr_SetString(PyExc_ValueError,
                      "argument 'rerank': the two-pass search needs an int8 corpus (codes with "
                      "scales and offsets)");
      return nullptr;
    }
    if (rerank < k || rerank == 0) {
      PyErr_Format(PyExc_ValueError, "argument 'rerank': must be at least k (%llu), got %llu",
                   static_cast<unsigned long long>(k), static_cast<unsigned long long>(rerank));
      return nullptr;
    }
  }
  if (!args.get(0, &queries, Borrow::kNever)) return nullptr;
  EmbeddingBatch rows;
  Int8Batch code_rows;
  std::size_t n = 0;
  std::size_t width = 0;
  if (codes) {
    if (!args.get(1, &code_rows, Borrow::kAllowed) || !rectangular(code_rows, "corpus", &width)) {
      return nullptr;
    }
    n = code_rows.size();
    if (n != scales.size() || n != offsets.size()) {
      PyErr_Format(PyExc_ValueError,
                   "codes, scales and offsets must have the same length: %zu rows, %zu scales, "
                   "%zu offsets",
                   n, scales.size(), offsets.size());
      return nullptr;
    }
  } else {
    if (!args.get(1, &rows, Borrow::kAllowed) || !rectangular(rows, "corpus", &width)) {
      return nullptr;
    }
    n = rows.size();
  }
  std::size_t query_width = 0;
  if (!rectangular(queries, "queries", &query_width)) return nullptr;
  if (rerank > 0 && width > kMaxCodeWidth) {
    PyErr_Format(PyExc_ValueError,
                 "argument 'rerank': rows of more than %zu values are searched exactly only "
                 "(got %zu)",
                 kMaxCodeWidth, width);
    return nullptr;
  }
  const std::size_t nq = queries.size();
  if (nq > 0 && n > 0 && query_width != width) {
    PyErr_Format(PyExc_ValueError, "argument 'queries': rows have %zu values, the corpus rows %zu",
                 query_width, width);
    return nullptr;
  }
  if (k > static_cast<std::uint64_t>(PY_SSIZE_T_MAX) / 8 ||
      (nq > 0 && k > PY_SSIZE_T_MAX / 8 / nq)) {
    PyErr_SetString(PyExc_OverflowError, "argument 'k': too large for the results");
    return nullptr;
  }

  const std::uint64_t work = static_cast<std::uint64_t>(nq) * n * (width + 1);
  std::uint64_t count = threads.count;
  if (count == 0) count = threads_for(work, kWorkPerWorker);
  count = std::max<std::uint64_t>(1, std::min(count, kMaxWorkers));
  SearchCorpus corpus;
  corpus.size = n;
  corpus.width = width;
  if (codes) {
    corpus.codes = code_rows.data();
    corpus.scales = scales.data();
    corpus.offsets = offsets.data();
  } else {
    corpus.rows = rows.data();
  }
  const Search run(queries.data(), nq, corpus, static_cast<std::size_t>(k), metric,
                   static_cast<std::size_t>(count),
                   static_cast<std::size_t>(std::min<std::uint64_t>(rerank, n)));
  Owned ids = new_bytes(nq * k * sizeof(std::int64_t));
  Owned scores = new_bytes(nq * k * sizeof(float));
  std::atomic<std::uint64_t> done{0};
  Workers workers;
  workers.threads = static_cast<std::size_t>(count);
  workers.pairs_done = &done;
  const std::uint64_t total = k == 0 ? 0 : run.pairs();
  {
    LockReleased unlocked;
    workers.look_in = unlocked.look_in(progress, &done, total);
    if (!run.run(workers, bytes_of<std::int64_t>(ids), bytes_of<float>(scores))) return nullptr;
  }
  if (progress != nullptr && !report_progress(progress, total, total)) return nullptr;
  return checked(PyTuple_Pack(4, ids.get(), scores.get(), size_to_python(nq).get(),
                              size_to_python(static_cast<std::size_t>(k)).get()))
      .release();
}

PyMethodDef kFunctions[] = {
    method<search>("search",
                   "search(queries, corpus, scales, offsets, k, metric, threads, progress, "
                   "rerank=None)\n--\n\n"
                   "The best k corpus rows of every query, exactly.\n\n"
                   "queries and corpus are rectangular batches of one width; with scales and\n"
                   "offsets (not None) the corpus is int8 codes, row i standing for\n"
                   "offsets[i] + scales[i] * codes[i].  metric is 'cosine', 'ip' or 'l2'.\n"
                   "rerank (int8 corpus only; at least k): rank by integer dot products of\n"
                   "the quantized queries first, then score the best `rerank` of each query\n"
                   "exactly; None searches exactly.\n"
                   "\n" ZOVUDAVEVIV_THREADS_DOC
                   "`progress`, when given, is called as progress(pairs_done, pairs_total) on the\n"
                   "calling thread a few times a second and once at the end.\n\n"
                   "Returns (ids, scores, nq, k): bytearrays of nq * k native int64 corpus\n"
                   "indices and binary32 scores, best first, filled with -1 and NaN."),
};

}  // namespace

std::span<PyMethodDef> engine_search_functions() { return kFunctions; }

}  // namespace zovudaveviv::py
