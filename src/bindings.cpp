// Python bindings of zovudaveviv._core.
//
// This file owns everything that touches Python: the module's initialisation
// and function table, the call frame around every entry point, the binder
// that matches arguments to parameter names, the conversions between Python
// objects and native values, and error and fault reporting.  The
// computations it calls (metrics, quantization, retrieval_ranking) see only
// native vectors and records.
//
// Reference ownership.  `Owned` holds a strong reference and releases it in
// its destructor; `Owned::steal` adopts a new reference returned by the C
// API, `Owned::ref` takes an extra reference to a borrowed one, and
// `release()` hands a new reference back to the caller.  Raw `PyObject*`
// parameters are always borrowed.  Every entry point returns a new reference
// or null with an exception set.
//
// Errors.  Functions that can fail return false/null with the interpreter's
// error indicator set, as the C API itself does; the call frame raises
// whatever is pending.  An internal fault (a violated invariant, including an
// interpreter that cannot create a result object) is thrown as `Fault` (see
// fault.h) and becomes PanicException at the call frame.  std::bad_alloc,
// and std::length_error (a size no allocation could hold), become
// MemoryError.  No C++ exception ever crosses into the interpreter.
//
// The interpreter lock is held for the whole of every call; nothing here
// releases it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "embedding.h"
#include "fault.h"
#include "metrics.h"
#include "quantization.h"
#include "retrieval_ranking.h"

namespace zovudaveviv {
namespace {

// ---------------------------------------------------------------------------
// References

// Whether a destructor may release Python objects.  Always, except while the
// stack of a thread that does not hold the interpreter lock is unwound: that
// is the forced unwind with which the interpreter ends a daemon thread that
// wants the lock back after finalisation began (inside a conversion hook
// that released it).  That thread must not touch the interpreter again, so
// what it held is left behind, as the interpreter's own C frames leave it.
inline bool may_release_objects() {
  return std::uncaught_exceptions() == 0 || PyGILState_Check();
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
PyObject* interned(PyObject** cache, const char* text) {
  if (*cache == nullptr) *cache = PyUnicode_InternFromString(text);
  return *cache;
}

// ---------------------------------------------------------------------------
// Faults and errors

const char kNoMessageFault[] = "native code faulted without a message";

// The interpreter could not create a result object.  Out of memory, that is
// exhausted memory like any other (MemoryError, thrown as std::bad_alloc to
// the frame); otherwise show why, then fault.
[[noreturn]] void api_call_failed() {
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
    PyErr_Clear();
    throw std::bad_alloc();
  }
  if (PyErr_Occurred()) PyErr_Print();
  fault("Python API call failed");
}

PyObject* g_panic_type = nullptr;

const char kPanicDoc[] =
    "The exception raised when native code called from Python faults.\n"
    "\n"
    "Like SystemExit, this exception derives from BaseException rather than "
    "Exception, so that it typically propagates all the way up the stack and "
    "ends the Python interpreter instead of being caught by ordinary "
    "handlers.";

// The fault exception type, kept for the life of the process.  It is made
// when the module is initialised, not when the first fault needs it: a
// fault under exhausted memory could not make it, and a fault must always
// reach the caller.  False, with the error pending, when it cannot be made.
bool make_panic_type() {
  if (g_panic_type != nullptr) return true;
  PyObject* type = PyErr_NewExceptionWithDoc("pyo3_runtime.PanicException", kPanicDoc,
                                             PyExc_BaseException, nullptr);
  if (type == nullptr) return false;
  if (g_panic_type == nullptr) {
    g_panic_type = type;
  } else {
    Py_DECREF(type);
  }
  return true;
}

// Raises PanicException carrying the fault's message.  Never throws: it runs
// in the frame's handlers.  Where not even the message fits in memory (or
// the type could not be made, a fault during the very first initialisation
// under exhausted memory), the caller receives MemoryError instead.
void raise_panic(const std::string& message) noexcept {
  PyErr_Clear();
  if (!make_panic_type()) {
    if (!PyErr_ExceptionMatches(PyExc_MemoryError)) {
      PyErr_Clear();
      PyErr_NoMemory();
    }
    return;
  }
  PyObject* text = PyUnicode_DecodeUTF8(message.data(),
                                        static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) {
    // Decoding with replacement fails only for want of memory.
    PyErr_Clear();
    PyErr_NoMemory();
    return;
  }
  PyErr_SetObject(g_panic_type, text);
  Py_DECREF(text);
}

// A PanicException came back from Python code (for example from an item's
// __float__ that called into this module and faulted).  It is never turned
// into an ordinary error: print it, then fault again with the same message.
[[noreturn]] void resume_panic(PyObject* type, PyObject* value, PyObject* traceback) {
  std::string message = "Unwrapped panic from Python code";
  if (value != nullptr) {
    Owned text = Owned::steal(PyObject_Str(value));
    if (text) {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
      if (utf8 != nullptr) message.assign(utf8, static_cast<std::size_t>(size));
    }
    PyErr_Clear();
  }
  std::fputs("zovudaveviv: resuming an internal fault after fetching a "
             "PanicException from Python\n"
             "Python stack trace below:\n",
             stderr);
  std::fflush(stderr);
  PyErr_Restore(type, value, traceback);
  PyErr_PrintEx(0);
  fault(std::move(message));
}

// Takes the pending error as a normalised (type, value, traceback), unless it
// is a PanicException, which resumes the fault instead.
struct Fetched {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};

Fetched fetch_error() {
  Fetched e;
  PyErr_Fetch(&e.type, &e.value, &e.traceback);
  if (e.type == nullptr) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    PyErr_Fetch(&e.type, &e.value, &e.traceback);
  }
  PyErr_NormalizeException(&e.type, &e.value, &e.traceback);
  if (g_panic_type != nullptr && e.type == g_panic_type) {
    resume_panic(e.type, e.value, e.traceback);
  }
  return e;
}

// Clears a pending error whose outcome does not matter (an unreadable
// __len__ or __qualname__), still resuming a PanicException.
void discard_error() {
  Fetched e = fetch_error();
  Py_XDECREF(e.type);
  Py_XDECREF(e.value);
  Py_XDECREF(e.traceback);
}

// Called by the frame when a body failed: make sure an ordinary exception
// is pending.
void settle_error() {
  Fetched e = fetch_error();
  PyErr_Restore(e.type, e.value, e.traceback);
}

// ---------------------------------------------------------------------------
// Call frame

// Runs an entry point's body.  Ordinary errors are already pending when the
// body returns null; faults become PanicException and exhausted native memory
// becomes MemoryError (every native value and object the body held has been
// released by unwinding).  A fault while reporting a fault ends the process.
//
// One unwind passes through untouched: the forced unwind that ends a thread
// (abi::__forced_unwind, from pthread_exit).  The interpreter ends a daemon
// thread that way when it wants the lock back after finalisation began, for
// example inside an item's __float__ that released it to sleep.  That thread
// holds no thread state: the unwind is rethrown at once and nothing on its
// path calls the interpreter (see may_release_objects).  So the frame is not
// noexcept: the unwind must be able to leave it.
template <typename Body>
PyObject* call_frame(Body&& body) {
  try {
    PyObject* result = nullptr;
    try {
      result = body();
      if (result == nullptr) settle_error();
    } catch (abi::__forced_unwind&) {
      throw;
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
    } catch (...) {
      result = nullptr;
      raise_panic(kNoMessageFault);
    }
    assert((result == nullptr) == (PyErr_Occurred() != nullptr));
    return result;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::fflush(stderr);
    std::abort();
  }
}

// ---------------------------------------------------------------------------
// Type names for messages

PyObject* g_qualname = nullptr;
PyObject* g_name = nullptr;
PyObject* g_all = nullptr;

// __qualname__ of the object's type, or a stand-in when it cannot be read.
std::string type_name(PyObject* object) {
  const std::string fallback = "<failed to extract type name>";
  PyObject* key = interned(&g_qualname, "__qualname__");
  if (key == nullptr) api_call_failed();
  Owned name = Owned::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(object)), key));
  if (!name) {
    discard_error();
    return fallback;
  }
  if (!PyUnicode_Check(name.get())) return fallback;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (utf8 == nullptr) {
    discard_error();
    return fallback;
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

// TypeError "'<type name>' object cannot be converted to '<target>'".
bool cannot_convert(PyObject* object, const char* target) {
  // Made by length, not as a C string: a type name may hold a NUL.
  const std::string message =
      "'" + type_name(object) + "' object cannot be converted to '" + target + "'";
  Owned text = Owned::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), nullptr));
  if (text) PyErr_SetObject(PyExc_TypeError, text.get());
  return false;
}

