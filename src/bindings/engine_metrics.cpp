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

std::uint64_t work_of(const EmbeddingBatch& batch, const Wanted& wanted) {
  const std::uint64_t width = batch.empty() ? 0 : batch.row_size(0);
  const std::uint64_t pairs = quality_pair_work(batch, wanted.isotropy, wanted.distinctiveness);
  // Coverage runs on the calling thread whatever the count (see pair_sums.cpp).
  return pairs * width;
}

// The metrics of each batch, in order; false with an error pending when
// interrupted or when the progress callback raised.  The caller's rows are
// read with the lock held (by several threads when the batch is large), so
// that no other Python thread can change them meanwhile; the passes over
// the pairs read only the call's own normalised copies, with the lock
// released.
bool measure(const std::vector<EmbeddingBatch>& batches, const Wanted& wanted,
             std::uint64_t threads, PyObject* progress, std::vector<BatchQuality>* out) {
  out->assign(batches.size(), BatchQuality{});
  std::uint64_t work = 0;
  std::uint64_t pairs_total = 0;
  for (const EmbeddingBatch& batch : batches) {
    work += work_of(batch, wanted);
    pairs_total += quality_pair_work(batch, wanted.isotropy, wanted.distinctiveness);
  }
  std::atomic<std::uint64_t> pairs_done{0};
  Workers workers;
  workers.pairs_done = &pairs_done;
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
  if (inline_call) {
    for (std::size_t b = 0; b < batches.size(); ++b) runs[b]->finish(workers, &(*out)[b]);
    return true;
  }
  bool finished = true;
  without_lock([&](LockReleased& unlocked) {
    workers.look_in = unlocked.look_in(progress, &pairs_done, pairs_total);
    for (std::size_t b = 0; b < batches.size() && finished; ++b) {
      finished = runs[b]->finish(workers, &(*out)[b]);
    }
  });
  if (!finished) return false;
  return progress == nullptr || report_progress(progress, pairs_total, pairs_total);
}

// One batch and the options: (embeddings, threads=1, progress=None).
// Sets *rows to the batch's row count; false with an error pending.
bool measure_one(const CallArgs& call, const ArgumentSpec<3>& spec, const Wanted& wanted,
                 std::size_t* rows, BatchQuality* out) {
  Arguments<3> args(spec);
  std::vector<EmbeddingBatch> batches(1);
  std::uint64_t threads = 1;
  PyObject* progress = nullptr;
  if (!args.bind(call) ||
      !args.get(0, &batches[0], options_borrow(args, 1), conversion_threads(args, 1)) ||
      !get_options(args, 1, &threads, &progress)) {
    return false;
  }
  *rows = batches[0].size();
  std::vector<BatchQuality> q;
  if (!measure(batches, wanted, threads, progress, &q)) return false;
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
  if (!args.get(0, &batches[0], Borrow::kNever, converters) ||
      !args.get(1, &batches[1], options_borrow(args, 2), converters) ||
      !get_options(args, 2, &threads, &progress)) {
    return nullptr;
  }
  if (batches[0].empty() || batches[1].empty()) {
    batches.clear();
  }
  std::vector<BatchQuality> q;
  if (!measure(batches, kAll, threads, progress, &q)) return nullptr;
  return to_python(q.empty() ? 0.0f : finish_drift(q[0], q[1])).release();
}

#define ZV_OPTIONS_DOC                                                                 \
  ZOVUDAVEVIV_THREADS_DOC                                                              \
  "The threads share the pairs, no more of them than the batch is worth.\n"            \
  "`progress`, when given, is called as progress(pairs_done, pairs_total) on the\n"    \
  "calling thread a few times a second and once at the end; an exception it raises,\n" \
  "like KeyboardInterrupt, stops the workers and is raised here."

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
