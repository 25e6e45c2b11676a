// What the entry points of _engine that run native threads share.
//
// Owns: releasing the interpreter lock around native work on data the call
// owns (never on a caller's buffer, which another thread could change once
// the lock is released), and the calling thread's look-in while the workers run (pending
// signals, the progress callback).  May not touch: the computations
// (compute/pair_sums.h) and the shared boundary code.
#pragma once

#include "references.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "compute/embedding.h"
#include "compute/thread_pool.h"

namespace zovudaveviv::py {

// Holds the interpreter lock released for its lifetime, re-taking it when
// destroyed (on every path, an unwinding one included).
class LockReleased {
 public:
  LockReleased() : saved_(PyEval_SaveThread()) {}
  // Released only when `release` holds (work too small to share, or on a
  // caller's buffer, keeps the lock).
  explicit LockReleased(bool release) : saved_(release ? PyEval_SaveThread() : nullptr) {}
  LockReleased(const LockReleased&) = delete;
  LockReleased& operator=(const LockReleased&) = delete;
  ~LockReleased() { take(); }

  // The look-in of a parallel run: takes the lock, fails when a signal
  // handler raised (KeyboardInterrupt) or `progress` (a callable, or null)
  // raised when called with (done, total), and releases the lock again.
  // Progress is reported at most every quarter of a second.  The error
  // stays pending for when the lock is taken back for good.
  LookIn look_in(PyObject* progress, const std::atomic<std::uint64_t>* done,
                 std::uint64_t total);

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
    PyEval_RestoreThread(saved);
  }
  static bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
  }
  // A thread (a daemon thread: the main one is the one finalizing) that
  // would take the lock while the interpreter exits is ended by the
  // interpreter with an unwind that no call frame could report; it waits
  // for the process to end instead, as newer interpreters make it do.
  [[noreturn]] static void park();
  void give() { saved_ = PyEval_SaveThread(); }

  PyThreadState* saved_;
  std::chrono::steady_clock::time_point last_report_ = std::chrono::steady_clock::now();
};

// Calls progress(done, total); false with the error pending when it raises.
bool report_progress(PyObject* progress, std::uint64_t done, std::uint64_t total);

}  // namespace zovudaveviv::py
