// Entry points of _engine: the two-sample drift tests.
//
// Owns: mmd_bandwidth, mmd_block_rows, mmd_block_sums, mmd_finish and
// ks_test,
// with their arguments and results.  May not touch: the computations
// (compute/drift_tests.h), other concerns' entry points and the shared
// boundary code.
//
// A call copies both batches into one pooled block of rows it owns (the
// baseline's rows first) with the lock held, then releases the lock while
// the workers run.  The MMD test is two calls, so that callers may spread
// the row blocks over several processes: mmd_block_sums of blocks [first,
// last) returns their sums as bytes of native float64 values, and handing
// every block's sums to mmd_finish in block order gives the statistics,
// with the same bits however the blocks were cut.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "binder.h"
#include "buffers.h"
#include "compute/drift_tests.h"
#include "compute/row_ranges.h"
#include "engine_metrics.h"
#include "engine_module.h"
#include "errors.h"
#include "module.h"
#include "results.h"

namespace zovudaveviv::py {
namespace {

struct Pooled {
  std::vector<float> values;
  PooledRows rows;
};

// Arguments i and i + 1, the two batches, as one pooled block; at least
// `least` rows each, all rows of one width.
template <std::size_t N>
bool get_pooled(const Arguments<N>& args, std::size_t i, std::size_t least, Pooled* out) {
  EmbeddingBatch batches[2];
  if (!args.get(i, &batches[0], Borrow::kNever) || !args.get(i + 1, &batches[1], Borrow::kNever)) {
    return false;
  }
  std::size_t widths[2] = {0, 0};
  for (int b = 0; b < 2; ++b) {
    if (batches[b].size() < least) {
      PyErr_Format(PyExc_ValueError, "the %s batch needs at least %zu rows, got %zu",
                   b == 0 ? "baseline" : "current", least, batches[b].size());
      return false;
    }
    if (!batches[b].uniform(&widths[b])) {
      PyErr_Format(PyExc_ValueError, "the rows of the %s batch differ in length",
                   b == 0 ? "baseline" : "current");
      return false;
    }
  }
  if (widths[0] != widths[1]) {
    PyErr_Format(PyExc_ValueError, "the baseline rows have %zu values, the current rows %zu",
                 widths[0], widths[1]);
    return false;
  }
  out->values.reserve(batches[0].value_count() + batches[1].value_count());
  for (const EmbeddingBatch& batch : batches) {
    out->values.insert(out->values.end(), batch.data(), batch.data() + batch.value_count());
  }
  out->rows.values = out->values.data();
  out->rows.baseline = batches[0].size();
  out->rows.current = batches[1].size();
  out->rows.width = widths[0];
  return true;
}

bool get_kernel(PyObject* object, MmdKernel* out) {
  std::string name;
  if (object != nullptr && object != Py_None) {
    if (!convert(object, &name)) {
      prefix_argument_error("kernel");
      return false;
    }
  } else {
    name = "rbf";
  }
  if (name == "rbf") {
    *out = MmdKernel::kGaussian;
  } else if (name == "cosine") {
    *out = MmdKernel::kCosine;
  } else {
    PyErr_Format(PyExc_ValueError, "kernel must be 'rbf' or 'cosine', not '%s'", name.c_str());
    return false;
  }
  return true;
}

constexpr std::uint64_t kMaxPermutations = std::uint64_t{1} << 20;

bool permutations_allowed(std::uint64_t permutations) {
  if (permutations <= kMaxPermutations) return true;
  PyErr_Format(PyExc_ValueError, "permutations must be at most %llu",
               static_cast<unsigned long long>(kMaxPermutations));
  return false;
}

// kernel, bandwidth, permutations and seed at positions first .. first + 3,
// the labels drawn; the bandwidth by the median heuristic when None.
template <std::size_t N>
bool get_setup(const Arguments<N>& args, std::size_t first, const Pooled& pooled,
               std::vector<std::int8_t>* labels, MmdSetup* setup) {
  setup->rows = pooled.rows;
  std::uint64_t permutations = 1000;
  std::uint64_t seed = 0;
  if (!get_kernel(args.slot(first), &setup->kernel)) return false;
  if (args.given(first + 2) && !args.get(first + 2, &permutations)) return false;
  if (args.given(first + 3) && !args.get(first + 3, &seed)) return false;
  if (!permutations_allowed(permutations)) return false;
  setup->permutations = static_cast<std::size_t>(permutations);
  if (setup->kernel == MmdKernel::kGaussian) {
    if (args.given(first + 1)) {
      if (!args.get(first + 1, &setup->bandwidth)) return false;
    } else {
      setup->bandwidth = median_bandwidth(pooled.rows);
    }
    if (!(setup->bandwidth > 0.0) || !std::isfinite(setup->bandwidth)) {
      PyErr_Format(PyExc_ValueError,
                   "the bandwidth must be a positive finite number, got %R (all rows equal, "
                   "or not finite?)",
                   Owned::steal(PyFloat_FromDouble(setup->bandwidth)).get());
      return false;
    }
  } else {
    setup->bandwidth = 0.0;
  }
  *labels =
      permutation_labels(pooled.rows.baseline, pooled.rows.current, setup->permutations, seed);
  setup->labels = labels->data();
  return true;
}

// The block sums of [first, last) with the lock released; false with an
// error pending when interrupted or when progress raised.
bool block_sums(const MmdSetup& setup, std::size_t first, std::size_t last, std::uint64_t threads,
                PyObject* progress, std::vector<double>* out) {
  out->assign((last - first) * mmd_block_size(setup.permutations), 0.0);
  const std::uint64_t total = setup.rows.size();
  const std::uint64_t pairs_total = total * (total - 1) / 2;
  std::atomic<std::uint64_t> pairs_done{0};
  {
    LockReleased unlocked;
    const LookIn look_in = unlocked.look_in(progress, &pairs_done, pairs_total);
    if (!mmd_block_sums(setup, first, last, worker_count(threads), look_in, &pairs_done,
                        out->data())) {
      return false;
    }
  }
  return progress == nullptr || report_progress(progress, pairs_done.load(), pairs_total);
}

Owned statistics_and_bandwidth(const MmdSetup& setup, const std::vector<double>& sums,
                               std::size_t blocks) {
  Owned statistics = to_python(mmd_statistics(setup, sums.data(), blocks));
  Owned bandwidth = to_python(setup.bandwidth);
  return checked(PyTuple_Pack(2, statistics.get(), bandwidth.get()));
}

constexpr ArgumentSpec<0> kMmdBlockRowsSpec{"mmd_block_rows", {}};

PyObject* mmd_block_rows(const CallArgs& call) {
  Arguments<0> args(kMmdBlockRowsSpec);
  if (!args.bind(call)) return nullptr;
  return to_python(static_cast<std::uint64_t>(zovudaveviv::kMmdBlockRows)).release();
}

constexpr ArgumentSpec<2> kMmdBandwidth{"mmd_bandwidth", {"baseline", "current"}, 2};

PyObject* mmd_bandwidth(const CallArgs& call) {
  Arguments<2> args(kMmdBandwidth);
  Pooled pooled;
  if (!args.bind(call) || !get_pooled(args, 0, 1, &pooled)) return nullptr;
  return to_python(median_bandwidth(pooled.rows)).release();
}

constexpr ArgumentSpec<10> kMmdBlockSums{
    "mmd_block_sums",
    {"baseline", "current", "kernel", "bandwidth", "permutations", "seed", "first", "last",
     "threads", "progress"},
    2};

PyObject* py_mmd_block_sums(const CallArgs& call) {
  Arguments<10> args(kMmdBlockSums);
  Pooled pooled;
  std::vector<std::int8_t> labels;
  MmdSetup setup;
  std::uint64_t first = 0;
  std::uint64_t threads = 0;
  PyObject* progress = nullptr;
  if (!args.bind(call) || !get_pooled(args, 0, 2, &pooled) ||
      !get_setup(args, 2, pooled, &labels, &setup) || (args.given(6) && !args.get(6, &first)) ||
      !get_options(args, 8, &threads, &progress)) {
    return nullptr;
  }
  const std::size_t blocks = mmd_blocks(pooled.rows.size());
  std::uint64_t last = blocks;
  if (args.given(7) && !args.get(7, &last)) return nullptr;
  if (first > last || last > blocks) {
    PyErr_Format(PyExc_ValueError, "blocks [%llu, %llu) are not within the %zu blocks",
                 static_cast<unsigned long long>(first), static_cast<unsigned long long>(last),
                 blocks);
    return nullptr;
  }
  std::vector<double> sums;
  if (!block_sums(setup, first, last, threads, progress, &sums)) return nullptr;
  return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(sums.data()),
                                           static_cast<Py_ssize_t>(sums.size() * sizeof(double))))
      .release();
}

