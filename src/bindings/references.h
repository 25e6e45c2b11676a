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
  ~Owned() { Py_XDECREF(object_); }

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