// ---------------------------------------------------------------------------
// Argument binding

template <std::size_t N>
struct ArgumentSpec {
  const char* function;
  std::array<const char*, N> parameters;
};

struct CallArgs {
  PyObject* const* args;
  Py_ssize_t nargs;
  PyObject* kwnames;
};

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_list(const std::vector<const char*>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        text += " and ";
      } else {
        text += (i + 1 == names.size()) ? ", and " : ", ";
      }
    }
    text += '\'';
    text += names[i];
    text += '\'';
  }
  return text;
}

// Fills one borrowed slot per parameter from positional and keyword
// arguments; every parameter is required and positional-or-keyword.
bool bind_slots(const char* function, const char* const* parameters, std::size_t n,
                const CallArgs& call, PyObject** slots) {
  const Py_ssize_t positional = call.nargs;
  if (positional > static_cast<Py_ssize_t>(n)) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd were given",
                 function, n, positional);
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    slots[i] = i < static_cast<std::size_t>(positional) ? call.args[i] : nullptr;
  }
  if (call.kwnames != nullptr) {
    const Py_ssize_t count = PyTuple_GET_SIZE(call.kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
      PyObject* keyword = PyTuple_GET_ITEM(call.kwnames, k);
      std::size_t match = n;
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_Check(keyword) ? PyUnicode_AsUTF8AndSize(keyword, &size) : nullptr;
      if (utf8 == nullptr) {
        if (PyErr_Occurred()) discard_error();
      } else {
        const std::string_view name(utf8, static_cast<std::size_t>(size));
        for (std::size_t i = 0; i < n; ++i) {
          if (name == parameters[i]) {
            match = i;
            break;
          }
        }
      }
      if (match == n) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", function,
                     keyword);
        return false;
      }
      if (slots[match] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                     parameters[match]);
        return false;
      }
      slots[match] = call.args[positional + k];
    }
  }
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < n; ++i) {
    if (slots[i] == nullptr) missing.push_back(parameters[i]);
  }
  if (!missing.empty()) {
    const std::string list = quoted_list(missing);
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", function,
                 missing.size(), missing.size() == 1 ? "" : "s", list.c_str());
    return false;
  }
  return true;
}

// A conversion failed.  An error of exactly TypeError is replaced by one that
// names the argument; every other error passes unchanged.
void prefix_argument_error(const char* parameter) {
  Fetched e = fetch_error();
  if (e.type != PyExc_TypeError) {
    PyErr_Restore(e.type, e.value, e.traceback);
    return;
  }
  Owned type = Owned::steal(e.type);
  Owned value = Owned::steal(e.value);
  Owned traceback = Owned::steal(e.traceback);
  Owned text = Owned::steal(PyObject_Str(value.get()));
  if (!text) {
    PyErr_WriteUnraisable(value.get());
    PyObject* key = interned(&g_name, "__name__");
    Owned name = Owned::steal(key ? PyObject_GetAttr(type.get(), key) : nullptr);
    if (name && PyUnicode_Check(name.get())) {
      text = Owned::steal(PyUnicode_FromFormat("<unprintable %U object>", name.get()));
    } else {
      PyErr_Clear();
      text = Owned::steal(PyUnicode_FromString("<unprintable object>"));
    }
    if (!text) return;
  }
  Owned message = Owned::steal(PyUnicode_FromFormat("argument '%s': %U", parameter, text.get()));
  if (!message) return;
  Owned replacement = Owned::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!replacement) return;
  // The new error stands where the original stood: its explicit cause, the
  // error it was raised while handling and whether that is shown, and the
  // traceback down to the hook that raised it.
  if (PyObject* cause = PyException_GetCause(value.get())) {
    PyException_SetCause(replacement.get(), cause);
  }
  if (PyObject* context = PyException_GetContext(value.get())) {
    PyException_SetContext(replacement.get(), context);
  }
  reinterpret_cast<PyBaseExceptionObject*>(replacement.get())->suppress_context =
      reinterpret_cast<PyBaseExceptionObject*>(value.get())->suppress_context;
  if (traceback && PyException_SetTraceback(replacement.get(), traceback.get()) < 0) return;
  Py_INCREF(PyExc_TypeError);
  PyErr_Restore(PyExc_TypeError, replacement.release(), traceback.release());
}

// ---------------------------------------------------------------------------
// Conversions from Python

// A number narrowed to binary32 (round to nearest even; out-of-range
// magnitudes become infinities, NaN stays NaN).
bool convert(PyObject* object, float* out) {
  double value;
  if (PyFloat_CheckExact(object)) {
    value = PyFloat_AS_DOUBLE(object);
  } else if (PyLong_CheckExact(object)) {
    // What the float rule does for an int: a correctly rounded conversion,
    // OverflowError beyond the double range.
    value = PyLong_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return false;
  } else {
    value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return false;
  }
  *out = static_cast<float>(value);  // IEEE conversion: overflow gives +-inf
  return true;
}

bool convert(PyObject* object, std::uint64_t* out) {
  unsigned long long value;
  if (PyLong_Check(object)) {
    value = PyLong_AsUnsignedLongLong(object);
  } else {
    Owned index = Owned::steal(PyNumber_Index(object));
    if (!index) return false;
    value = PyLong_AsUnsignedLongLong(index.get());
  }
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  *out = value;
  return true;
}

bool convert(PyObject* object, std::int8_t* out) {
  long value;
  if (PyLong_Check(object)) {
    value = PyLong_AsLong(object);
  } else {
    Owned index = Owned::steal(PyNumber_Index(object));
    if (!index) return false;
    value = PyLong_AsLong(index.get());
  }
  if (value == -1 && PyErr_Occurred()) return false;
  if (value < -128 || value > 127) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  *out = static_cast<std::int8_t>(value);
  return true;
}

bool convert(PyObject* object, std::string* out) {
  if (!PyUnicode_Check(object)) return cannot_convert(object, "PyString");
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (utf8 == nullptr) return false;
  out->assign(utf8, static_cast<std::size_t>(size));
  return true;
}

// Converts every item of a sequence (not a str) with `item`, in order.
// Exact lists and tuples are walked by index, which visits the same items as
// their iterators would, re-reading the length at every step so that a list
// changed by an item's conversion hook behaves as under iteration.  Other
// sequences go through the iterator protocol.
template <typename Item>
bool for_each_item(PyObject* object, Item&& item) {
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(object)) return cannot_convert(object, "Sequence");
  if (PyList_CheckExact(object)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) {
      Owned element = Owned::ref(PyList_GET_ITEM(object, i));
      if (!item(element.get())) return false;
    }
    return true;
  }
  if (PyTuple_CheckExact(object)) {
    const Py_ssize_t size = PyTuple_GET_SIZE(object);
    for (Py_ssize_t i = 0; i < size; ++i) {
      if (!item(PyTuple_GET_ITEM(object, i))) return false;
    }
    return true;
  }
  Owned iterator = Owned::steal(PyObject_GetIter(object));
  if (!iterator) return false;
  while (Owned element = Owned::steal(PyIter_Next(iterator.get()))) {
    if (!item(element.get())) return false;
  }
  return !PyErr_Occurred();
}

// Reservations.  Space is reserved in full only for items known to come:
// those of an exact list or tuple (each one an object that exists) and those
// of a buffer whose first items have converted.  What is merely claimed (a
// __len__, or a batch's row count times its first row's width) is a hint,
// trusted up to kMaxHintBytes of memory whatever the item type; past that,
// the vector grows as items arrive.  So a lying length, or a wide first row
// followed by a million empty ones, cannot take memory the batch never uses.
constexpr std::size_t kMaxHintBytes = std::size_t{1} << 24;