constexpr ArgumentSpec<5> kMmdFinish{
    "mmd_finish", {"block_sums", "baseline_rows", "current_rows", "permutations", "bandwidth"}, 5};

PyObject* mmd_finish(const CallArgs& call) {
  Arguments<5> args(kMmdFinish);
  std::uint64_t m = 0, n = 0, permutations = 0;
  MmdSetup setup;
  if (!args.bind(call) || !args.get(1, &m) || !args.get(2, &n) || !args.get(3, &permutations) ||
      !args.get(4, &setup.bandwidth)) {
    return nullptr;
  }
  if (m < 2 || n < 2) {
    PyErr_SetString(PyExc_ValueError, "each batch needs at least 2 rows");
    return nullptr;
  }
  if (!permutations_allowed(permutations)) return nullptr;
  setup.rows.baseline = static_cast<std::size_t>(m);
  setup.rows.current = static_cast<std::size_t>(n);
  setup.permutations = static_cast<std::size_t>(permutations);
  const std::size_t blocks = mmd_blocks(setup.rows.size());
  const std::size_t bytes = blocks * mmd_block_size(setup.permutations) * sizeof(double);
  std::vector<double> sums;
  std::size_t got = 0;
  if (!copy_float64s(args.slot(0), "block_sums", &sums, &got)) return nullptr;
  if (got != bytes) {
    PyErr_Format(PyExc_ValueError, "argument 'block_sums': expected %zu bytes, got %zu", bytes,
                 got);
    return nullptr;
  }
  return statistics_and_bandwidth(setup, sums, blocks).release();
}

