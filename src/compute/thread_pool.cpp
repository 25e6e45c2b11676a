// Native worker threads for one call: see thread_pool.h.
//
// The workers share an atomic task counter and a stop flag; the calling
// thread waits on a condition variable with a timeout, so that it wakes
// both when the last worker finishes and at every interval.  A guard joins
// every started worker before run_tasks leaves, whichever way it leaves.
#include "thread_pool.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace zovudaveviv {
namespace {

struct Shared {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t running = 0;       // guarded by mutex
  std::exception_ptr error;      // the first exception of a task, guarded by mutex
};

void work(Shared& shared, std::size_t count, const TaskBody& body, std::size_t worker) {
  try {
    while (!shared.stop.load(std::memory_order_relaxed)) {
      const std::size_t task = shared.next.fetch_add(1, std::memory_order_relaxed);
      if (task >= count) break;
      body(task, worker);
    }
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    // A thread being cancelled must be let go.
    throw;
#endif
  } catch (...) {
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (!shared.error) shared.error = std::current_exception();
    shared.stop.store(true, std::memory_order_relaxed);
  }
  std::lock_guard<std::mutex> lock(shared.mutex);
  --shared.running;
  shared.finished.notify_all();
}

// Stops and joins the workers when run_tasks leaves, on every path.
class Joiner {
 public:
  explicit Joiner(Shared& shared) : shared_(shared) {}
  Joiner(const Joiner&) = delete;
  Joiner& operator=(const Joiner&) = delete;
  ~Joiner() {
    shared_.stop.store(true, std::memory_order_relaxed);
    for (std::thread& t : threads_) t.join();
  }
  std::vector<std::thread>& threads() { return threads_; }

 private:
  Shared& shared_;
  std::vector<std::thread> threads_;
};

}  // namespace

bool run_tasks(std::size_t threads, std::size_t count, const TaskBody& body,
               const LookIn& look_in, std::chrono::milliseconds interval) {
  if (count == 0) return true;
  const std::size_t wanted = workers_for(threads, count);
  if (wanted == 1) {
    for (std::size_t task = 0; task < count; ++task) {
      if (task > 0 && !look_in()) return false;
      body(task, 0);
    }
    return true;
  }
  Shared shared;
  Joiner joiner(shared);
  joiner.threads().reserve(wanted);
  for (std::size_t w = 0; w < wanted; ++w) {
    {
      std::lock_guard<std::mutex> lock(shared.mutex);
      ++shared.running;
    }
    try {
      joiner.threads().emplace_back(work, std::ref(shared), count, std::cref(body), w);
    } catch (const std::system_error&) {
      // No more threads to be had: go on with those already running.
      std::lock_guard<std::mutex> lock(shared.mutex);
      --shared.running;
      break;
    }
  }

  if (joiner.threads().empty()) return run_tasks(1, count, body, look_in, interval);

  bool stopped = false;
  std::unique_lock<std::mutex> lock(shared.mutex);
  while (shared.running > 0) {
    if (shared.finished.wait_for(lock, interval, [&] { return shared.running == 0; })) break;
    if (stopped) continue;
    lock.unlock();
    const bool go_on = look_in();
    lock.lock();
    if (!go_on) {
      stopped = true;
      shared.stop.store(true, std::memory_order_relaxed);
    }
  }
  lock.unlock();
  for (std::thread& t : joiner.threads()) t.join();
  joiner.threads().clear();
  if (shared.error) std::rethrow_exception(shared.error);
  return !stopped;
}

}  // namespace zovudaveviv
