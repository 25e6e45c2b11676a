// Native worker threads: see thread_pool.h.
//
// The workers of one run share an atomic task counter and a stop flag; the
// calling thread waits on a condition variable with a timeout, so that it
// wakes both when the last worker finishes and at every interval.  Between
// runs each thread waits on its own flag for the calling thread of a later
// run to hand it a seat.  A guard waits for every worker of a run before run_tasks
// leaves, whichever way it leaves.
//
// Hand-overs spin before they sleep.  A call is often several runs in a
// row (normalise, pack, walk the pairs), and a small batch's runs take a
// millisecond or less, while waking a sleeping thread costs tens of
// microseconds here (more in a virtual machine) and fifteen of them woken
// at once to take their seats from one queue under one mutex took 160 us
// for an empty run on 15 threads.  So a worker that finishes watches its
// flag for a short while before it sleeps, the calling thread writes each
// seat into the thread that takes it, and watches for the end of the run
// before it sleeps; only the last worker to leave takes the run's mutex.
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

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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

// How long a hand-over spins before it sleeps: longer than the gap between
// the runs of one call and between calls in a loop, short enough that an
// idle pool costs nothing measurable.
constexpr std::chrono::microseconds kSpinFor{200};

// One step of a spin: tells the core this is a wait loop.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// Spins until done() holds or kSpinFor has passed; returns done().  After
// a few pauses it yields at every step: on a machine with other work (or
// more threads spinning than cores) a spinner that keeps its core can keep
// the thread it waits for from running; an empty run on 15 threads took
// 24 us this way, and longer than sleeping with pauses alone.
template <typename Done>
bool spin_until(Done&& done) {
  constexpr unsigned kPauses = 256;
  const auto until = std::chrono::steady_clock::now() + kSpinFor;
  for (unsigned step = 1;; ++step) {
    if (done()) return true;
    if (step < kPauses) {
      relax();
    } else {
      std::this_thread::yield();
    }
    if (step % 64 == 0 && std::chrono::steady_clock::now() >= until) return done();
  }
}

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
  // Workers still in the run.  Lowered without the mutex while others
  // remain; the one that brings it to zero does so holding the mutex, so
  // that whoever sees zero and then takes the mutex knows no worker
  // touches this object any more.
  std::atomic<std::size_t> running{0};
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
  std::size_t running = shared.running.load(std::memory_order_relaxed);
  while (running > 1) {
    if (shared.running.compare_exchange_weak(running, running - 1, std::memory_order_release,
                                             std::memory_order_relaxed)) {
      return;
    }
  }
  std::lock_guard<std::mutex> lock(shared.mutex);
  shared.running.fetch_sub(1, std::memory_order_release);
  shared.finished.notify_all();
}

// Whether every worker has left the run.
bool all_left(const Shared& shared) { return shared.running.load(std::memory_order_acquire) == 0; }

// A worker's part in one run.
struct Seat {
  Shared* shared;
  std::size_t count;
  const TaskBody* body;
  std::size_t worker;
  FirstFailure first;
};

// Where a thread of the pool stands.  Only the thread itself leaves
// kSeated (for kBusy) and kBusy (for kParked); only a giver of seats, with
// g_mutex held, leaves kParked (for kSeated or kClose).
enum class Call : unsigned { kBusy, kParked, kSeated, kClose };

// A thread of the pool.  A parked thread watches its own `call` (a line of
// its own, so that spinning threads do not slow each other), and reads its
// seat once told it has one.
struct alignas(64) Member {
  std::thread thread;
  Seat seat{};  // written before `call` says kSeated
  std::atomic<Call> call{Call::kBusy};
};

struct Pool {
  std::list<Member> members;  // guarded by g_mutex
  // stop_pool: threads end after their seat.  Set with g_mutex held.
  std::atomic<bool> closing{false};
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

// Waits until `member` is told something other than to stay parked, and
// returns what: spinning first, then asleep.
Call await_call(Member* member) {
  Call call = Call::kParked;
  spin_until(
      [&] { return (call = member->call.load(std::memory_order_acquire)) != Call::kParked; });
  while (call == Call::kParked) {
    member->call.wait(Call::kParked, std::memory_order_acquire);
    call = member->call.load(std::memory_order_acquire);
  }
  return call;
}

// A pool thread: the seat it was started for, then one seat after another
// until the pool closes.
void serve(Pool* pool, Member* member, Seat seat) {
  for (;;) {
    work(*seat.shared, seat.count, *seat.body, seat.worker, seat.first);
    // Parked before the run learns it is done, so that the caller's next
    // run finds this thread instead of starting another; parking takes no
    // lock, so that the workers of a run finishing together do not queue.
    // Parking and then reading `closing` (stop_pool: setting it and then
    // reading `call`), both in one total order, means that either this
    // thread sees the pool close or stop_pool sees it parked and tells it.
    member->call.store(Call::kParked);
    const bool closing = pool->closing.load();
    leave(*seat.shared);
    if (closing || await_call(member) == Call::kClose) return;
    member->call.store(Call::kBusy, std::memory_order_relaxed);
    seat = member->seat;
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
    shared_->finished.wait(lock, [this] { return all_left(*shared_); });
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
  shared.running.fetch_add(seats, std::memory_order_relaxed);
  std::size_t given = 0;
  Pool* pool = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Out of memory for the pool: the seats not given are taken back
    // below, as for threads that cannot start.
    try {
      pool = &pool_locked();
    } catch (const std::bad_alloc&) {
    }
    for (auto member = pool != nullptr ? pool->members.begin() : std::list<Member>::iterator{};
         pool != nullptr && given < seats && member != pool->members.end(); ++member) {
      if (member->call.load(std::memory_order_acquire) != Call::kParked) continue;
      member->seat = {&shared, count, &body, given, first};
      member->call.store(Call::kSeated, std::memory_order_release);
      member->call.notify_one();
      ++given;
    }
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
    shared.running.fetch_sub(seats - given, std::memory_order_release);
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
    pool->closing.store(true);
    for (Member& member : pool->members) {
      const bool is_parked = member.call.load() == Call::kParked;
      if (is_parked) {
        member.call.store(Call::kClose, std::memory_order_release);
        member.call.notify_one();
      }
      if (!member.thread.joinable()) continue;
      // A thread still in a run (of a thread the interpreter stopped for
      // good, at exit) is let go rather than waited for.
      if (!is_parked) {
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
    shared.running.fetch_add(1, std::memory_order_relaxed);
    work(shared, count, body, started, first);
    leave(shared);
  }

  bool stopped = false;
  spin_until([&] { return all_left(shared); });
  std::unique_lock<std::mutex> lock(shared.mutex);
  while (!all_left(shared)) {
    if (shared.finished.wait_for(lock, interval, [&] { return all_left(shared); })) break;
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