constexpr ArgumentSpec<4> kKsTest{"ks_test", {"baseline", "current", "threads", "progress"}, 2};

PyObject* ks_test(const CallArgs& call) {
  Arguments<4> args(kKsTest);
  Pooled pooled;
  std::uint64_t threads = 0;
  PyObject* progress = nullptr;
  if (!args.bind(call) || !get_pooled(args, 0, 1, &pooled) ||
      !get_options(args, 2, &threads, &progress)) {
    return nullptr;
  }
  for (float value : pooled.values) {
    if (std::isnan(value)) {
      PyErr_SetString(PyExc_ValueError,
                      "the Kolmogorov-Smirnov test needs values that are not NaN");
      return nullptr;
    }
  }
  KsResult result;
  const std::uint64_t columns = pooled.rows.width;
  std::atomic<std::uint64_t> done{0};
  {
    LockReleased unlocked;
    const LookIn look_in = unlocked.look_in(progress, &done, columns);
    if (!ks_columns(pooled.rows, worker_count(threads), look_in, &result)) return nullptr;
  }
  if (progress != nullptr && !report_progress(progress, columns, columns)) return nullptr;
  Owned statistics = to_python(result.statistic);
  Owned p_values = to_python(result.p_value);
  return checked(PyTuple_Pack(2, statistics.get(), p_values.get())).release();
}

PyMethodDef kFunctions[] = {
    method<mmd_bandwidth>("mmd_bandwidth",
                          "mmd_bandwidth(baseline, current)\n--\n\n"
                          "The Gaussian bandwidth of the median heuristic over the pooled rows."),
    method<mmd_block_rows>("mmd_block_rows",
                           "mmd_block_rows()\n--\n\n"
                           "The rows of one block of mmd_block_sums: block b is the pooled rows\n"
                           "[b * mmd_block_rows(), (b + 1) * mmd_block_rows())."),
    method<py_mmd_block_sums>(
        "mmd_block_sums",
        "mmd_block_sums(baseline, current, kernel='rbf', bandwidth=None, permutations=1000, "
        "seed=0, first=0, last=None, threads=1, progress=None)\n--\n\n"
        "The sums of the MMD permutation test's row blocks [first, last) (None: all),\n"
        "as bytes of float64 values, for mmd_finish.  The bandwidth is that of\n"
        "mmd_bandwidth when None.  `progress` is called as progress(pairs_done,\n"
        "pairs_total) of all the pairs.\n\n" ZOVUDAVEVIV_THREADS_DOC),
    method<mmd_finish>(
        "mmd_finish",
        "mmd_finish(block_sums, baseline_rows, current_rows, permutations, bandwidth)\n--\n\n"
        "(statistics, bandwidth) from the sums of all the row blocks, in block order:\n"
        "the unbiased squared MMD of the observed split, then of each permutation."),
    method<ks_test>(
        "ks_test",
        "ks_test(baseline, current, threads=1, progress=None)\n--\n\n"
        "(statistics, p_values): the two-sided two-sample Kolmogorov-Smirnov test on each\n"
        "dimension.  `progress` is called as progress(dimensions_done, "
        "dimensions).\n\n" ZOVUDAVEVIV_THREADS_DOC),
};

}  // namespace

std::span<PyMethodDef> engine_drift_functions() { return kFunctions; }

}  // namespace zovudaveviv::py
