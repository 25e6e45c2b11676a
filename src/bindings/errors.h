// Faults, errors, the call frame, and the type names that messages show.
//
// Owns: how the boundary fails.  Functions that can fail return false/null
// with the interpreter's error indicator set, as the C API itself does; the
// call frame raises whatever is pending.  An internal fault (a violated
// invariant, including an interpreter that cannot create a result object) is
// thrown as `Fault` (see compute/fault.h) and becomes PanicException at the
// call frame.  std::bad_alloc, and std::length_error (a size no allocation
// could hold), become MemoryError.  No C++ exception ever crosses into the
// interpreter.  May not touch: argument binding, conversions and results,
// which report through these functions.
#pragma once

#include "references.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "compute/fault.h"
#include "compute/thread_pool.h"

namespace zovudaveviv::py {

inline constexpr char kNoMessageFault[] = "native code faulted without a message";

// RuntimeError of a call whose process forked (a progress callback that
// called os.fork) while its worker threads ran, in the child.
inline constexpr char kForkedDuringCall[] =
    "the process forked while this call's worker threads ran; the child has no such "
    "threads and cannot finish the call (fork before or after the call)";

// The interpreter could not create a result object.  Out of memory, that is
// exhausted memory like any other: MemoryError, thrown as std::bad_alloc to
// the frame.  Otherwise show why (PyErr_Print), then fault.
[[noreturn]] void api_call_failed();

// Makes the fault exception type, unless it exists; every module calls it
// when it is initialised, so that a fault never has to make it (under
// exhausted memory it could not).  There is one type per interpreter,
// whichever module made it: a PanicException is the same class whichever
// module raised it.  False, with the error pending, when it cannot be made.
bool make_panic_type();

// The fault exception type once make_panic_type has succeeded (borrowed);
// the engine exports it so that Python code can catch it by name.
PyObject* panic_type() noexcept;

// Raises PanicException carrying the fault's message.  Never throws (the
// frame calls it from its handlers): where not even the message fits in
// memory, the caller receives MemoryError instead.
void raise_panic(const std::string& message) noexcept;

// Takes the pending error as a normalised (type, value, traceback), unless it
// is a PanicException, which resumes the fault instead.
struct Fetched {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};

Fetched fetch_error();

// Clears a pending error whose outcome does not matter (an unreadable
// __len__ or __qualname__), still resuming a PanicException.
void discard_error();

// Called by the frame when a body failed: make sure an ordinary exception
// is pending.
void settle_error();

// Runs an entry point's body.  Ordinary errors are already pending when the
// body returns null; faults become PanicException and exhausted native memory
// becomes MemoryError (every native value and object the body held has been
// released by unwinding).  A fault while reporting a fault ends the process.
//
// One unwind passes through untouched: the forced unwind that ends a thread
// (abi::__forced_unwind, from pthread_exit).  The interpreter ends a daemon
// thread that way when it wants the lock back after finalisation began, for
// example inside an item's __float__ that released it to sleep.  That thread
// has no thread state: the unwind is rethrown at once (caught_exception,
// compute/fault.h), and nothing on its way calls the interpreter (see
// may_release_objects).  So the frame is not noexcept: the unwind must be
// able to leave it.
template <typename Body>
PyObject* call_frame(Body&& body) {
  try {
    PyObject* result = nullptr;
    try {
      result = body();
      if (result == nullptr) settle_error();
    } catch (const Fault& f) {
      result = nullptr;
      raise_panic(f.message);
    } catch (const std::bad_alloc&) {
      result = nullptr;
      PyErr_NoMemory();
    } catch (const std::length_error&) {
      // A container asked to hold more than any allocation could (a batch
      // of 2**60 empty rows): exhausted memory, reported without first
      // spending it.
      result = nullptr;
      PyErr_NoMemory();
    } catch (const ForkedDuringRun&) {
      result = nullptr;
      PyErr_SetString(PyExc_RuntimeError, kForkedDuringCall);
    } catch (...) {
      caught_exception();  // the forced unwind leaves here
      result = nullptr;
      raise_panic(kNoMessageFault);
    }
    assert((result == nullptr) == (PyErr_Occurred() != nullptr));
    return result;
  } catch (...) {
    caught_exception();  // the forced unwind, rethrown above
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::fflush(stderr);
    std::abort();
  }
}

// __qualname__ of the object's type, or a stand-in when it cannot be read.
std::string type_name(PyObject* object);

// TypeError "'<type name>' object cannot be converted to '<target>'".
bool cannot_convert(PyObject* object, const char* target);

}  // namespace zovudaveviv::py
