// Entry points of _engine: measurements of this machine, for benchmarks.
//
// Owns: the core clock as a timed chain of dependent adds, and the time the
// pair kernel alone takes over a synthetic batch, so that a benchmark can
// state multiply-adds per cycle against the instruction set's peak without
// a compiler of its own.  May not touch: other concerns' entry points, and
// anything the shared boundary files already provide.
#include "engine_module.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>

#include "binder.h"
#include "compute/embedding.h"
#include "compute/pairwise.h"
#include "errors.h"
#include "lock.h"
#include "module.h"
#include "results.h"

namespace zovudaveviv::py {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

#if defined(__x86_64__)
// Cycles per second: 2**28 integer adds, each waiting for the one before
// (one cycle apiece on every x86-64 core of the last twenty years), timed;
// the fastest of five runs, so that a run the scheduler interrupted does
// not count.
double clock_hz() noexcept {
  constexpr std::uint64_t kAdds = std::uint64_t{1} << 28;
  double best = 0.0;
  for (int run = 0; run < 5; ++run) {
    std::uint64_t count = kAdds;
    std::uint64_t x = 0;
    const Clock::time_point start = Clock::now();
    __asm__ volatile(
        "1:\n\t"
        "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
        "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
        "sub $8, %1\n\t"
        "jnz 1b"
        : "+r"(x), "+r"(count));
    const double elapsed = seconds_since(start);
    if (elapsed > 0.0) best = std::max(best, static_cast<double>(kAdds) / elapsed);
  }
  return best;
}
#endif

constexpr ArgumentSpec<0> kMeasureClock{"measure_clock", {}};

PyObject* measure_clock(const CallArgs& call) {
  Arguments<0> args(kMeasureClock);
  if (!args.bind(call)) return nullptr;
#if defined(__x86_64__)
  double hz = 0.0;
  without_lock([&](LockReleased&) { hz = clock_hz(); });
  return checked(PyFloat_FromDouble(hz)).release();
#else
  Py_RETURN_NONE;
#endif
}

volatile float sink_ = 0.0f;

constexpr ArgumentSpec<3> kTimePairKernel{"time_pair_kernel", {"n", "d", "repeats"}};

// Largest batch the timing builds: 2**28 floats (1 GiB).
constexpr std::uint64_t kMostValues = std::uint64_t{1} << 28;
// Most work one call may ask for, as n * n * d * repeats (twice the
// multiply-adds): minutes on the scalar loop, many times what a benchmark
// needs, and interruptible all the way.
constexpr std::uint64_t kMostWork = std::uint64_t{1} << 40;

PyObject* time_pair_kernel(const CallArgs& call) {
  Arguments<3> args(kTimePairKernel);
  std::uint64_t n = 0;
  std::uint64_t d = 0;
  std::uint64_t repeats = 0;
  if (!args.bind(call) || !args.get(0, &n) || !args.get(1, &d) || !args.get(2, &repeats)) {
    return nullptr;
  }
  if (n < 2 || d < 1 || repeats < 1) {
    PyErr_SetString(PyExc_ValueError, "n must be at least 2, d and repeats at least 1");
    return nullptr;
  }
  if (n > kMostValues || d > kMostValues / n) {
    PyErr_SetString(PyExc_ValueError, "n * d must be at most 2**28");
    return nullptr;
  }
  if (repeats > kMostWork / (n * (n * d))) {
    PyErr_SetString(PyExc_ValueError, "n * n * d * repeats must be at most 2**40");
    return nullptr;
  }
  // Values in [-1, 1) from a fixed linear congruential sequence: the same
  // batch on every call, with no special values to take other paths.
  EmbeddingBatch batch;
  batch.reserve(n, n * d);
  std::uint32_t state = 12345;
  for (std::uint64_t r = 0; r < n; ++r) {
    for (std::uint64_t k = 0; k < d; ++k) {
      state = state * 1664525u + 1013904223u;
      batch.values().push_back(static_cast<float>(state >> 8) * 0x1p-23f - 1.0f);
    }
    batch.end_row();
  }
  const PairwiseDots dots(batch);
  Panel panel = dots.make_panel();
  // A panel of rows at a time, the pieces the walk over all rows computes
  // too, so that Ctrl-C is seen between pieces; the look-in, when due, is
  // left out of the time.
  const std::size_t piece = dots.panel_rows();
  double best = 0.0;
  bool interrupted = false;
  without_lock([&](LockReleased& unlocked) {
    Clock::time_point looked = Clock::now();
    for (std::uint64_t run = 0; run < repeats && !interrupted; ++run) {
      float seen = 0.0f;
      double elapsed = 0.0;
      Clock::time_point start = Clock::now();
      for (std::size_t first = 0; first < n && !interrupted; first += piece) {
        dots.for_each_row(first, first + piece, panel,
                          [&](std::size_t, std::span<const float> row) { seen += row[0]; });
        const Clock::time_point now = Clock::now();
        if (now - looked < kLookInInterval) continue;
        elapsed += std::chrono::duration<double>(now - start).count();
        interrupted = !unlocked.check_signals();
        looked = start = Clock::now();
      }
      elapsed += seconds_since(start);
      if (run == 0 || elapsed < best) best = elapsed;
      sink_ = seen;  // the values are delivered; nothing more is done with them
    }
  });
  if (interrupted) return nullptr;
  return checked(PyFloat_FromDouble(best)).release();
}

PyMethodDef kFunctions[] = {
    method<measure_clock>("measure_clock",
                          "measure_clock()\n--\n\n"
                          "Core clock in cycles per second, from a timed chain of dependent\n"
                          "integer adds (the fastest of five runs); None where that chain is not\n"
                          "written for the processor."),
    method<time_pair_kernel>("time_pair_kernel",
                             "time_pair_kernel(n, d, repeats)\n--\n\n"
                             "Seconds the pair kernel takes for every pair of an n x d batch of\n"
                             "fixed values (n * (n - 1) / 2 * d multiply-adds), the fastest of\n"
                             "repeats runs: the kernel in use (see kernel_path()), panels of\n"
                             "similarities delivered and left unread, nothing else.  n * d must\n"
                             "be at most 2**28 and n * n * d * repeats at most 2**40; Ctrl-C\n"
                             "stops it."),
};

}  // namespace

std::span<PyMethodDef> engine_diagnostics_functions() { return kFunctions; }

}  // namespace zovudaveviv::py
