// Native worker threads: see thread_pool.h.
//
// The workers of one run share an atomic task counter and a stop flag; the
// calling thread waits on a condition variable with a timeout, so that it
// wakes both when the last worker finishes and at every interval.  Between
// runs the threads wait on the pool's condition variable for a seat in the
// next run.  A guard waits for every worker of a run before run_tasks
// leaves, whichever way it leaves.
//
// Fork: only the forking thread exists in the child.  The pool's mutex is
// held across fork() (pthread_atfork) so that the child finds it in a
// known state; the child then forgets the parent's pool (its threads are
// gone, its std::thread objects can be neither joined nor destroyed) and
// starts its own when a run needs one.
#include "thread_pool.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <list>
#include <memory>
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
}

// Tells the run that one of its workers is done with it; the run (and
// `shared`) may end at once.
void leave(Shared& shared) {
  std::lock_guard<std::mutex> lock(shared.mutex);
  --shared.running;
  shared.finished.notify_all();
}

// A worker's part in one run.
struct Seat {
  Shared* shared;
  std::size_t count;
  const TaskBody* body;
  std::size_t worker;
  FirstFailure first;
};

// A thread of the pool.
struct Member {
  std::thread thread;
  bool busy = true;  // in a run, or promised a seat in one
};

struct Pool {
  // Guarded by g_mutex:
  std::deque<Seat> seats;  // handed to parked threads, not yet taken
  std::size_t parked = 0;  // threads waiting for a seat and not promised one
  bool closing = false;    // stop_pool: threads end once no seat is left
  std::list<Member> members;
  std::condition_variable wake;
};

// Guards g_pool and the pool's state; held across fork().
std::mutex g_mutex;
// Started by the first run that needs a thread.  Pools are never freed: a
// thread let go by stop_pool, or the parent's pool in a child, still
// refers to its own.
Pool* g_pool = nullptr;
// The pool the child of a fork forgot, still reachable (for leak checkers).
Pool* g_forgotten = nullptr;
// Counts the forks this process is the child of: a run that sees it change
// lives on in a child without its workers.
std::atomic<std::uint64_t> g_forks{0};

void before_fork() { g_mutex.lock(); }
void after_fork_in_parent() { g_mutex.unlock(); }
void after_fork_in_child() {
  g_mutex.unlock();
  g_forgotten = g_pool;
  g_pool = nullptr;
  g_forks.fetch_add(1, std::memory_order_relaxed);
}

// The pool, started on first use; with g_mutex held.
Pool& pool_locked() {
  if (g_pool == nullptr) {
    static const bool handlers =
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
    (void)handlers;  // without them a child's run may wait for ever; nothing to do
    g_pool = new Pool;
  }
  return *g_pool;
}

// A pool thread: the seat it was started for, then one seat after another
// until the pool closes.
void serve(Pool* pool, Member* member, Seat seat) {
  for (;;) {
    work(*seat.shared, seat.count, *seat.body, seat.worker, seat.first);
    // Parked before the run learns it is done, so that the caller's next
    // run finds this thread instead of starting another.
    bool closing = false;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      closing = pool->closing && pool->seats.empty();
      if (!closing) {
        member->busy = false;
        ++pool->parked;
      }
    }
    leave(*seat.shared);
    if (closing) return;
    std::unique_lock<std::mutex> lock(g_mutex);
    pool->wake.wait(lock, [pool] { return !pool->seats.empty() || pool->closing; });
    if (pool->seats.empty()) {
      --pool->parked;
      return;
    }
    member->busy = true;
    seat = pool->seats.front();
    pool->seats.pop_front();
  }
}

// Waits for every worker of a run when run_tasks leaves, on every path;
// stops them first when it leaves early.  In the child of a fork there is
// nothing to wait for, and the run's state is left as it is (a worker of
// the parent may have held its mutex).
class Waiter {
 public:
  Waiter(std::unique_ptr<Shared> shared, std::uint64_t forks)
      : shared_(std::move(shared)), forks_(forks) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter() {
    if (forked()) {
      (void)shared_.release();
      return;
    }
    shared_->stop.store(true, std::memory_order_relaxed);
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->finished.wait(lock, [this] { return shared_->running == 0; });
  }
  Shared& shared() { return *shared_; }
  bool forked() const { return g_forks.load(std::memory_order_relaxed) != forks_; }

