// Entry point of _engine: exact nearest-neighbour search on all cores.
//
// Owns: search and search_index: binding their arguments (queries, a float
// corpus or int8 codes with their scales and offsets, or a prepared index,
// k, the metric, threads, progress), checking their shapes, the capsule of
// a prepared index, and building their results.  May not touch: the
// computation (compute/search.h), other concerns' entry points and the
// shared boundary code.
//
// The corpus is converted last, so that a caller's array is read in place
// (no Python code can run before the search's own copy of it is made); the
// copies are made with the lock held, by several threads when large, and the
// search then runs on them with the lock released.
#include <cstdint>
#include <cstring>
#include <memory>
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

const char* metric_name(SearchMetric metric) {
  switch (metric) {
    case SearchMetric::kCosine: return "cosine";
    case SearchMetric::kInnerProduct: return "ip";
    case SearchMetric::kSquaredL2: return "l2";
  }
  return "cosine";
}

// A corpus prepared once for many searches (zovudaveviv.SearchIndex): a
// capsule owning a shared pointer to the index, which is never changed.
// Each search holds its own copy of the pointer while it runs with the
// lock released, so the index outlives the search whatever the caller
// does with the capsule meanwhile.
using SharedIndex = std::shared_ptr<const SearchIndex>;
constexpr const char* kSearchIndexCapsule = "zovudaveviv.search_index";

void free_search_index(PyObject* capsule) {
  delete static_cast<SharedIndex*>(PyCapsule_GetPointer(capsule, kSearchIndexCapsule));
}

// The caller's corpus as read: float rows, or int8 codes with a scale and
// offset per row; the rows may be the caller's own memory, read in place.
struct CorpusInput {
  EmbeddingBatch rows;
  Int8Batch codes;
  std::vector<float> scales;
  std::vector<float> offsets;
  bool quantized = false;
  std::size_t size = 0;
  std::size_t width = 0;

  SearchCorpus view() const {
    SearchCorpus corpus;
    corpus.size = size;
    corpus.width = width;
    if (quantized) {
      corpus.codes = codes.data();
      corpus.scales = scales.data();
      corpus.offsets = offsets.data();
    } else {
      corpus.rows = rows.data();
    }
    return corpus;
  }
};

// Reads the scales and offsets of slots `slot` + 1 and + 2 (both None for
// a float corpus).
template <std::size_t N>
bool read_corpus_terms(Arguments<N>& args, std::size_t slot, CorpusInput* out) {
  out->quantized = args.given(slot + 1) || args.given(slot + 2);
  return !out->quantized || (args.get(slot + 1, &out->scales) && args.get(slot + 2, &out->offsets));
}

// Rows of no values have nothing to score (and no memory to point to).
bool has_values(std::size_t rows, std::size_t width) {
  if (rows == 0 || width != 0) return true;
  PyErr_SetString(PyExc_ValueError, "argument 'corpus': its rows have no values to search");
  return false;
}

// Reads the corpus rows of slot `slot`, after read_corpus_terms.
template <std::size_t N>
bool read_corpus_rows(Arguments<N>& args, std::size_t slot, CorpusInput* out) {
  if (!out->quantized) {
    if (!args.get(slot, &out->rows, Borrow::kAllowed) ||
        !rectangular(out->rows, "corpus", &out->width)) {
      return false;
    }
    out->size = out->rows.size();
    return has_values(out->size, out->width);
  }
  if (!args.get(slot, &out->codes, Borrow::kAllowed) ||
      !rectangular(out->codes, "corpus", &out->width) ||
      !has_values(out->codes.size(), out->width)) {
    return false;
  }
  const std::size_t n = out->size = out->codes.size();
  if (n != out->scales.size() || n != out->offsets.size()) {
    PyErr_Format(PyExc_ValueError,
                 "codes, scales and offsets must have the same length: %zu rows, %zu scales, "
                 "%zu offsets",
                 n, out->scales.size(), out->offsets.size());
    return false;
  }
  return true;
}

