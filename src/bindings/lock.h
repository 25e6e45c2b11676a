// Releasing the interpreter lock around native work.
//
// Owns: the one holder through which any entry point releases the lock
// (never on a caller's buffer, which another thread could change once the
// lock is released: only on data the call owns), taking it back, the
// calling thread's look-in while workers run (pending signals, the progress
// callback), the parking of a thread that would take the lock while the
// interpreter exits, and keeping the lock on a thread that already holds it
// when finalisation has begun.  May not touch: the computations and the
// entry points.
//
// Taking the lock back is where the interpreter may end the thread: a
// daemon thread that asks for it once finalisation has begun is ended with
// a forced unwind (pthread_exit) from inside PyEval_RestoreThread, on
// interpreters before 3.14.  take() looks first and parks such a thread;
// finalisation can still begin between the look and the lock, so the
// forced unwind is caught right there and the thread parks all the same
// (it never leaves the handler, which a forced unwind requires).  No unwind
// of that kind ever leaves take(), so none passes through the call's own
// frames, which the address sanitizer cannot follow.  without_lock() takes
// the lock back in ordinary code, after catching what the native work threw
// and before rethrowing it; the holder's destructor is the fallback for a
// plain scope.
//
// A call made during finalisation itself (from a __del__, a weakref
// callback or a finaliser the collector runs at exit) comes from the thread
// that finalizes, which holds the lock.  Released there, the lock could
// never be taken back (take() parks every thread once finalisation has
// begun), so it is kept: the calling thread looks in with it held, and the
// workers, which never touch Python, run as at any other time.
#pragma once

#include "references.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>

#include "compute/fault.h"
#include "compute/thread_pool.h"

namespace zovudaveviv::py {

// The pace of every progress report: at most one a quarter of a second.
inline constexpr std::chrono::milliseconds kProgressInterval{250};

// Holds the interpreter lock released for its lifetime, or until
// take_back().
class LockReleased {
 public:
  LockReleased() : LockReleased(true) {}
  // Released only when `release` holds (work too small to share, or on a
  // caller's buffer, keeps the lock), and never once finalisation has begun.
  explicit LockReleased(bool release)
      : kept_(!release || finalizing()), saved_(kept_ ? nullptr : PyEval_SaveThread()) {}
  LockReleased(const LockReleased&) = delete;
  LockReleased& operator=(const LockReleased&) = delete;
  ~LockReleased() { take(); }

  // Takes the lock back now (once; later calls and the destructor do
  // nothing).
  void take_back() { take(); }

  // The look-in of a parallel run: takes the lock, fails when a signal
  // handler raised (KeyboardInterrupt) or `progress` (a callable, or null)
  // raised when called with (done, total), and releases the lock again.
  // Progress is reported at most every quarter of a second.  The error
  // stays pending for when the lock is taken back for good.
  LookIn look_in(PyObject* progress, const std::atomic<std::uint64_t>* done, std::uint64_t total);

  // Takes the lock, checks for pending signals and releases it again; false
  // (the signal handler's error pending) when one raised.
  bool check_signals() {
    take();
    const bool ok = PyErr_CheckSignals() == 0;
    give();
    return ok;
  }

 private:
  void take() {
    // Cleared first: a thread ended while it waits for the lock (at
    // interpreter exit) unwinds through here and must not try again.
    PyThreadState* saved = saved_;
    saved_ = nullptr;
    if (saved == nullptr) return;
    if (finalizing()) park();
    try {
      PyEval_RestoreThread(saved);
    } catch (...) {  // only the forced unwind of a thread ended at exit
      park();
    }
  }
  static bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
  }
  // A thread (a daemon thread: the main one is the one finalizing) that
  // would take the lock while the interpreter exits waits for the process
  // to end instead of being ended inside a call, as newer interpreters make
  // it do.  Nothing it holds is released: the process is ending.
  [[noreturn]] static void park();
  void give() {
    if (!kept_) saved_ = PyEval_SaveThread();
  }

  // The lock was never released: look-ins neither take nor give it.
  const bool kept_;
  PyThreadState* saved_;
  std::chrono::steady_clock::time_point last_report_ = std::chrono::steady_clock::now();
};

// Runs native(holder) with the lock released (when `release` holds), and
// takes the lock back in ordinary code before returning or rethrowing what
// native() threw: the way every entry point releases the lock.
template <typename Native>
void without_lock(bool release, Native&& native) {
  LockReleased unlocked(release);
  std::exception_ptr failure;
  try {
    native(unlocked);
  } catch (...) {
    failure = caught_exception();
  }
  unlocked.take_back();
  if (failure) std::rethrow_exception(failure);
}

template <typename Native>
void without_lock(Native&& native) {
  without_lock(true, static_cast<Native&&>(native));
}

// Calls progress(done, total); false with the error pending when it raises.
bool report_progress(PyObject* progress, std::uint64_t done, std::uint64_t total);

// Progress of work the calling thread does with the lock held, between
// steps where Python code may run (the rows of a batch converted item by
// item): advance() counts the work done and reports it at the look-in's
// pace.  A null callback counts only.
class ProgressSteps {
 public:
  ProgressSteps(PyObject* callback, std::uint64_t total) : callback_(callback), total_(total) {}
  // False, with the callback's error pending and raised() set, when the
  // report raised.
  bool advance(std::uint64_t work) {
    done_ += work;
    if (callback_ == nullptr) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_report_ < kProgressInterval) return true;
    last_report_ = now;
    raised_ = !report_progress(callback_, done_, total_);
    return !raised_;
  }
  std::uint64_t done() const { return done_; }
  bool raised() const { return raised_; }

 private:
  PyObject* callback_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  bool raised_ = false;
  std::chrono::steady_clock::time_point last_report_ = std::chrono::steady_clock::now();
};

}  // namespace zovudaveviv::py
