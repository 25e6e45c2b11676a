// Rows split over native threads; see row_ranges.h.
#include "row_ranges.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace zovudaveviv {

void for_row_ranges(std::size_t rows, std::size_t threads,
                    const std::function<void(std::size_t, std::size_t)>& body) {
  if (threads > rows) threads = rows;
  if (threads <= 1) {
    if (rows > 0) body(0, rows);
    return;
  }
  // Range t is [t * rows / threads, (t + 1) * rows / threads): sizes differ
  // by at most one row.
  const auto bound = [rows, threads](std::size_t t) {
    return static_cast<std::size_t>(
        static_cast<unsigned __int128>(rows) * t / threads);
  };
  std::vector<std::exception_ptr> failures(threads);
  const auto run = [&](std::size_t t) {
    try {
      body(bound(t), bound(t + 1));
    } catch (...) {
      failures[t] = std::current_exception();
    }
  };
  std::vector<std::thread> workers;
  std::vector<std::size_t> not_started;
  // Reserved before any thread starts, so that nothing below can fail while
  // a thread is running except starting the next one.
  workers.reserve(threads - 1);
  not_started.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      workers.emplace_back(run, t);
    } catch (...) {
      // No thread (std::system_error) or no memory for its start.
      not_started.push_back(t);
    }
  }
  run(0);
  for (std::size_t t : not_started) run(t);
  for (std::thread& w : workers) w.join();
  for (const std::exception_ptr& f : failures) {
    if (f) std::rethrow_exception(f);
  }
}

std::size_t available_threads() {
  std::size_t count = 0;
#if defined(__linux__)
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    count = static_cast<std::size_t>(CPU_COUNT(&allowed));
  }
#endif
  if (count == 0) count = std::thread::hardware_concurrency();
  if (count == 0) count = 1;
  // Only digits count; anything else leaves the CPU count alone.
  const char* cap = std::getenv("ZOVUDAVEVIV_THREADS");
  if (cap != nullptr && *cap >= '0' && *cap <= '9') {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(cap, &end, 10);
    if (*end == '\0' && errno == 0 && value >= 1 && value < count) {
      count = static_cast<std::size_t>(value);
    }
  }
  return count;
}

std::size_t threads_for(std::size_t values, std::size_t per_thread) {
  const std::size_t useful = per_thread == 0 ? values : values / per_thread;
  const std::size_t available = available_threads();
  if (useful <= 1) return 1;
  return useful < available ? useful : available;
}

}  // namespace zovudaveviv
