// Entry points of _engine: the paired tests that compare runs.
//
// Owns: sign_flip_test and bootstrap_test, with their arguments and
// results.  May not touch: the computations (compute/run_tests.h), other
// concerns' entry points and the shared boundary code.
//
// A call copies the differences into a vector it owns with the lock held,
// then releases the lock while the workers run.
#include <cmath>
#include <cstdint>
#include <vector>

#include "binder.h"
#include "buffers.h"
#include "compute/run_tests.h"
#include "engine_metrics.h"
#include "engine_module.h"
#include "errors.h"
#include "module.h"
#include "results.h"

namespace zovudaveviv::py {
namespace {

constexpr std::uint64_t kMaxDraws = std::uint64_t{1} << 24;
constexpr std::uint64_t kMaxQueries = std::uint64_t{1} << 31;

// The bytes of native float64 values of a buffer (an array('d'), bytes).
bool get_float64s(PyObject* object, std::vector<double>* out) {
  std::size_t bytes = 0;
  if (!copy_float64s(object, "differences", out, &bytes)) return false;
  if (bytes % sizeof(double) != 0) {
    PyErr_Format(PyExc_ValueError,
                 "argument 'differences': expected bytes of float64 values, got %zu bytes", bytes);
    return false;
  }
  return true;
}

struct Differences {
  std::vector<double> values;
  PairedSeries data;
};

// differences (series x queries float64 values, row after row) and queries, at
// positions 0 and 1; draws (permutations or resamples) at 2 under `name`.
template <std::size_t N>
bool get_differences(const Arguments<N>& args, const char* name, Differences* out,
                     std::uint64_t* draws, std::uint64_t* seed) {
  std::uint64_t queries = 0;
  if (!get_float64s(args.slot(0), &out->values) || !args.get(1, &queries)) return false;
  if (args.given(2) && !args.get(2, draws)) return false;
  if (args.given(3) && !args.get(3, seed)) return false;
  if (queries == 0 || queries > kMaxQueries) {
    PyErr_Format(PyExc_ValueError, "queries must be between 1 and %llu, got %llu",
                 static_cast<unsigned long long>(kMaxQueries),
                 static_cast<unsigned long long>(queries));
    return false;
  }
  if (out->values.size() % queries != 0) {
    PyErr_Format(PyExc_ValueError, "%zu differences do not make rows of %llu queries",
                 out->values.size(), static_cast<unsigned long long>(queries));
    return false;
  }
  if (*draws == 0 || *draws > kMaxDraws) {
    PyErr_Format(PyExc_ValueError, "%s must be between 1 and %llu", name,
                 static_cast<unsigned long long>(kMaxDraws));
    return false;
  }
  for (double value : out->values) {
    if (!std::isfinite(value)) {
      PyErr_SetString(PyExc_ValueError, "the differences must be finite numbers");
      return false;
    }
  }
  out->data.values = out->values.data();
  out->data.queries = static_cast<std::size_t>(queries);
  out->data.series = out->values.size() / out->data.queries;
  return true;
}

// The binding both tests share: the differences and options read, `test`
// run with the lock released as test(data, draws, seed, workers, look_in,
// done, &result), `draws` the permutations or resamples.
template <typename Result, typename Test>
PyObject* paired_test(const CallArgs& call, const ArgumentSpec<6>& spec, Test test) {
  Arguments<6> args(spec);
  Differences differences;
  std::uint64_t draws = 10000, seed = 0, threads = 0;
  PyObject* progress = nullptr;
  if (!args.bind(call) || !get_differences(args, spec.parameters[2], &differences, &draws, &seed) ||
      !get_options(args, 4, &threads, &progress)) {
    return nullptr;
  }
  Result result;
  std::atomic<std::uint64_t> done{0};
  {
    LockReleased unlocked;
    const LookIn look_in = unlocked.look_in(progress, &done, draws);
    if (!test(differences.data, static_cast<std::size_t>(draws), seed, worker_count(threads),
              look_in, &done, &result)) {
      return nullptr;
    }
  }
  if (progress != nullptr && !report_progress(progress, draws, draws)) return nullptr;
  return to_python(result).release();
}

constexpr ArgumentSpec<6> kSignFlipTest{
    "sign_flip_test", {"differences", "queries", "permutations", "seed", "threads", "progress"}, 2};

PyObject* sign_flip_test(const CallArgs& call) {
  return paired_test<std::vector<std::uint64_t>>(call, kSignFlipTest, sign_flip_counts);
}

constexpr ArgumentSpec<6> kBootstrapTest{
    "bootstrap_test", {"differences", "queries", "resamples", "seed", "threads", "progress"}, 2};

PyObject* bootstrap_test(const CallArgs& call) {
  return paired_test<std::vector<double>>(call, kBootstrapTest, bootstrap_means);
}

PyMethodDef kFunctions[] = {
    method<sign_flip_test>(
        "sign_flip_test",
        "sign_flip_test(differences, queries, permutations=10000, seed=0, threads=1, "
        "progress=None)\n--\n\n"
        "For each row of `queries` paired differences (`differences`: a buffer of\n"
        "float64 values, row after row), the number of the seeded sign-flip permutations whose sum "
        "is at\n"
        "least the observed sum in magnitude.  `progress` is called as\n"
        "progress(permutations_done, permutations).\n\n" ZOVUDAVEVIV_THREADS_DOC),
    method<bootstrap_test>(
        "bootstrap_test",
        "bootstrap_test(differences, queries, resamples=10000, seed=0, threads=1, "
        "progress=None)\n--\n\n"
        "The mean of each row of `queries` paired differences over each seeded\n"
        "bootstrap resample of the queries: row after row, `resamples` values each.\n"
        "`progress` is called as progress(resamples_done, resamples).\n\n" ZOVUDAVEVIV_THREADS_DOC),
};

}  // namespace

std::span<PyMethodDef> engine_compare_functions() { return kFunctions; }

}  // namespace zovudaveviv::py
