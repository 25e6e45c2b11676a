// How many native threads a call may use; see row_ranges.h.
#include "row_ranges.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace zovudaveviv {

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

std::size_t rows_per_task(std::size_t rows, std::size_t width, std::size_t threads) {
  const std::size_t w = width == 0 ? 1 : width;
  const std::size_t wanted = rows * w / (8 * (threads == 0 ? 1 : threads));
  const std::size_t values =
      std::clamp<std::size_t>(wanted, std::size_t{1} << 14, std::size_t{1} << 20);
  return values / w == 0 ? 1 : values / w;
}

std::size_t threads_for(std::size_t values, std::size_t per_thread) {
  const std::size_t useful = per_thread == 0 ? values : values / per_thread;
  const std::size_t available = available_threads();
  if (useful <= 1) return 1;
  return useful < available ? useful : available;
}

}  // namespace zovudaveviv
