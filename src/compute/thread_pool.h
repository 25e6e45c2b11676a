// Native worker threads for the calls' pure computation: the one pool of
// the package.
//
// Owns: the worker threads kept between calls (started when a call first
// needs them, parked while no call does -- spinning a fraction of a
// millisecond first, so that the next run of the same call finds them
// awake -- joined by stop_pool and forgotten in the child of a fork), handing one call's tasks to
// the workers it asks for, letting the calling thread look in at regular intervals while they run,
// going on with fewer threads (or none) when the system starts fewer, choosing which task's
// exception is rethrown, and waiting for the workers of a call on every path (a normal end, a stop
// the calling thread asks for, an exception in a worker, or an unwind of the calling thread).  No
// worker touches a call's data once run_tasks has returned.  Nothing here
// knows about Python: the calling thread's look-in is a plain callback,
// which the bindings use to take the interpreter lock briefly (signals,
// progress).  How many threads a call asks for is the caller's choice
// (thresholds.h says when they pay).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace zovudaveviv {

// Called on a worker thread: run task `task` with the scratch of worker
// `worker` (0 <= worker < the number of workers).
using TaskBody = std::function<void(std::size_t task, std::size_t worker)>;

// Called on the calling thread while the workers run; false asks them to
// stop.  Must not throw.  An empty one never stops them.
using LookIn = std::function<bool()>;

// How often the calling thread looks in unless told otherwise: often
// enough that Ctrl-C feels immediate, seldom enough to cost nothing.
inline constexpr std::chrono::milliseconds kLookInInterval{50};

// Which exception run_tasks rethrows when tasks throw.
enum class FirstFailure {
  // The first one caught; the workers stop at once.
  kInTime,
  // The one of the lowest-numbered task that throws: every task before it
  // still runs (one of them may throw too), none after it is started.  So
  // the error reported does not depend on the number of threads.
  kInTaskOrder,
};

// Runs body(t, w) for every task t in [0, count) on at most `threads` worker
// threads, parked workers of the pool first and new ones for the rest (tasks are handed out in
// ascending order, each to the next free worker), while the calling thread waits and calls
// look_in() about every `interval`.  When look_in() returns false, the workers finish the task they
// are running, take no other, and run_tasks returns false.  An exception thrown by a task stops the
// workers (as `first` says) and is rethrown here once they are joined.  Returns true when every
// task ran.
//
// With one thread, or if not even one thread can be started, the tasks run
// on the calling thread, with look_in() called between them (and from
// stop_requested()) at most every `interval`; when only some threads can be
// started, those do all the work.  With an empty look_in the calling thread
// is one of the `threads` workers itself.
//
// A look-in that forks the process returns, in the child, to a run whose
// workers do not exist there: run_tasks then throws ForkedDuringRun without
// waiting for them (the parent's run goes on).
bool run_tasks(std::size_t threads, std::size_t count, const TaskBody& body,
               const LookIn& look_in = {}, std::chrono::milliseconds interval = kLookInInterval,
               FirstFailure first = FirstFailure::kInTime);

// Called from within a task: true when the run it belongs to is being
// stopped, so that a long task may leave early between pieces of its work
// (its results are then discarded).  On the calling thread (a run of one
// worker) it also stands in for the look-in, at most every interval.
bool stop_requested();

// Thrown by run_tasks in the child of a fork made while its workers ran.
struct ForkedDuringRun {};

// Joins the pool's parked workers (a worker still running a call's tasks
// is let go, and ends when they are done); a later run starts a fresh pool.
// For the end of the process, where nothing may be left running that
// could be joined.  Never throws.
void stop_pool() noexcept;

// The number of workers run_tasks would use for `count` tasks.
inline std::size_t workers_for(std::size_t threads, std::size_t count) {
  if (threads == 0) threads = 1;
  return threads < count ? threads : count;
}

}  // namespace zovudaveviv
