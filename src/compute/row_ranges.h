// How many native threads a call may use.
//
// Owns: the threads a call uses when its caller names no number (the CPUs
// this process may run on, ZOVUDAVEVIV_THREADS), and how many of them a
// given amount of work is worth.  The threads themselves are the one pool's
// (thread_pool.h); the sizes that make a thread worth it are in
// thresholds.h.  Nothing here knows about Python.
#pragma once

#include <cstddef>

namespace zovudaveviv {

// The threads a call may use when its caller names no number: the CPUs this
// process may run on (its affinity mask), capped by the environment
// variable ZOVUDAVEVIV_THREADS when that holds a positive integer written
// in ASCII digits alone (a sign, a blank or any other digit leaves the
// count alone).  At least 1.  The one place this rule is written: every
// other reader of the count asks here.
std::size_t available_threads();

// Threads worth starting for `values` values of work at `per_thread`
// values per thread at the least: between 1 and available_threads().
std::size_t threads_for(std::size_t values, std::size_t per_thread);

// Rows of `width` values per task of a pass that reads every value of
// `rows` rows once on `threads` workers: few enough that each worker gets
// several tasks (a small batch splits evenly), a million values at most (a
// stop is seen soon, however wide the rows), 16 Ki at least; one row at
// least.
std::size_t rows_per_task(std::size_t rows, std::size_t width, std::size_t threads);

}  // namespace zovudaveviv
