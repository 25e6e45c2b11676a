// References to Python objects and interned names.
//
// Owns: `Owned`, the holder of a strong reference, and `interned`, the cache
// of interned attribute names.  May not touch: anything that raises, converts
// or builds results; this header is the bottom of the boundary layer and
// includes nothing of this project.
//
// Reference ownership.  `Owned` holds a strong reference and releases it in
// its destructor; `Owned::steal` adopts a new reference returned by the C
// API, `Owned::ref` takes an extra reference to a borrowed one, and
// `release()` hands a new reference back to the caller.  Raw `PyObject*`
// parameters are always borrowed.  Every entry point returns a new reference
// or null with an exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zovudaveviv::py {

// Whether a destructor may release Python objects: whether this thread
// holds the interpreter lock.  Always, except on a daemon thread that wanted
// the lock back after the interpreter began to finalise (inside a
// conversion hook that released it, to sleep for example), which the
// interpreter ends with a forced unwind (pthread_exit) through our frames;
// see call_frame.  That can happen even after finalisation is over, while
// the process exits.  Such a thread must not touch the interpreter again,
// not even a reference count, so what it holds is left behind, as the
// interpreter's own C frames leave theirs.  (std::uncaught_exceptions()
// cannot tell: a forced unwind is not a C++ throw.)
//
// From 3.12 a thread's current thread state is its own (a thread-local),
// empty while it does not hold the lock: one cheap read.  Before 3.12 the
// current thread state is the lock holder's, whoever that is: empty once
// finalisation is over, and while it runs the lock itself is asked (the
// only time a forced unwind can happen while another thread holds it).
inline bool may_release_objects() {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
  return _PyThreadState_UncheckedGet() != nullptr;
#else
  if (_PyThreadState_UncheckedGet() == nullptr) return false;
  return !_Py_IsFinalizing() || PyGILState_Check() != 0;
#endif
}

class Owned {
 public:
  Owned() = default;
  static Owned steal(PyObject* object) { return Owned(object); }
  static Owned ref(PyObject* object) {
    Py_XINCREF(object);
    return Owned(object);
  }
  Owned(Owned&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = other.object_;
      other.object_ = nullptr;
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (object_ != nullptr && may_release_objects()) Py_DECREF(object_);
  }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  PyObject* release() {
    PyObject* object = object_;
    object_ = nullptr;
    return object;
  }

 private:
  explicit Owned(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// Interned attribute names, made once per process.
inline PyObject* interned(PyObject** cache, const char* text) {
  if (*cache == nullptr) *cache = PyUnicode_InternFromString(text);
  return *cache;
}

}  // namespace zovudaveviv::py