std::size_t worker_count(const ThreadCount& threads, std::uint64_t work) {
  std::uint64_t count = threads.count;
  if (count == 0) count = threads_for(work, kWorkPerWorker);
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min(count, kMaxWorkers)));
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
  EmbeddingBatch queries;
  if (!args.bind(call) || !args.get(4, &k)) return nullptr;
  // A prepared index carries its metric: None, or the same, may be given.
  SharedIndex index;
  if (PyCapsule_IsValid(args.slot(1), kSearchIndexCapsule)) {
    index = *static_cast<SharedIndex*>(PyCapsule_GetPointer(args.slot(1), kSearchIndexCapsule));
    if (args.given(2) || args.given(3)) {
      PyErr_SetString(PyExc_ValueError,
                      "arguments 'scales' and 'offsets': a prepared index holds its own");
      return nullptr;
    }
  }
  if (index == nullptr || args.given(5)) {
    if (!get_metric(args.slot(5), &metric)) return nullptr;
    if (index != nullptr && metric != index->metric()) {
      PyErr_Format(PyExc_ValueError, "argument 'metric': the index was prepared for '%s', not '%s'",
                   metric_name(index->metric()), metric_name(metric));
      return nullptr;
    }
  }
  if (!args.get(6, &threads)) return nullptr;
  if (args.given(7)) {
    if (!PyCallable_Check(args.slot(7))) {
      PyErr_SetString(PyExc_TypeError, "argument 'progress': expected a callable or None");
      return nullptr;
    }
    progress = args.slot(7);
  }
  CorpusInput input;
  if (index == nullptr && !read_corpus_terms(args, 1, &input)) return nullptr;
  const bool codes = index != nullptr ? index->codes() : input.quantized;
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
  if (index == nullptr && !read_corpus_rows(args, 1, &input)) return nullptr;
  const std::size_t n = index != nullptr ? index->size() : input.size;
  const std::size_t width = index != nullptr ? index->width() : input.width;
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

  const std::size_t count = worker_count(threads, static_cast<std::uint64_t>(nq) * n * (width + 1));
  if (index == nullptr) {
    // Prepared for this one search alone: nothing when it has nothing to
    // find, and for the one pass it takes.
    SearchCorpus corpus = input.view();
    if (k == 0 || nq == 0) corpus.size = 0;
    index = std::make_shared<const SearchIndex>(
        corpus, metric, count, rerank > 0 ? SearchPasses::kTwoPass : SearchPasses::kExact);
  }
  const Search run(queries.data(), nq, *index, static_cast<std::size_t>(k), count,
                   static_cast<std::size_t>(std::min<std::uint64_t>(rerank, n)));
  Owned ids = new_bytes(nq * k * sizeof(std::int64_t));
  Owned scores = new_bytes(nq * k * sizeof(float));
  std::atomic<std::uint64_t> done{0};
  Workers workers;
  workers.threads = count;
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

constexpr ArgumentSpec<5> kSearchIndex{
    "search_index", {"corpus", "scales", "offsets", "metric", "threads"}, 5};

PyObject* search_index(const CallArgs& call) {
  Arguments<5> args(kSearchIndex);
  SearchMetric metric = SearchMetric::kCosine;
  ThreadCount threads;
  CorpusInput input;
  if (!args.bind(call) || !get_metric(args.slot(3), &metric) || !args.get(4, &threads) ||
      !read_corpus_terms(args, 0, &input) || !read_corpus_rows(args, 0, &input)) {
    return nullptr;
  }
  // Rows too long for the integer dots are prepared for the exact search
  // alone (a search of them with rerank is refused).
  const SearchPasses passes =
      input.quantized && input.width <= kMaxCodeWidth ? SearchPasses::kBoth : SearchPasses::kExact;
  const std::size_t count =
      worker_count(threads, static_cast<std::uint64_t>(input.size) * (input.width + 1));
  auto index = std::make_unique<SharedIndex>(
      std::make_shared<const SearchIndex>(input.view(), metric, count, passes));
  const SearchIndex& made = **index;
  Owned capsule = checked(PyCapsule_New(index.get(), kSearchIndexCapsule, &free_search_index));
  index.release();  // the capsule owns it now
  return checked(PyTuple_Pack(4, capsule.get(), size_to_python(made.size()).get(),
                              size_to_python(made.width()).get(),
                              size_to_python(made.bytes()).get()))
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
                   "indices and binary32 scores, best first, filled with -1 and NaN.\n\n"
                   "corpus may instead be the index of search_index (scales and offsets\n"
                   "None, metric None or the index's own)."),
    method<search_index>(
        "search_index",
        "search_index(corpus, scales, offsets, metric, threads)\n--\n\n"
        "The corpus prepared once for many searches, as search prepares it.\n\n"
        "corpus, scales and offsets as for search; the copy (normalised for\n"
        "'cosine'; int8 codes ready for both the exact and the two-pass search)\n"
        "is made with the lock held.\n"
        "\n" ZOVUDAVEVIV_THREADS_DOC
        "\nReturns (index, size, width, bytes): an opaque capsule to pass to search\n"
        "as its corpus, the corpus's rows and width, and the bytes the index holds."),
};

}  // namespace

std::span<PyMethodDef> engine_search_functions() { return kFunctions; }

}  // namespace zovudaveviv::py