// A length, and whether it is known rather than claimed.
struct Length {
  std::size_t count = 0;
  bool known = false;
};

// Length of a sequence for reserving space only; failure is ignored.
Length expected_length(PyObject* object) {
  if (PyList_CheckExact(object)) return {static_cast<std::size_t>(PyList_GET_SIZE(object)), true};
  if (PyTuple_CheckExact(object)) return {static_cast<std::size_t>(PyTuple_GET_SIZE(object)), true};
  if (PyUnicode_Check(object) || !PySequence_Check(object)) return {};
  const Py_ssize_t size = PySequence_Size(object);
  if (size < 0) {
    discard_error();
    return {};
  }
  return {static_cast<std::size_t>(size), false};
}

// How many of `length` items of type T to reserve room for.
template <typename T>
std::size_t reservable(Length length) {
  return length.known ? length.count : std::min(length.count, kMaxHintBytes / sizeof(T));
}

template <typename T>
void reserve_more(std::vector<T>* out, Length length) {
  out->reserve(out->size() + reservable<T>(length));
}

// ---------------------------------------------------------------------------
// Buffer fast paths
//
// A numeric buffer is read straight from memory instead of item by item,
// but only where the outcome is provably the one the item-by-item path
// above gives: the exporter's iteration must be known (exact numpy.ndarray,
// memoryview, array.array, bytes, bytearray), the format one plain numeric
// item, and every item must convert without error.  Anything else (object
// or structured dtypes, exotic formats, a 0-d buffer, a 1-D buffer where
// rows are expected, a negative integer for an unsigned target, a float for
// an integer target, a value out of range) is declined before anything is
// kept, and the caller converts the object item by item instead, which then
// produces the values or the error.  The fast path itself never raises.

// Whether a batch may read the caller's memory instead of a copy.
enum class Borrow { kNever, kAllowed };

// What the item-by-item path does with a buffer's items, by exporter.
enum class Exporter {
  kNone,    // unknown iteration: never read as a buffer
  kNumpy,   // items are numpy scalars of the array's dtype; 2-D gives rows
  kNative,  // memoryview, array.array, bytes, bytearray: items are int,
            // float or bool objects unpacked with the native struct format
};

// sys.modules[module].<name> is exactly the object's type.  The two names
// are interned once per call site (it is asked once per converted vector, so
// making the strings anew each time would dominate small conversions).
bool is_module_type(PyObject* object, PyObject** module_cache, const char* module,
                    PyObject** name_cache, const char* name) {
  PyObject* module_name = interned(module_cache, module);
  PyObject* attribute = module_name != nullptr ? interned(name_cache, name) : nullptr;
  if (attribute == nullptr) {
    discard_error();
    return false;
  }
  Owned loaded = Owned::steal(PyImport_GetModule(module_name));
  if (!loaded) {
    if (PyErr_Occurred()) discard_error();
    return false;
  }
  Owned type = Owned::steal(PyObject_GetAttr(loaded.get(), attribute));
  if (!type) {
    discard_error();
    return false;
  }
  return type.get() == reinterpret_cast<PyObject*>(Py_TYPE(object));
}

Exporter exporter_of(PyObject* object) {
  if (Py_IS_TYPE(object, &PyMemoryView_Type) || PyBytes_CheckExact(object) ||
      PyByteArray_CheckExact(object)) {
    return Exporter::kNative;
  }
  static PyObject* numpy_name = nullptr;
  static PyObject* ndarray_name = nullptr;
  static PyObject* array_name = nullptr;
  // The ndarray type last confirmed through sys.modules, held by a strong
  // reference so that its address cannot be reused by another type: an
  // array of exactly that type needs no module lookup.
  static PyObject* confirmed_ndarray = nullptr;
  PyObject* const object_type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  if (object_type == confirmed_ndarray) return Exporter::kNumpy;
  const char* type = Py_TYPE(object)->tp_name;
  if (std::strcmp(type, "numpy.ndarray") == 0 &&
      is_module_type(object, &numpy_name, "numpy", &ndarray_name, "ndarray")) {
    Py_INCREF(object_type);
    Py_XDECREF(confirmed_ndarray);
    confirmed_ndarray = object_type;
    return Exporter::kNumpy;
  }
  if (std::strcmp(type, "array.array") == 0 &&
      is_module_type(object, &array_name, "array", &array_name, "array")) {
    return Exporter::kNative;
  }
  return Exporter::kNone;
}

// Holds a buffer acquired from an exporter and releases it on every path.
class BufferView {
 public:
  BufferView() = default;
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() {
    if (held_ && may_release_objects()) PyBuffer_Release(&view_);
  }

