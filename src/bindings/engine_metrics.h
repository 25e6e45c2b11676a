// What the entry points of _engine that run native threads share.
//
// Owns: the `threads` and `progress` arguments of the threaded entry points
// (get_options).  The lock holder and the look-in live in
// the shared boundary library (lock.h), the thresholds and the worker cap in
// compute/thresholds.h.  Kept so that the engine files that include it
// still find them.  May not touch: the computations (compute/pair_sums.h)
// and the shared boundary code.
#pragma once

#include <algorithm>

#include "lock.h"

#include "binder.h"
#include "compute/embedding.h"
#include "compute/row_ranges.h"
#include "compute/thread_pool.h"
#include "compute/thresholds.h"
#include "conversions.h"

namespace zovudaveviv::py {

// The workers for a `threads` of get_options: 0 means every available
// thread, and never fewer than one nor more than the cap.
inline std::size_t worker_count(std::uint64_t threads) {
  if (threads == 0) threads = available_threads();
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min(threads, kMaxWorkers)));
}

// The `threads` and `progress` arguments, at positions first and first + 1.
template <std::size_t N>
inline bool get_options(const Arguments<N>& args, std::size_t first, std::uint64_t* threads,
                        PyObject** progress) {
  *threads = 1;
  *progress = nullptr;
  if (args.slot(first) != nullptr) {
    ThreadCount named;
    if (!args.get(first, &named)) return false;
    *threads = named.count;
  }
  if (args.given(first + 1)) {
    PyObject* callback = args.slot(first + 1);
    if (!PyCallable_Check(callback)) {
      PyErr_SetString(PyExc_TypeError, "argument 'progress': expected a callable or None");
      return false;
    }
    *progress = callback;
  }
  return true;
}

}  // namespace zovudaveviv::py
