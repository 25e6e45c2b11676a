// Entry points of _engine: the batch metrics on all cores.
//
// Owns: isotropy, coverage, distinctiveness, the quality score, the quality
// report (all four from one set of pair similarities) and drift, each with
// `threads` and `progress`; the lock release and look-in they share
// (engine_metrics.h).  May not touch: the computations
// (compute/pair_sums.h), other concerns' entry points and the shared
// boundary code.
//
// A call converts its batches and reads them (coverage, the normalised
// copies) with the lock held, in pieces with Ctrl-C noted between them,
// then releases the lock while the workers run over the pairs of its own
// copies.
// The results are those of the _core functions, bit for bit, for any
// number of threads: every row's long sum is computed whole by one worker,
// and the sum over the rows runs in row order on the calling thread.
// Small batches, where starting threads costs more than it saves, are
// computed on the calling thread with the lock held.
#include "engine_metrics.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "binder.h"
#include "compute/pair_sums.h"
#include "compute/row_ranges.h"
#include "engine_module.h"
#include "errors.h"
#include "module.h"
#include "results.h"

namespace zovudaveviv::py {

namespace {

// Whether a batch converted before the options may borrow the caller's
// array: converting `threads` runs no Python code when it is absent or an
// exact int, and checking `progress` never does; the callback itself runs
// only once the caller's rows have been read (see measure).
template <std::size_t N>
Borrow options_borrow(const Arguments<N>& args, std::size_t first) {
  const bool plain = !args.given(first) || PyLong_CheckExact(args.slot(first));
  return plain ? Borrow::kAllowed : Borrow::kNever;
}

// The workers a batch converted before the options may be converted on:
// the count `threads` names when it is absent (one), None (all) or an
// exact int, read without running Python code or raising (the option
// itself is converted, and its errors raised, afterwards).  One otherwise.
template <std::size_t N>
std::size_t conversion_threads(const Arguments<N>& args, std::size_t first) {
  PyObject* threads = args.slot(first);
  if (threads == nullptr) return 1;
  if (threads == Py_None) return available_threads();
  if (!PyLong_CheckExact(threads)) return 1;
  int overflow = 0;
  const long long count = PyLong_AsLongLongAndOverflow(threads, &overflow);
  if (count == -1 && PyErr_Occurred()) {
    discard_error();
    return 1;
  }
  if (overflow != 0 || count < -1 || count == 0) return 1;
  if (count == -1) return available_threads();
  return static_cast<std::size_t>(std::min<long long>(count, kMaxWorkers));
}

struct Wanted {
  bool isotropy = false;
  bool coverage = false;
  bool distinctiveness = false;
};

// The `progress` callback as the conversion of the batches may call it: a
// callable, checked without running Python code (get_options raises for
// anything else afterwards), or null.
template <std::size_t N>
PyObject* early_progress(const Arguments<N>& args, std::size_t position) {
  PyObject* progress = args.slot(position);
  return args.given(position) && PyCallable_Check(progress) ? progress : nullptr;
}

// The rows of a batch given as an exact list or tuple, each one a unit of
// progress as it is converted item by item (an array is read at memory
// speed, and counts nothing); with the pairs its rows will make, the work
// progress counts for it, as far as it is known before the conversion.
struct PlannedWork {
  std::uint64_t rows = 0;
  std::uint64_t pairs = 0;
};

PlannedWork planned_work(PyObject* batch, const Wanted& wanted) {
  if (!PyList_CheckExact(batch) && !PyTuple_CheckExact(batch)) return {};
  const auto rows = static_cast<std::size_t>(Py_SIZE(batch));
  if (rows == 0) return {};
  PyObject* first = PySequence_Fast_ITEMS(batch)[0];
  // A row whose length only Python code could tell is taken to have items.
  std::size_t width = 1;
  if (PyList_CheckExact(first) || PyTuple_CheckExact(first)) {
    width = static_cast<std::size_t>(Py_SIZE(first));
  } else if (exporter_of(first) != Exporter::kNone) {
    const Py_ssize_t size = PyObject_Size(first);
    if (size < 0) discard_error();
    width = size < 0 ? 1 : static_cast<std::size_t>(size);
  }
  const std::uint64_t passes = wanted.distinctiveness ? 2 : (wanted.isotropy ? 1 : 0);
  return {rows, has_pairs(rows, width) ? passes * pair_count_exact(rows) : 0};
}

bool known_empty(PyObject* batch) {
  return (PyList_CheckExact(batch) || PyTuple_CheckExact(batch)) && Py_SIZE(batch) == 0;
}

// The rows of a converted batch that counted as progress.
std::uint64_t counted_rows(PyObject* given, const EmbeddingBatch& batch) {
  return PyList_CheckExact(given) || PyTuple_CheckExact(given) ? batch.size() : 0;
}

std::uint64_t work_of(const EmbeddingBatch& batch, const Wanted& wanted) {
  const std::uint64_t width = batch.empty() ? 0 : batch.row_size(0);
  const std::uint64_t pairs = quality_pair_work(batch, wanted.isotropy, wanted.distinctiveness);
  // Coverage runs on the calling thread whatever the count (see pair_sums.cpp).
  return pairs * width;
}

// The metrics of each batch, in order; false with an error pending when
// interrupted or when the progress callback raised.  Progress counts
// `done_before` units of work done (the rows converted) before the pairs.
// The caller's rows are read with the lock held (by several threads when
// the batch is large), so that no other Python thread can change them
// meanwhile; the passes over the pairs read only the call's own normalised
// copies, with the lock released.  The batches are released once read (see
// one_worker in compute/metrics.cpp).
bool measure(std::vector<EmbeddingBatch>&& batches, const Wanted& wanted, std::uint64_t threads,
             PyObject* progress, std::uint64_t done_before, std::vector<BatchQuality>* out) {
  out->assign(batches.size(), BatchQuality{});
  std::uint64_t work = 0;
  std::uint64_t total = done_before;
  for (const EmbeddingBatch& batch : batches) {
    work += work_of(batch, wanted);
    total += quality_pair_work(batch, wanted.isotropy, wanted.distinctiveness);
  }
  std::atomic<std::uint64_t> done{done_before};
  Workers workers;
  workers.pairs_done = &done;
  const std::uint64_t useful = work / kWorkPerWorker;
  // A call with less than two workers' worth runs on the calling thread
  // with the lock held.
  const bool inline_call = useful < 2 && progress == nullptr;
  if (!inline_call) {
    // No count given: as many as this process may run on.
    if (threads == 0) threads = available_threads();
    workers.threads = static_cast<std::size_t>(
        std::max<std::uint64_t>(1, std::min({useful, threads, kMaxWorkers})));
  }
  // The first phase reads the caller's rows: Ctrl-C is only noted there,
  // and handed to its handler once the phase has stopped.  A handler that
  // does not raise lets the phase start again, on the rows as they are then.
  std::vector<std::unique_ptr<BatchQualityRun>> runs;
  Workers first = workers;
  first.look_in = [] { return !interrupt_noted(); };
  while (runs.size() < batches.size()) {
    const EmbeddingBatch& batch = batches[runs.size()];
    runs.push_back(std::make_unique<BatchQualityRun>(batch, wanted.isotropy, wanted.coverage,
                                                     wanted.distinctiveness, first));
    if (runs.back()->stopped()) {
      runs.clear();
      if (!deliver_interrupt()) return false;
    }
  }
  batches.clear();
  if (inline_call) {
    for (std::size_t b = 0; b < runs.size(); ++b) runs[b]->finish(workers, &(*out)[b]);
    return true;
  }
  bool finished = true;
  without_lock([&](LockReleased& unlocked) {
    workers.look_in = unlocked.look_in(progress, &done, total);
    for (std::size_t b = 0; b < runs.size() && finished; ++b) {
      finished = runs[b]->finish(workers, &(*out)[b]);
    }
  });
  if (!finished) return false;
  return progress == nullptr || report_progress(progress, total, total);
}

// One batch and the options: (embeddings, threads=1, progress=None).
// Sets *rows to the batch's row count; false with an error pending.
bool measure_one(const CallArgs& call, const ArgumentSpec<3>& spec, const Wanted& wanted,
                 std::size_t* rows, BatchQuality* out) {
  Arguments<3> args(spec);
  std::vector<EmbeddingBatch> batches(1);
  std::uint64_t threads = 1;
  PyObject* progress = nullptr;
  if (!args.bind(call)) return false;
  const PlannedWork planned = planned_work(args.slot(0), wanted);
  ProgressSteps converted(early_progress(args, 2), planned.rows + planned.pairs);
  if (!args.get(0, &batches[0], options_borrow(args, 1), conversion_threads(args, 1), &converted) ||
      !get_options(args, 1, &threads, &progress)) {
    return false;
  }
  *rows = batches[0].size();
  std::vector<BatchQuality> q;
  const std::uint64_t counted = counted_rows(args.slot(0), batches[0]);
  if (!measure(std::move(batches), wanted, threads, progress, counted, &q)) {
    return false;
  }
  *out = q[0];
  return true;
}

PyObject* one_batch(const CallArgs& call, const ArgumentSpec<3>& spec, const Wanted& wanted,
                    float (*result)(std::size_t rows, const BatchQuality&)) {
  std::size_t rows = 0;
  BatchQuality q;
  if (!measure_one(call, spec, wanted, &rows, &q)) return nullptr;
  return to_python(result(rows, q)).release();
}

constexpr ArgumentSpec<3> kIsotropy{"isotropy", {"embeddings", "threads", "progress"}, 1};

PyObject* isotropy(const CallArgs& call) {
  return one_batch(call, kIsotropy, {.isotropy = true},
                   [](std::size_t, const BatchQuality& q) { return q.isotropy; });
}

constexpr ArgumentSpec<3> kCoverage{"coverage", {"embeddings", "threads", "progress"}, 1};

PyObject* coverage(const CallArgs& call) {
  return one_batch(call, kCoverage, {.coverage = true},
                   [](std::size_t, const BatchQuality& q) { return q.coverage; });
}

constexpr ArgumentSpec<3> kDistinctiveness{
    "distinctiveness", {"embeddings", "threads", "progress"}, 1};

PyObject* distinctiveness(const CallArgs& call) {
  return one_batch(call, kDistinctiveness, {.distinctiveness = true},
                   [](std::size_t, const BatchQuality& q) { return q.distinctiveness; });
}

float score_of(std::size_t rows, const BatchQuality& q) {
  return rows == 0 ? 0.0f : finish_quality_score(q);
}

constexpr Wanted kAll{.isotropy = true, .coverage = true, .distinctiveness = true};

constexpr ArgumentSpec<3> kQualityScore{"quality_score", {"embeddings", "threads", "progress"}, 1};

PyObject* quality_score(const CallArgs& call) {
  return one_batch(call, kQualityScore, kAll, score_of);
}

constexpr ArgumentSpec<3> kQualityReport{
    "quality_report", {"embeddings", "threads", "progress"}, 1};

PyObject* quality_report(const CallArgs& call) {
  std::size_t rows = 0;
  BatchQuality q;
  if (!measure_one(call, kQualityReport, kAll, &rows, &q)) return nullptr;
  Owned values[] = {to_python(q.isotropy), to_python(q.coverage), to_python(q.distinctiveness),
                    to_python(score_of(rows, q))};
  Owned tuple = checked(PyTuple_New(4));
  for (Py_ssize_t i = 0; i < 4; ++i) PyTuple_SET_ITEM(tuple.get(), i, values[i].release());
  return tuple.release();
}

constexpr ArgumentSpec<4> kDrift{
    "drift", {"baseline_embeddings", "current_embeddings", "threads", "progress"}, 2};

PyObject* drift(const CallArgs& call) {
  Arguments<4> args(kDrift);
  std::vector<EmbeddingBatch> batches(2);
  std::uint64_t threads = 1;
  PyObject* progress = nullptr;
  if (!args.bind(call)) return nullptr;
  const std::size_t converters = conversion_threads(args, 2);
  const PlannedWork baseline = planned_work(args.slot(0), kAll);
  const PlannedWork current = planned_work(args.slot(1), kAll);
  // No pairs are measured when either batch is empty.
  const bool paired = !known_empty(args.slot(0)) && !known_empty(args.slot(1));
  ProgressSteps converted(
      early_progress(args, 3),
      baseline.rows + current.rows + (paired ? baseline.pairs + current.pairs : 0));
  if (!args.get(0, &batches[0], Borrow::kNever, converters, &converted) ||
      !args.get(1, &batches[1], options_borrow(args, 2), converters, &converted) ||
      !get_options(args, 2, &threads, &progress)) {
    return nullptr;
  }
  const std::uint64_t rows =
      counted_rows(args.slot(0), batches[0]) + counted_rows(args.slot(1), batches[1]);
  if (batches[0].empty() || batches[1].empty()) {
    batches.clear();
  }
  std::vector<BatchQuality> q;
  if (!measure(std::move(batches), kAll, threads, progress, rows, &q)) return nullptr;
  return to_python(q.empty() ? 0.0f : finish_drift(q[0], q[1])).release();
}

#define ZV_OPTIONS_DOC                                                             \
  ZOVUDAVEVIV_THREADS_DOC                                                          \
  "The threads share the pairs, no more of them than the batch is worth.\n"        \
  "`progress`, when given, is called as progress(done, total) on the calling\n"    \
  "thread a few times a second and once at the end, counting the rows of a list\n" \
  "or tuple as they are converted (one each), then the pairs; an exception it\n"   \
  "raises, like KeyboardInterrupt, stops the workers and is raised here."

PyMethodDef kFunctions[] = {
    method<isotropy>("isotropy",
                     "isotropy(embeddings, threads=1, progress=None)\n--\n\n"
                     "Isotropy of a batch, equal to _core.py_compute_isotropy.\n\n" ZV_OPTIONS_DOC),
    method<coverage>("coverage",
                     "coverage(embeddings, threads=1, progress=None)\n--\n\n"
                     "Coverage of a batch, equal to _core.py_compute_coverage.\n\n" ZV_OPTIONS_DOC),
    method<distinctiveness>("distinctiveness",
                            "distinctiveness(embeddings, threads=1, progress=None)\n--\n\n"
                            "Distinctiveness of a batch, equal to "
                            "_core.py_compute_distinctiveness.\n\n" ZV_OPTIONS_DOC),
    method<quality_score>(
        "quality_score",
        "quality_score(embeddings, threads=1, progress=None)\n--\n\n"
        "Quality score of a batch, equal to _core.py_compute_quality_score.\n\n" ZV_OPTIONS_DOC),
    method<quality_report>(
        "quality_report",
        "quality_report(embeddings, threads=1, progress=None)\n--\n\n"
        "(isotropy, coverage, distinctiveness, quality_score) of a batch from one set\n"
        "of pair similarities, each equal to the _core function's result.\n\n" ZV_OPTIONS_DOC),
    method<drift>("drift",
                  "drift(baseline_embeddings, current_embeddings, threads=1, progress=None)"
                  "\n--\n\n"
                  "Drift between two batches, equal to _core.py_detect_drift.\n\n" ZV_OPTIONS_DOC),
};

#undef ZV_OPTIONS_DOC

}  // namespace

std::span<PyMethodDef> engine_metrics_functions() { return kFunctions; }

}  // namespace zovudaveviv::py
