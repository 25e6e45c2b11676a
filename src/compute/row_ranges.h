// Rows of one call split over native threads.
//
// Owns: cutting [0, rows) into consecutive ranges, one per thread, running
// a body over each range and joining every thread before returning.  For
// computations whose rows are independent (each row's result depends on
// that row alone), so any split gives the same bits as one thread.  Nothing
// here knows about Python.
#pragma once

#include <cstddef>
#include <functional>

namespace zovudaveviv {

// Calls body(begin, end) for consecutive ranges covering [0, rows), on at
// most `threads` threads: the calling thread takes the first range, and each
// other range runs on a thread started for it.  A range whose thread cannot
// be started runs on the calling thread instead.  Every thread is joined
// before this returns; an exception thrown by a body is rethrown here after
// the join (the first one, by range order).
void for_row_ranges(std::size_t rows, std::size_t threads,
                    const std::function<void(std::size_t, std::size_t)>& body);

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

}  // namespace zovudaveviv
