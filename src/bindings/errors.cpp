// Faults, errors and the type names that messages show; see errors.h.
//
// Owns: the PanicException type (one per interpreter, shared by the
// modules, made when the first of them is initialised), the fetching and
// settling of pending errors, and the text of conversion errors.  May not
// touch: argument binding, conversions and results.
#include "errors.h"

#include <utility>

#include "shared.h"

namespace zovudaveviv::py {

namespace {

PyObject* g_panic_type = nullptr;

const char kPanicDoc[] =
    "The exception raised when native code called from Python faults.\n"
    "\n"
    "Like SystemExit, this exception derives from BaseException rather than "
    "Exception, so that it typically propagates all the way up the stack and "
    "ends the Python interpreter instead of being caught by ordinary "
    "handlers.";

// Where the modules of this package find the fault exception type: the
// interpreter's dict for extension state, under a key no one else uses.
// Each shared object keeps its own strong reference in g_panic_type.
constexpr char kPanicTypeKey[] = "zovudaveviv.PanicException";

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
  std::fputs(
      "zovudaveviv: resuming an internal fault after fetching a "
      "PanicException from Python\n"
      "Python stack trace below:\n",
      stderr);
  std::fflush(stderr);
  PyErr_Restore(type, value, traceback);
  PyErr_PrintEx(0);
  fault(std::move(message));
}

}  // namespace

[[noreturn]] void api_call_failed() {
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
    PyErr_Clear();
    throw std::bad_alloc();
  }
  if (PyErr_Occurred()) PyErr_Print();
  fault("Python API call failed");
}

bool make_panic_type() {
  if (g_panic_type != nullptr) return true;
  Owned type = published(kPanicTypeKey, [] {
    return Owned::steal(PyErr_NewExceptionWithDoc("pyo3_runtime.PanicException", kPanicDoc,
                                                  PyExc_BaseException, nullptr));
  });
  if (!type) return false;
  g_panic_type = type.release();
  return true;
}

PyObject* panic_type() noexcept { return g_panic_type; }

void raise_panic(const std::string& message) noexcept {
  PyErr_Clear();
  if (g_panic_type == nullptr && !make_panic_type()) {
    // Only a fault while the very first module is initialised, under
    // exhausted memory, gets here.
    PyErr_Clear();
    PyErr_NoMemory();
    return;
  }
  PyObject* text =
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) {
    // Decoding with replacement fails only for want of memory.
    PyErr_Clear();
    PyErr_NoMemory();
    return;
  }
  PyErr_SetObject(g_panic_type, text);
  Py_DECREF(text);
}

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

void discard_error() {
  Fetched e = fetch_error();
  Py_XDECREF(e.type);
  Py_XDECREF(e.value);
  Py_XDECREF(e.traceback);
}

void settle_error() {
  Fetched e = fetch_error();
  PyErr_Restore(e.type, e.value, e.traceback);
}

namespace {
PyObject* g_qualname = nullptr;
}  // namespace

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

bool cannot_convert(PyObject* object, const char* target) {
  // Made by length, not as a C string: a type name may hold a NUL.
  std::string message = "'";
  message += type_name(object);
  message += "' object cannot be converted to '";
  message += target;
  message += '\'';
  Owned text = Owned::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), nullptr));
  if (text) PyErr_SetObject(PyExc_TypeError, text.get());
  return false;
}

}  // namespace zovudaveviv::py
