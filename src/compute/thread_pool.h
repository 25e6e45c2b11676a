// Native worker threads for one call's pure computation.
//
// Owns: starting the workers of one call, handing them tasks, letting the
// calling thread look in at regular intervals while they run, and stopping
// and joining them on every path (a normal end, a stop the calling thread
// asks for, an exception in a worker, or an unwind of the calling thread).
// No worker outlives run_tasks.  Nothing here knows about Python: the
// calling thread's look-in is a plain callback, which the bindings use to
// take the interpreter lock briefly (signals, progress).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace zovudaveviv {

// Called on a worker thread: run task `task` with the scratch of worker
// `worker` (0 <= worker < the number of workers).
using TaskBody = std::function<void(std::size_t task, std::size_t worker)>;

// Called on the calling thread while the workers run; false asks them to
// stop.  Must not throw.
using LookIn = std::function<bool()>;

// Runs body(t, w) for every task t in [0, count) on at most `threads` worker
// threads (tasks are handed out in ascending order, each to the next free
// worker), while the calling thread waits and calls look_in() about every
// `interval`.  When look_in() returns false, the workers finish the task
// they are running, take no other, and run_tasks returns false.  An
// exception thrown by a task stops the workers the same way and is
// rethrown here once they are joined.  Returns true when every task ran.
//
// With one thread, or if not even one thread can be started, the tasks run
// on the calling thread, with look_in() called between them (and from
// stop_requested()) at most every `interval`.
bool run_tasks(std::size_t threads, std::size_t count, const TaskBody& body,
               const LookIn& look_in, std::chrono::milliseconds interval);

// Called from within a task: true when the run it belongs to is being
// stopped, so that a long task may leave early between pieces of its work
// (its results are then discarded).  On the calling thread (a run of one
// worker) it also stands in for the look-in, at most every interval.
bool stop_requested();

// The number of workers run_tasks would use for `count` tasks.
inline std::size_t workers_for(std::size_t threads, std::size_t count) {
  if (threads == 0) threads = 1;
  return threads < count ? threads : count;
}

}  // namespace zovudaveviv