  // False, with no error pending, when the object exports no such buffer.
  bool acquire(PyObject* object) {
    if (PyObject_GetBuffer(object, &view_, PyBUF_RECORDS_RO | PyBUF_FORMAT) < 0) {
      discard_error();
      return false;
    }
    held_ = true;
    return true;
  }
  const Py_buffer& get() const { return view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// Item types a buffer can hold, as read from memory.
struct Bool {
  std::uint8_t byte;
};
struct Half {
  std::uint16_t bits;
};

enum class ItemType { kNone, kI8, kI16, kI32, kI64, kU8, kU16, kU32, kU64, kBool, kF16, kF32, kF64 };

ItemType integer_type(bool is_signed, Py_ssize_t size) {
  switch (size) {
    case 1: return is_signed ? ItemType::kI8 : ItemType::kU8;
    case 2: return is_signed ? ItemType::kI16 : ItemType::kU16;
    case 4: return is_signed ? ItemType::kI32 : ItemType::kU32;
    case 8: return is_signed ? ItemType::kI64 : ItemType::kU64;
    default: return ItemType::kNone;
  }
}

// The size the native struct format gives a format character, 0 if it is
// not a plain number.
std::size_t native_size(char code) {
  switch (code) {
    case 'b': case 'B': case '?': return 1;
    case 'h': case 'H': return sizeof(short);
    case 'i': case 'I': return sizeof(int);
    case 'l': case 'L': return sizeof(long);
    case 'q': case 'Q': return sizeof(long long);
    case 'n': case 'N': return sizeof(Py_ssize_t);
    case 'f': return sizeof(float);
    case 'd': return sizeof(double);
    default: return 0;
  }
}

// The item type of a buffer, or kNone when its format is not one plain
// number in this machine's byte order that the exporter's items reproduce.
ItemType item_type(const Py_buffer& view, Exporter exporter) {
  const char* format = view.format != nullptr ? view.format : "B";
  const Py_ssize_t size = view.itemsize;
  if (*format == '@') {
    ++format;
  } else if (exporter == Exporter::kNumpy &&
             (*format == '=' || (*format == '<' && std::endian::native == std::endian::little) ||
              ((*format == '>' || *format == '!') && std::endian::native == std::endian::big))) {
    ++format;
  }
  const char code = format[0];
  if (code == '\0' || format[1] != '\0') return ItemType::kNone;
  if (exporter == Exporter::kNative) {
    // memoryview unpacks with the native sizes, and cannot unpack halves.
    if (native_size(code) != static_cast<std::size_t>(size)) return ItemType::kNone;
  }
  switch (code) {
    case 'b': case 'h': case 'i': case 'l': case 'q': case 'n':
      return integer_type(true, size);
    case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N':
      return integer_type(false, size);
    case '?': return size == 1 ? ItemType::kBool : ItemType::kNone;
    case 'e': return size == 2 ? ItemType::kF16 : ItemType::kNone;
    case 'f': return size == 4 ? ItemType::kF32 : ItemType::kNone;
    case 'd': return size == 8 ? ItemType::kF64 : ItemType::kNone;
    default: return ItemType::kNone;
  }
}

// Calls visit(Source{}) with a value of the C type that ItemType names.
template <typename Visit>
bool with_item_type(ItemType type, Visit&& visit) {
  switch (type) {
    case ItemType::kI8: return visit(std::int8_t{});
    case ItemType::kI16: return visit(std::int16_t{});
    case ItemType::kI32: return visit(std::int32_t{});
    case ItemType::kI64: return visit(std::int64_t{});
    case ItemType::kU8: return visit(std::uint8_t{});
    case ItemType::kU16: return visit(std::uint16_t{});
    case ItemType::kU32: return visit(std::uint32_t{});
    case ItemType::kU64: return visit(std::uint64_t{});
    case ItemType::kBool: return visit(Bool{});
    case ItemType::kF16: return visit(Half{});
    case ItemType::kF32: return visit(float{});
    case ItemType::kF64: return visit(double{});
    case ItemType::kNone: break;
  }
  return false;
}

// The exact value of a binary16 number as a double (a NaN keeps its sign
// and payload), as numpy widens its half scalars.
double half_to_double(std::uint16_t h) {
  const std::uint64_t sign = static_cast<std::uint64_t>(h & 0x8000u) << 48;
  const unsigned exponent = (h >> 10) & 0x1fu;
  const std::uint64_t mantissa = h & 0x3ffu;
  if (exponent == 0x1f) {
    return std::bit_cast<double>(sign | 0x7ff0000000000000ull | (mantissa << 42));
  }
  const double magnitude =
      exponent == 0 ? std::ldexp(static_cast<double>(mantissa), -24)
                    : std::ldexp(static_cast<double>(mantissa | 0x400u), static_cast<int>(exponent) - 25);
  return sign ? -magnitude : magnitude;
}

// One item narrowed to the target type.  False means the item-by-item path
// would not simply produce a value here (it raises, or may warn).
//
// Float target: every item is a number the float rule reads exactly (numpy
// float64 is a float subclass; other numpy scalars and Python ints go
// through an exact widening or a correctly rounded integer-to-double
// conversion), then narrowed from double.
template <typename Source>
bool narrow_item(Source s, float* out) {
  if constexpr (std::is_same_v<Source, Bool>) {
    if (s.byte > 1) return false;
    *out = s.byte ? 1.0f : 0.0f;
  } else if constexpr (std::is_same_v<Source, Half>) {
    *out = static_cast<float>(half_to_double(s.bits));
  } else {
    *out = static_cast<float>(static_cast<double>(s));
  }
  return true;
}

// Integer targets accept integer items in range only.
template <typename Source>
bool narrow_item(Source s, std::int8_t* out) {
  if constexpr (std::is_integral_v<Source>) {
    if constexpr (std::is_signed_v<Source>) {
      if (s < -128 || s > 127) return false;
    } else {
      if (s > 127) return false;
    }
    *out = static_cast<std::int8_t>(s);
    return true;
  } else {
    return false;
  }
}

template <typename Source>
bool narrow_item(Source s, std::uint64_t* out) {
  if constexpr (std::is_integral_v<Source>) {
    if constexpr (std::is_signed_v<Source>) {
      if (s < 0) return false;
    }
    *out = static_cast<std::uint64_t>(s);
    return true;
  } else {
    return false;
  }
}

// Reads `count` items `stride` bytes apart into out[0 .. count).
template <typename Target>
bool read_items(ItemType type, const char* base, Py_ssize_t count, Py_ssize_t stride, Target* out) {
  return with_item_type(type, [&](auto tag) {
    using Source = decltype(tag);
    if (stride == static_cast<Py_ssize_t>(sizeof(Source))) {
      // Contiguous items: the same steps over a plain array, which the
      // compiler can vectorise.
      bool ok = true;
      for (Py_ssize_t i = 0; i < count; ++i) {
        Source s;
        std::memcpy(&s, base + i * static_cast<Py_ssize_t>(sizeof(Source)), sizeof(Source));
        ok &= narrow_item(s, out + i);
      }
      return ok;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
      Source s;
      std::memcpy(&s, base + i * stride, sizeof(Source));
      if (!narrow_item(s, out + i)) return false;
    }
    return true;
  });
}

// Items read from a buffer per step.  Every step converts its items before
// the next takes room for more, so an item that declines the fast path is
// met before room for the whole buffer is taken: a broadcast array of 2**33
// copies of one bad item declines at once, as item-by-item conversion fails
// at its first item.
constexpr std::size_t kBufferStep = std::size_t{1} << 14;

// Appends `count` items `stride` bytes apart, a step at a time; false (with
// `out` back at its size on entry) when an item declines.
template <typename T>
bool append_items(ItemType type, const char* base, std::size_t count, Py_ssize_t stride,
                  std::vector<T>* out) {
  const std::size_t start = out->size();
  for (std::size_t done = 0; done < count;) {
    const std::size_t step = std::min(kBufferStep, count - done);
    const std::size_t at = out->size();
    out->resize(at + step);
    if (!read_items(type, base + static_cast<Py_ssize_t>(done) * stride,
                    static_cast<Py_ssize_t>(step), stride, out->data() + at)) {
      out->resize(start);
      return false;
    }
    done += step;
  }
  return true;
}

// Room for `more` items whose first ones have converted.  Only a hint: if
// the room cannot be had now the items are still read step by step, so
// that what the caller gets (the values, an error at a later item, or
// MemoryError once memory is really spent) is what item-by-item conversion
// gives.
template <typename T>
void reserve_for_buffer(std::vector<T>* out, std::size_t more) {
  try {
    out->reserve(out->size() + more);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
}

// Appends a 1-D numeric buffer to `out`.  False (nothing appended, no error
// pending) when the object is not such a buffer.
template <typename T>
bool read_buffer(PyObject* object, std::vector<T>* out) {
  const Exporter exporter = exporter_of(object);
  if (exporter == Exporter::kNone) return false;
  BufferView view;
  if (!view.acquire(object)) return false;
  const Py_buffer& b = view.get();
  if (b.ndim != 1 || b.shape == nullptr || b.strides == nullptr) return false;
  const ItemType type = item_type(b, exporter);
  if (type == ItemType::kNone) return false;
  const auto count = static_cast<std::size_t>(b.shape[0]);
  const char* base = static_cast<const char*>(b.buf);
  const std::size_t first = std::min(count, kBufferStep);
  if (!append_items(type, base, first, b.strides[0], out)) return false;
  if (count == first) return true;
  reserve_for_buffer(out, count - first);
  const std::size_t start = out->size() - first;
  if (!append_items(type, base + static_cast<Py_ssize_t>(first) * b.strides[0], count - first,
                    b.strides[0], out)) {
    out->resize(start);
    return false;
  }
  return true;
}

// The buffer item type whose values are exactly T's, with nothing to narrow.
template <typename T>
constexpr ItemType kIdentityType = ItemType::kNone;
template <>
constexpr ItemType kIdentityType<float> = ItemType::kF32;
template <>
constexpr ItemType kIdentityType<std::int8_t> = ItemType::kI8;

// Fills an empty batch from a 2-D numpy array, one row per first index.
//
// A C-contiguous, aligned array of exactly the target type can instead be
// borrowed for the call: the batch then reads the caller's memory and holds
// the buffer until it is destroyed.  That is sound only while no Python code
// runs, since a hook could change the array or free its memory (resize with
// refcheck=False), so the caller allows it only for the last argument it
// converts (see Arguments::get); every other array is copied.  A misaligned
// array is always copied, through memcpy, never read through a misaligned
// pointer.
template <typename T>
bool read_buffer(PyObject* object, Ragged<T>* out, Borrow borrow) {
  if (!out->empty() || !out->values().empty()) return false;
  if (exporter_of(object) != Exporter::kNumpy) return false;
  auto held = std::make_shared<BufferView>();
  if (!held->acquire(object)) return false;
  const Py_buffer& b = held->get();
  if (b.ndim != 2 || b.shape == nullptr || b.strides == nullptr) return false;
  const ItemType type = item_type(b, Exporter::kNumpy);
  if (type == ItemType::kNone) return false;
  const auto rows = static_cast<std::size_t>(b.shape[0]);
  const auto columns = static_cast<std::size_t>(b.shape[1]);
  if (borrow == Borrow::kAllowed && type == kIdentityType<T> &&
      reinterpret_cast<std::uintptr_t>(b.buf) % alignof(T) == 0 &&
      (rows <= 1 || b.strides[0] == static_cast<Py_ssize_t>(columns * sizeof(T))) &&
      (columns <= 1 || b.strides[1] == static_cast<Py_ssize_t>(sizeof(T)))) {
    *out = Ragged<T>::borrow(static_cast<const T*>(b.buf), rows, columns, std::move(held));
    return true;
  }
  const char* base = static_cast<const char*>(b.buf);
  std::vector<T>& values = out->values();
  // The first row converts before room for the rest is taken (rows without
  // items cannot decline: their boundaries are simply needed).
  std::size_t r = 0;
  if (columns != 0 && rows != 0) {
    if (!append_items(type, base, columns, b.strides[1], &values)) return false;
    out->end_row();
    r = 1;
  }
  out->reserve(rows, 0);
  reserve_for_buffer(&values, (rows - r) * columns);
  for (; r < rows; ++r) {
    if (!append_items(type, base + static_cast<Py_ssize_t>(r) * b.strides[0], columns,
                      b.strides[1], &values)) {
      *out = Ragged<T>();
      return false;
    }
    out->end_row();
  }
  return true;
}

// Numbers from an exact list, the common case: exact float and int items
// are read directly, without a reference of their own, since reading them
// runs no Python code; any other item goes through the float rule.
bool convert_float_list(PyObject* list, std::vector<float>* out) {
  out->reserve(out->size() + static_cast<std::size_t>(PyList_GET_SIZE(list)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* element = PyList_GET_ITEM(list, i);
    float value;
    if (PyFloat_CheckExact(element)) {
      value = static_cast<float>(PyFloat_AS_DOUBLE(element));
    } else {
      Owned held = Owned::ref(element);
      if (!convert(held.get(), &value)) return false;
    }
    out->push_back(value);
  }
  return true;
}

// Ids from an exact list: exact int and exact str items are read directly
// (reading them runs no Python code, and fails exactly as the item rule
// does); any other item goes through the item rule with its own reference.
template <typename T>
bool convert_id_list(PyObject* list, std::vector<T>* out) {
  out->reserve(out->size() + static_cast<std::size_t>(PyList_GET_SIZE(list)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* element = PyList_GET_ITEM(list, i);
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      if (PyLong_CheckExact(element)) {
        const unsigned long long value = PyLong_AsUnsignedLongLong(element);
        if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
        out->push_back(value);
        continue;
      }
    } else {
      if (PyUnicode_CheckExact(element)) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(element, &size);
        if (utf8 == nullptr) return false;
        out->emplace_back(utf8, static_cast<std::size_t>(size));
        continue;
      }
    }
    Owned held = Owned::ref(element);
    T value;
    if (!convert(held.get(), &value)) return false;
    out->push_back(std::move(value));
  }
  return true;
}

template <typename T>
bool convert(PyObject* object, std::vector<T>* out) {
  if constexpr (std::is_same_v<T, float>) {
    if (PyList_CheckExact(object)) return convert_float_list(object, out);
  }
  if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::string>) {
    if (PyList_CheckExact(object)) return convert_id_list(object, out);
  }
  if constexpr (std::is_arithmetic_v<T>) {
    if (read_buffer(object, out)) return true;
  }
  reserve_more(out, expected_length(object));
  return for_each_item(object, [out](PyObject* element) {
    T value;
    if (!convert(element, &value)) return false;
    out->push_back(std::move(value));
    return true;
  });
}

// The number of values the rows of an exact list or tuple hold, when every
// row's length is known without running Python code (exact lists and
// tuples, and the arrays the buffer paths read); otherwise unknown.
Length known_values(PyObject* batch) {
  if (!PyList_CheckExact(batch) && !PyTuple_CheckExact(batch)) return {};
  PyObject* const* rows = PySequence_Fast_ITEMS(batch);
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(batch);
  std::size_t values = 0;
  for (Py_ssize_t r = 0; r < count; ++r) {
    PyObject* row = rows[r];
    if (PyList_CheckExact(row) || PyTuple_CheckExact(row)) {
      values += static_cast<std::size_t>(Py_SIZE(row));
    } else if (exporter_of(row) != Exporter::kNone) {
      const Py_ssize_t size = PyObject_Size(row);
      if (size < 0) {
        discard_error();
        return {};
      }
      values += static_cast<std::size_t>(size);
    } else {
      return {};
    }
  }
  return {values, true};
}

// A sequence of sequences, stored flat.  A batch is borrowed (see
// read_buffer) only when `borrow` allows it.
template <typename T>
bool convert(PyObject* object, Ragged<T>* out, Borrow borrow) {
  if (read_buffer(object, out, borrow)) return true;
  const Length rows = expected_length(object);
  out->reserve(reservable<std::size_t>(rows), 0);
  const Length values = known_values(object);
  if (values.known) out->values().reserve(values.count);
  return for_each_item(object, [out, rows, values](PyObject* row) {
    if (!convert(row, &out->values())) return false;
    if (out->size() == 0 && !values.known) {
      // Rows usually share the first row's length: a hint.
      const std::size_t first = out->values().size();
      if (first != 0 && rows.count != 0) {
        const std::size_t hint = rows.count > SIZE_MAX / first ? SIZE_MAX : first * rows.count;
        reserve_more(&out->values(), Length{hint - first, false});
      }
    }
    out->end_row();
    return true;
  });
}

template <typename T>
bool convert(PyObject* object, Ragged<T>* out) {
  return convert(object, out, Borrow::kNever);
}

// A dict from str to number.  A dict whose size changes while its values
// are converted, or that yields more entries than it held at the start, is a
// fault.  Distinct exact str keys always have distinct texts, so they are
// added without a search until a str subclass key (whose own equality may
// differ from its text's) turns on the checked insertion.
bool convert(PyObject* object, ScoreMap* out) {
  if (!PyDict_Check(object)) return cannot_convert(object, "PyDict");
  const Py_ssize_t used = PyDict_GET_SIZE(object);
  Py_ssize_t remaining = used;
  Py_ssize_t position = 0;
  out->reserve(static_cast<std::size_t>(used));
  bool exact_keys = true;
  for (;;) {
    if (PyDict_GET_SIZE(object) != used) fault("dictionary changed size during iteration");
    if (remaining == -1) fault("dictionary keys changed during iteration");
    PyObject* key_object = nullptr;
    PyObject* value_object = nullptr;
    if (!PyDict_Next(object, &position, &key_object, &value_object)) break;
    --remaining;
    Owned key_ref = Owned::ref(key_object);
    Owned value_ref = Owned::ref(value_object);
    std::string key;
    if (!convert(key_object, &key)) return false;
    float value;
    if (!convert(value_object, &value)) return false;
    exact_keys = exact_keys && PyUnicode_CheckExact(key_object);
    if (exact_keys) {
      out->append_new(std::move(key), value);
    } else {
      out->insert_or_assign(std::move(key), value);
    }
  }
  return true;
}

// A candidate: exactly a tuple (or subclass) of (str, dict, sequence).
bool convert_candidate(PyObject* object, std::string* document_id, ScoreMap* scores,
                       Embedding* embedding) {
  if (!PyTuple_Check(object)) return cannot_convert(object, "PyTuple");
  const Py_ssize_t size = PyTuple_GET_SIZE(object);
  if (size != 3) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length 3, but got tuple of length %zd", size);
    return false;
  }
  return convert(PyTuple_GET_ITEM(object, 0), document_id) &&
         convert(PyTuple_GET_ITEM(object, 1), scores) &&
         convert(PyTuple_GET_ITEM(object, 2), embedding);
}

// A sequence of candidates, converted straight into ranking records.
bool convert(PyObject* object, std::vector<RetrievalResult>* out) {
  reserve_more(out, expected_length(object));
  return for_each_item(object, [out](PyObject* element) {
    RetrievalResult candidate;
    if (!convert_candidate(element, &candidate.document_id, &candidate.scores,
                           &candidate.embedding)) {
      return false;
    }
    out->push_back(std::move(candidate));
    return true;
  });
}

// ---------------------------------------------------------------------------
// Bound arguments

template <std::size_t N>
class Arguments {
 public:
  explicit Arguments(const ArgumentSpec<N>& spec) : spec_(spec) {}

