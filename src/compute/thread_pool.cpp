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
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "fault.h"

namespace zovudaveviv {
namespace {

// What stop_requested() asks, for the task running on this thread.
struct RunState {
  std::atomic<bool>* stop = nullptr;
  const LookIn* look_in = nullptr;  // set on the calling thread only
  std::chrono::milliseconds interval{0};
  std::chrono::steady_clock::time_point next_look{};
};

thread_local RunState* t_run = nullptr;

// Sets t_run for the lifetime of a run on this thread, and puts back the
// one before (runs do not nest today, but a task may one day start one).
class CurrentRun {
 public:
  explicit CurrentRun(RunState* run) : previous_(t_run) { t_run = run; }
  CurrentRun(const CurrentRun&) = delete;
  CurrentRun& operator=(const CurrentRun&) = delete;
  ~CurrentRun() { t_run = previous_; }

 private:
  RunState* previous_;
};

// The calling thread's own run: tasks in order, looking in between them.
bool run_inline(std::size_t count, const TaskBody& body, const LookIn& look_in,
                std::chrono::milliseconds interval) {
  std::atomic<bool> stop{false};
  RunState run{&stop, &look_in, interval, std::chrono::steady_clock::now() + interval};
  CurrentRun current(&run);
  for (std::size_t task = 0; task < count; ++task) {
    if (stop_requested()) return false;
    body(task, 0);
  }
  return !stop.load(std::memory_order_relaxed);
}

struct Shared {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  // The task whose exception is kept (none: SIZE_MAX); with kInTaskOrder no
  // task after it is started.
  std::atomic<std::size_t> failed_task{std::numeric_limits<std::size_t>::max()};
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t running = 0;   // guarded by mutex
  std::exception_ptr error;  // the exception kept, guarded by mutex
};

void work(Shared& shared, std::size_t count, const TaskBody& body, std::size_t worker,
          FirstFailure first) {
  RunState run{&shared.stop};
  CurrentRun current(&run);
  while (!shared.stop.load(std::memory_order_relaxed)) {
    const std::size_t task = shared.next.fetch_add(1, std::memory_order_relaxed);
    if (task >= count || task > shared.failed_task.load(std::memory_order_relaxed)) break;
    try {
      body(task, worker);
    } catch (...) {
      const std::exception_ptr error = caught_exception();
      std::lock_guard<std::mutex> lock(shared.mutex);
      const bool kept = first == FirstFailure::kInTime
                            ? !shared.error
                            : task < shared.failed_task.load(std::memory_order_relaxed);
      if (kept) {
        shared.error = error;
        shared.failed_task.store(task, std::memory_order_relaxed);
      }
      if (first == FirstFailure::kInTime) shared.stop.store(true, std::memory_order_relaxed);
      // Every task still to be handed out comes after this one.
      break;
    }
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

bool stop_requested() {
  RunState* run = t_run;
  if (run == nullptr) return false;
  if (run->look_in != nullptr && *run->look_in) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= run->next_look) {
      run->next_look = now + run->interval;
      if (!(*run->look_in)()) run->stop->store(true, std::memory_order_relaxed);
    }
  }
  return run->stop->load(std::memory_order_relaxed);
}

bool run_tasks(std::size_t threads, std::size_t count, const TaskBody& body, const LookIn& look_in,
               std::chrono::milliseconds interval, FirstFailure first) {
  if (count == 0) return true;
  const std::size_t wanted = workers_for(threads, count);
  if (wanted == 1) return run_inline(count, body, look_in, interval);
  Shared shared;
  Joiner joiner(shared);
  // With nothing to look in on, the calling thread is the last worker
  // instead of waiting idle.
  const bool caller_works = !look_in;
  const std::size_t threads_wanted = caller_works ? wanted - 1 : wanted;
  joiner.threads().reserve(threads_wanted);
  for (std::size_t w = 0; w < threads_wanted; ++w) {
    {
      std::lock_guard<std::mutex> lock(shared.mutex);
      ++shared.running;
    }
    // No more threads to be had, or no memory for the start of one: go on
    // with those already running.
    bool started = true;
    try {
      joiner.threads().emplace_back(work, std::ref(shared), count, std::cref(body), w, first);
    } catch (const std::system_error&) {
      started = false;
    } catch (const std::bad_alloc&) {
      started = false;
    }
    if (!started) {
      std::lock_guard<std::mutex> lock(shared.mutex);
      --shared.running;
      break;
    }
  }

  if (joiner.threads().empty()) return run_inline(count, body, look_in, interval);
  if (caller_works) {
    {
      std::lock_guard<std::mutex> lock(shared.mutex);
      ++shared.running;
    }
    work(shared, count, body, joiner.threads().size(), first);
  }

  bool stopped = false;
  std::unique_lock<std::mutex> lock(shared.mutex);
  while (shared.running > 0) {
    if (shared.finished.wait_for(lock, interval, [&] { return shared.running == 0; })) break;
    if (stopped || !look_in) continue;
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