 private:
  std::unique_ptr<Shared> shared_;
  std::uint64_t forks_;
};

// Gives `seats` seats of the run to workers, parked ones first; returns the
// number given (fewer when the system starts no more threads).
std::size_t start_workers(Shared& shared, std::size_t seats, std::size_t count,
                          const TaskBody& body, FirstFailure first) {
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.running += seats;
  }
  std::size_t given = 0;
  Pool* pool = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Out of memory for the pool or a seat: the seats not given are taken
    // back below, as for threads that cannot start.
    try {
      pool = &pool_locked();
      const std::size_t woken = pool->parked < seats ? pool->parked : seats;
      for (; given < woken; ++given) pool->seats.push_back({&shared, count, &body, given, first});
    } catch (const std::bad_alloc&) {
    }
    if (pool != nullptr) pool->parked -= given;
    if (given == 1) pool->wake.notify_one();
    if (given > 1) pool->wake.notify_all();
  }
  for (; pool != nullptr && given < seats; ++given) {
    // No more threads to be had, or no memory for the start of one: go on
    // with those already running.
    std::list<Member>::iterator member;
    try {
      std::lock_guard<std::mutex> lock(g_mutex);
      member = pool->members.emplace(pool->members.end());
    } catch (const std::bad_alloc&) {
      break;
    }
    std::thread thread;
    try {
      thread = std::thread(serve, pool, &*member, Seat{&shared, count, &body, given, first});
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!thread.joinable()) {
      pool->members.erase(member);
      break;
    }
    // stop_pool may have come between: the thread then ends after this seat.
    if (pool->closing) {
      thread.detach();
    } else {
      member->thread = std::move(thread);
    }
  }
  if (given < seats) {
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.running -= seats - given;
    shared.finished.notify_all();
  }
  return given;
}

}  // namespace

void stop_pool() noexcept {
  std::vector<std::thread> parked;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    Pool* pool = g_pool;
    if (pool == nullptr) return;
    g_pool = nullptr;
    pool->closing = true;
    pool->wake.notify_all();
    for (Member& member : pool->members) {
      if (!member.thread.joinable()) continue;
      // A thread still in a run (of a thread the interpreter stopped for
      // good, at exit) is let go rather than waited for.
      if (member.busy) {
        member.thread.detach();
        continue;
      }
      try {
        parked.push_back(std::move(member.thread));
      } catch (const std::bad_alloc&) {
        member.thread.detach();
      }
    }
  }
  for (std::thread& thread : parked) {
    try {
      thread.join();
    } catch (const std::system_error&) {
      thread.detach();
    }
  }
}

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
  Waiter waiter(std::make_unique<Shared>(), g_forks.load(std::memory_order_relaxed));
  Shared& shared = waiter.shared();
  // With nothing to look in on, the calling thread is the last worker
  // instead of waiting idle.
  const bool caller_works = !look_in;
  const std::size_t started =
      start_workers(shared, caller_works ? wanted - 1 : wanted, count, body, first);
  if (started == 0) return run_inline(count, body, look_in, interval);
  if (caller_works) {
    {
      std::lock_guard<std::mutex> lock(shared.mutex);
      ++shared.running;
    }
    work(shared, count, body, started, first);
    leave(shared);
  }

  bool stopped = false;
  std::unique_lock<std::mutex> lock(shared.mutex);
  while (shared.running > 0) {
    if (shared.finished.wait_for(lock, interval, [&] { return shared.running == 0; })) break;
    if (stopped || !look_in) continue;
    lock.unlock();
    const bool go_on = look_in();
    // A look-in that forked: this is the child, whose workers will never
    // finish (and one may have held the mutex when the parent forked).
    if (waiter.forked()) throw ForkedDuringRun{};
    lock.lock();
    if (!go_on) {
      stopped = true;
      shared.stop.store(true, std::memory_order_relaxed);
    }
  }
  lock.unlock();
  if (shared.error) std::rethrow_exception(shared.error);
  return !stopped;
}

}  // namespace zovudaveviv