  bool bind(const CallArgs& call) {
    return bind_slots(spec_.function, spec_.parameters.data(), N, call, slots_.data());
  }

  // Converts argument i; a TypeError is prefixed with the parameter's name.
  // Arguments are converted in parameter order, so a batch may be borrowed
  // only as the last parameter: converting any later one may run Python
  // code (a hook that changes or frees the batch's array).  Earlier batches
  // are copied, holding the values they had when they were converted.
  template <typename T>
  bool get(std::size_t i, T* out) const {
    if (convert_slot(slots_[i], out, i + 1 == N ? Borrow::kAllowed : Borrow::kNever)) return true;
    prefix_argument_error(spec_.parameters[i]);
    return false;
  }

 private:
  template <typename T>
  static bool convert_slot(PyObject* object, Ragged<T>* out, Borrow borrow) {
    return convert(object, out, borrow);
  }
  template <typename T>
  static bool convert_slot(PyObject* object, T* out, Borrow) {
    return convert(object, out);
  }

  const ArgumentSpec<N>& spec_;
  std::array<PyObject*, N> slots_{};
};

// ---------------------------------------------------------------------------
// Conversions to Python.  A result object the interpreter cannot create is
// a fault; a failed insertion or append is an ordinary error.

Owned checked(PyObject* object) {
  if (object == nullptr) api_call_failed();
  return Owned::steal(object);
}

Owned to_python(float value) { return checked(PyFloat_FromDouble(static_cast<double>(value))); }
Owned to_python(std::uint64_t value) { return checked(PyLong_FromUnsignedLongLong(value)); }
Owned to_python(std::int8_t value) { return checked(PyLong_FromLong(value)); }
Owned to_python(const std::string& value) {
  return checked(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

// A list created at its final length and filled in place.  Until it is
// finished the garbage collector does not track it: a collection can run
// while its items are made (each new container may start one), and its
// callbacks could otherwise reach the empty slots through gc.get_objects().
// Nothing else refers to the list before it is finished, so untracked it is
// invisible.  Released unfinished, it frees the items it holds.
class ListBuilder {
 public:
  explicit ListBuilder(std::size_t size)
      : list_(checked(PyList_New(static_cast<Py_ssize_t>(size)))) {
    PyObject_GC_UnTrack(list_.get());
  }
  // Stores a new reference in slot i (which must be empty).
  void set(std::size_t i, Owned item) {
    PyList_SET_ITEM(list_.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  Owned finish() {
    PyObject_GC_Track(list_.get());
    return std::move(list_);
  }

 private:
  Owned list_;
};

// A list of numbers.
template <typename T>
Owned to_python(std::span<const T> values) {
  ListBuilder list(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) list.set(i, to_python(values[i]));
  return list.finish();
}

template <typename T>
Owned to_python(const std::vector<T>& values) {
  return to_python(std::span<const T>(values));
}

// The Python ints for -128..127, each made once when first needed and then
// shared by every list item of that value (ints are immutable), so a list
// of quantized values costs no allocation per item.
class Int8Objects {
 public:
  PyObject* get(std::int8_t value) {
    Owned& slot = objects_[static_cast<std::size_t>(value + 128)];
    if (!slot) slot = to_python(value);
    return slot.get();
  }

 private:
  std::array<Owned, 256> objects_;
};

Owned to_python(std::span<const std::int8_t> values, Int8Objects* ints) {
  ListBuilder list(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    list.set(i, Owned::ref(ints->get(values[i])));
  }
  return list.finish();
}

// A list of lists, one per row.
template <typename T>
Owned to_python(const Ragged<T>& rows) {
  ListBuilder list(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) list.set(r, to_python(rows.row(r)));
  return list.finish();
}

Owned to_python(const ScoreMap& map) {
  Owned dict = checked(PyDict_New());
  for (const auto& [key, value] : map) {
    Owned k = to_python(key);
    Owned v = to_python(value);
    if (PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return Owned();
  }
  return dict;
}

// A dict built key by key in a fixed order.
// Result dicts use a few fixed key texts.  Each is made into an interned
// str once per process and reused, so building many dicts (one per ranked
// document or per quantized row) allocates no key objects.
Owned result_key(const char* text) {
  struct Entry {
    const char* text;
    PyObject* key;
  };
  static std::array<Entry, 32> keys{};
  static std::size_t used = 0;
  for (std::size_t i = 0; i < used; ++i) {
    if (keys[i].text == text || std::strcmp(keys[i].text, text) == 0) {
      return Owned::ref(keys[i].key);
    }
  }
  Owned key = checked(PyUnicode_InternFromString(text));
  if (used < keys.size()) keys[used++] = Entry{text, Owned::ref(key.get()).release()};
  return key;
}

class DictBuilder {
 public:
  DictBuilder() : dict_(checked(PyDict_New())) {}

  // False (with the error pending) when the insertion fails.
  bool set(const char* key, Owned value) {
    if (!value) return false;
    const Owned k = result_key(key);
    return PyDict_SetItem(dict_.get(), k.get(), value.get()) == 0;
  }
  template <typename T>
  bool set(const char* key, const T& value) {
    return set(key, to_python(value));
  }
  Owned take() { return std::move(dict_); }

 private:
  Owned dict_;
};

// A list grown one item at a time; false when an append fails.
bool append(PyObject* list, Owned item) {
  if (!item) return false;
  return PyList_Append(list, item.get()) == 0;
}

// ---------------------------------------------------------------------------
// Embedding-quality metrics

constexpr ArgumentSpec<1> kComputeIsotropy{"py_compute_isotropy", {"embeddings"}};

PyObject* py_compute_isotropy(const CallArgs& call) {
  Arguments<1> args(kComputeIsotropy);
  EmbeddingBatch embeddings;
  if (!args.bind(call) || !args.get(0, &embeddings)) return nullptr;
  return to_python(compute_isotropy(embeddings)).release();
}

constexpr ArgumentSpec<1> kComputeCoverage{"py_compute_coverage", {"embeddings"}};

PyObject* py_compute_coverage(const CallArgs& call) {
  Arguments<1> args(kComputeCoverage);
  EmbeddingBatch embeddings;
  if (!args.bind(call) || !args.get(0, &embeddings)) return nullptr;
  return to_python(compute_coverage(embeddings)).release();
}

// ---------------------------------------------------------------------------
// Distinctiveness, drift, quality score and retrieval metrics

constexpr ArgumentSpec<1> kComputeDistinctiveness{"py_compute_distinctiveness", {"embeddings"}};

PyObject* py_compute_distinctiveness(const CallArgs& call) {
  Arguments<1> args(kComputeDistinctiveness);
  EmbeddingBatch embeddings;
  if (!args.bind(call) || !args.get(0, &embeddings)) return nullptr;
  return to_python(compute_distinctiveness(embeddings)).release();
}

constexpr ArgumentSpec<2> kDetectDrift{"py_detect_drift",
                                       {"baseline_embeddings", "current_embeddings"}};

PyObject* py_detect_drift(const CallArgs& call) {
  Arguments<2> args(kDetectDrift);
  EmbeddingBatch baseline;
  EmbeddingBatch current;
  if (!args.bind(call) || !args.get(0, &baseline) || !args.get(1, &current)) return nullptr;
  return to_python(detect_drift(baseline, current)).release();
}

constexpr ArgumentSpec<3> kComputeRetrievalMetrics{"py_compute_retrieval_metrics",
                                                   {"retrieved", "relevant", "top_k"}};

PyObject* py_compute_retrieval_metrics(const CallArgs& call) {
  Arguments<3> args(kComputeRetrievalMetrics);
  std::vector<std::uint64_t> retrieved;
  std::vector<std::uint64_t> relevant;
  std::uint64_t top_k = 0;
  if (!args.bind(call) || !args.get(0, &retrieved) || !args.get(1, &relevant) ||
      !args.get(2, &top_k)) {
    return nullptr;
  }
  const RetrievalMetrics m = compute_retrieval_metrics(retrieved, relevant, top_k);
  DictBuilder dict;
  if (!dict.set("precision", m.precision) || !dict.set("recall", m.recall) ||
      !dict.set("f1_score", m.f1_score) || !dict.set("mrr", m.mrr) ||
      !dict.set("ndcg", m.ndcg)) {
    return nullptr;
  }
  return dict.take().release();
}

constexpr ArgumentSpec<1> kComputeQualityScore{"py_compute_quality_score", {"embeddings"}};

PyObject* py_compute_quality_score(const CallArgs& call) {
  Arguments<1> args(kComputeQualityScore);
  EmbeddingBatch embeddings;
  if (!args.bind(call) || !args.get(0, &embeddings)) return nullptr;
  return to_python(compute_quality_score(embeddings)).release();
}

// ---------------------------------------------------------------------------
// Int8 quantization

// Inserts the four parameters under their keys, in their fixed order.
bool set_params(DictBuilder& dict, const QuantizationParams& params) {
  return dict.set("scale", params.scale) && dict.set("offset", params.offset) &&
         dict.set("min", params.min) && dict.set("max", params.max);
}

// A dequantized row as a list of floats.  Within one row equal quantized
// values give equal floats, so each distinct value's float object is made
// once and shared by the items holding it (floats are immutable).
Owned dequantized_to_python(std::span<const float> floats, std::span<const std::int8_t> q) {
  ListBuilder list(floats.size());
  std::array<PyObject*, 256> made{};  // borrowed: the list owns them
  for (std::size_t i = 0; i < floats.size(); ++i) {
    PyObject*& item = made[static_cast<std::size_t>(q[i] + 128)];
    if (item == nullptr) {
      Owned value = to_python(floats[i]);
      item = value.get();
      list.set(i, std::move(value));
    } else {
      list.set(i, Owned::ref(item));
    }
  }
  return list.finish();
}

constexpr ArgumentSpec<1> kQuantizeVector{"py_quantize_vector", {"values"}};

PyObject* py_quantize_vector(const CallArgs& call) {
  Arguments<1> args(kQuantizeVector);
  Embedding values;
  if (!args.bind(call) || !args.get(0, &values)) return nullptr;
  const QuantizedVector quantized = quantize(values);
  Int8Objects ints;
  DictBuilder result;
  if (!result.set("values", to_python(std::span<const std::int8_t>(quantized.values), &ints)) ||
      !set_params(result, quantized.params)) {
    return nullptr;
  }
  return result.take().release();
}

constexpr ArgumentSpec<3> kDequantizeVector{"py_dequantize_vector",
                                            {"values", "scale", "offset"}};

PyObject* py_dequantize_vector(const CallArgs& call) {
  Arguments<3> args(kDequantizeVector);
  std::vector<std::int8_t> values;
  float scale;
  float offset;
  if (!args.bind(call) || !args.get(0, &values) || !args.get(1, &scale) ||
      !args.get(2, &offset)) {
    return nullptr;
  }
  const Embedding floats = dequantize(values, QuantizationParams{scale, offset, 0.0f, 0.0f});
  return dequantized_to_python(floats, values).release();
}

constexpr ArgumentSpec<1> kQuantizeBatch{"py_quantize_batch", {"vectors"}};

PyObject* py_quantize_batch(const CallArgs& call) {
  Arguments<1> args(kQuantizeBatch);
  EmbeddingBatch vectors;
  if (!args.bind(call) || !args.get(0, &vectors)) return nullptr;
  const QuantizedBatch quantized = quantize_batch(vectors);
  Int8Objects ints;
  Owned rows = checked(PyList_New(0));
  for (std::size_t r = 0; r < quantized.values.size(); ++r) {
    if (!append(rows.get(), to_python(quantized.values.row(r), &ints))) return nullptr;
  }
  Owned params = checked(PyList_New(0));
  for (const QuantizationParams& row_params : quantized.params) {
    DictBuilder entry;
    if (!set_params(entry, row_params) || !append(params.get(), entry.take())) return nullptr;
  }
  DictBuilder result;
  if (!result.set("values", std::move(rows)) || !result.set("params", std::move(params))) {
    return nullptr;
  }
  return result.take().release();
}

constexpr ArgumentSpec<3> kDequantizeBatch{"py_dequantize_batch",
                                           {"values", "scales", "offsets"}};

PyObject* py_dequantize_batch(const CallArgs& call) {
  Arguments<3> args(kDequantizeBatch);
  Int8Batch values;
  std::vector<float> scales;
  std::vector<float> offsets;
  if (!args.bind(call) || !args.get(0, &values) || !args.get(1, &scales) ||
      !args.get(2, &offsets)) {
    return nullptr;
  }
  // Checked only once every argument has converted.
  if (values.size() != scales.size() || scales.size() != offsets.size()) {
    PyErr_SetString(PyExc_ValueError, "values, scales, and offsets must have the same length");
    return nullptr;
  }
  std::vector<QuantizationParams> params;
  params.reserve(scales.size());
  for (std::size_t i = 0; i < scales.size(); ++i) {
    params.push_back(QuantizationParams{scales[i], offsets[i], 0.0f, 0.0f});
  }
  const EmbeddingBatch floats = dequantize_batch(values, params);
  ListBuilder rows(floats.size());
  for (std::size_t r = 0; r < floats.size(); ++r) {
    rows.set(r, dequantized_to_python(floats.row(r), values.row(r)));
  }
  return rows.finish().release();
}

// ---------------------------------------------------------------------------
// Retrieval ranking and reranker evaluation

// One dict per kept record, in final order, with the keys in a fixed order;
// the embedding stays behind.
Owned ranked_results_to_pylist(const std::vector<RankedResult>& records) {
  Owned list = checked(PyList_New(0));
  for (const RankedResult& r : records) {
    DictBuilder dict;
    if (!dict.set("document_id", r.document_id) ||
        !dict.set("relevance_score", r.relevance_score) ||
        !dict.set("rank", static_cast<std::uint64_t>(r.rank)) ||
        !dict.set("diversity_score", r.diversity_score) ||
        !dict.set("ranking_factors", r.ranking_factors) || !append(list.get(), dict.take())) {
      return Owned();
    }
  }
  return list;
}

constexpr ArgumentSpec<2> kRankAndDiversifyResults{"py_rank_and_diversify_results",
                                                   {"results", "top_k"}};

PyObject* py_rank_and_diversify_results(const CallArgs& call) {
  Arguments<2> args(kRankAndDiversifyResults);
  std::vector<RetrievalResult> results;
  std::uint64_t top_k;
  if (!args.bind(call) || !args.get(0, &results) || !args.get(1, &top_k)) return nullptr;
  const RetrievalRanker ranker;
  const std::vector<RankedResult> kept = ranker.diversify(ranker.rank(std::move(results)), top_k);
  return ranked_results_to_pylist(kept).release();
}

constexpr ArgumentSpec<4> kComputeRerankerMetrics{
    "py_compute_reranker_metrics", {"ranked_document_ids", "diversity_scores", "relevant_docs", "k"}};

PyObject* py_compute_reranker_metrics(const CallArgs& call) {
  Arguments<4> args(kComputeRerankerMetrics);
  std::vector<std::string> ranked_document_ids;
  std::vector<float> diversity_scores;
  std::vector<std::string> relevant_docs;
  std::uint64_t k;
  if (!args.bind(call) || !args.get(0, &ranked_document_ids) || !args.get(1, &diversity_scores) ||
      !args.get(2, &relevant_docs) || !args.get(3, &k)) {
    return nullptr;
  }
  if (ranked_document_ids.size() != diversity_scores.size()) {
    PyErr_SetString(PyExc_ValueError,
                    "ranked_document_ids and diversity_scores must have the same length");
    return nullptr;
  }
  std::vector<RankedResult> ranked;
  ranked.reserve(ranked_document_ids.size());
  for (std::size_t i = 0; i < ranked_document_ids.size(); ++i) {
    // Every field given, so the record is not zero-filled first.
    ranked.emplace_back(std::move(ranked_document_ids[i]), 0.0f, diversity_scores[i], ScoreMap(),
                        i + 1, Embedding());
  }
  const RerankerMetrics m = RerankerMetrics::calculate(ranked, relevant_docs, k);
  DictBuilder dict;
  if (!dict.set("mrr", m.mrr) || !dict.set("ndcg", m.ndcg) ||
      !dict.set("precision_at_k", m.precision_at_k) || !dict.set("recall_at_k", m.recall_at_k) ||
      !dict.set("diversity_score", m.diversity_score)) {
    return nullptr;
  }
  return dict.take().release();
}

// ---------------------------------------------------------------------------
// Function table

using Body = PyObject* (*)(const CallArgs&);

template <Body body>
PyObject* entry(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames) {
  return call_frame([&] { return body(CallArgs{args, nargs, kwnames}); });
}

template <Body body>
PyMethodDef method(const char* name, const char* doc) {
  return {name,
          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&entry<body>)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}

// Each docstring starts with the text signature the interpreter exposes as
// __text_signature__, then the description exposed as __doc__.
PyMethodDef kFunctions[] = {
    method<py_compute_isotropy>(
        "py_compute_isotropy",
        "py_compute_isotropy(embeddings)\n--\n\n"
        "Compute isotropy of embeddings (vector space utilization)"),
    method<py_compute_coverage>(
        "py_compute_coverage",
        "py_compute_coverage(embeddings)\n--\n\n"
        "Compute coverage of embeddings (diversity of semantic space)"),
    method<py_compute_distinctiveness>(
        "py_compute_distinctiveness",
        "py_compute_distinctiveness(embeddings)\n--\n\n"
        "Compute distinctiveness of embeddings (semantic separation)"),
    method<py_detect_drift>(
        "py_detect_drift",
        "py_detect_drift(baseline_embeddings, current_embeddings)\n--\n\n"
        "Detect drift in embedding quality"),
    method<py_compute_retrieval_metrics>(
        "py_compute_retrieval_metrics",
        "py_compute_retrieval_metrics(retrieved, relevant, top_k)\n--\n\n"
        "Compute retrieval metrics (precision, recall, F1, MRR, NDCG)"),
    method<py_compute_quality_score>(
        "py_compute_quality_score",
        "py_compute_quality_score(embeddings)\n--\n\n"
        "Compute embedding quality score (composite metric)"),

    method<py_quantize_vector>(
        "py_quantize_vector",
        "py_quantize_vector(values)\n--\n\n"
        "Quantize a single embedding vector to int8 for storage.\n"
        "\n"
        "Returns a dict: `{\"values\": List[int], \"scale\": float, \"offset\": float,\n"
        "\"min\": float, \"max\": float}`. `values` holds signed 8-bit integers\n"
        "(-128..=127); `scale`/`offset` are required to dequantize."),
    method<py_dequantize_vector>(
        "py_dequantize_vector",
        "py_dequantize_vector(values, scale, offset)\n--\n\n"
        "Dequantize an int8 vector (produced by `py_quantize_vector`) back to f32."),
    method<py_quantize_batch>(
        "py_quantize_batch",
        "py_quantize_batch(vectors)\n--\n\n"
        "Quantize a batch of embedding vectors to int8, one set of quantization\n"
        "parameters per vector (per-vector min/max scalar quantization).\n"
        "\n"
        "Returns a dict: `{\"values\": List[List[int]], \"params\": List[dict]}`\n"
        "where each entry of `params` has the same shape as\n"
        "`py_quantize_vector`'s return dict."),
    method<py_dequantize_batch>(
        "py_dequantize_batch",
        "py_dequantize_batch(values, scales, offsets)\n--\n\n"
        "Dequantize a batch of int8 vectors (produced by `py_quantize_batch`)\n"
        "back to f32, given parallel `scales` and `offsets` lists."),

    method<py_rank_and_diversify_results>(
        "py_rank_and_diversify_results",
        "py_rank_and_diversify_results(results, top_k)\n--\n\n"
        "Rank results by multi-criteria score, then diversify the top `top_k`\n"
        "using real cosine-similarity penalties against already-selected\n"
        "embeddings (not a placeholder -- see `retrieval_ranking`).\n"
        "\n"
        "`results` is `(document_id, scores, embedding)` per candidate.\n"
        "`scores` may contain `\"bm25\"`, `\"semantic\"`, `\"recency\"` keys (missing\n"
        "keys default to `0.0`); `embedding` is that document's real vector\n"
        "(pass `[]` to exclude a document from diversity scoring).\n"
        "\n"
        "Returns a list of dicts ordered by the final diversity-adjusted\n"
        "`relevance_score`; see `ranked_results_to_pylist` for the dict shape."),
    method<py_compute_reranker_metrics>(
        "py_compute_reranker_metrics",
        "py_compute_reranker_metrics(ranked_document_ids, diversity_scores, relevant_docs, k)"
        "\n--\n\n"
        "Compute MRR, NDCG, Precision@K, Recall@K, and average diversity score\n"
        "for an already-ranked (optionally diversified) result list.\n"
        "\n"
        "`ranked_document_ids` and `diversity_scores` must be the same length and\n"
        "in rank order (index 0 = rank 1); `diversity_scores` can be the\n"
        "`diversity_score` field from `py_rank_and_diversify_results`'s output,\n"
        "or all `1.0` if diversify wasn't run."),
};

// ---------------------------------------------------------------------------
// Module initialisation

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "ZoVudaveviv Python module",
    0,        // no per-module state
    nullptr,  // functions are added once the module exists
    nullptr, nullptr, nullptr, nullptr,
};

std::atomic<std::int64_t> g_interpreter_id{-1};
PyObject* g_module = nullptr;  // set once, never emptied

// Makes the function a module attribute and lists its name in __all__.
bool add_function(PyObject* module, PyObject* function) {
  PyObject* name_key = interned(&g_name, "__name__");
  PyObject* all_key = interned(&g_all, "__all__");
  if (name_key == nullptr || all_key == nullptr) return false;
  Owned name = Owned::steal(PyObject_GetAttr(function, name_key));
  if (!name) return false;
  if (!PyUnicode_Check(name.get())) return cannot_convert(name.get(), "PyString");
  Owned all = Owned::steal(PyObject_GetAttr(module, all_key));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = Owned::steal(PyList_New(0));
    if (!all || PyObject_SetAttr(module, all_key, all.get()) < 0) return false;
  } else if (!PyList_Check(all.get())) {
    return cannot_convert(all.get(), "PyList");
  }
  if (PyList_Append(all.get(), name.get()) < 0) {
    std::string message = "could not append __name__ to __all__";
    Fetched e = fetch_error();
    Owned value = Owned::steal(e.value);
    Py_XDECREF(e.type);
    Py_XDECREF(e.traceback);
    Owned text = Owned::steal(value ? PyObject_Str(value.get()) : nullptr);
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (utf8 != nullptr) message = message + ": " + utf8;
    PyErr_Clear();
    fault(std::move(message));
  }
  return PyObject_SetAttr(module, name.get(), function) == 0;
}

bool register_functions(PyObject* module) {
  Owned module_name = Owned::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  for (PyMethodDef& def : kFunctions) {
    Owned function = Owned::steal(PyCMethod_New(&def, module, module_name.get(), nullptr));
    if (!function || !add_function(module, function.get())) return false;
  }
  return true;
}

PyObject* initialise() {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return nullptr;  // the frame raises the pending error
  std::int64_t expected = -1;
  if (!g_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "zovudaveviv._core does not yet support subinterpreters: it can only be "
                    "imported in the interpreter that imported it first");
    return nullptr;
  }
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }
  if (!make_panic_type()) return nullptr;
  Owned module = Owned::steal(PyModule_Create2(&kModule, 1013));
  if (!module || !register_functions(module.get())) return nullptr;
  if (g_module == nullptr) g_module = module.release();
  Py_INCREF(g_module);
  return g_module;
}

}  // namespace
}  // namespace zovudaveviv

PyMODINIT_FUNC PyInit__core(void) {
  return zovudaveviv::call_frame([] { return zovudaveviv::initialise(); });
}
