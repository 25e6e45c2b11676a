// Buffer fast paths: exporters and formats; see buffers.h.
//
// Owns: which exporters are trusted and which formats are plain numbers,
// and the copy of a buffer's bytes as float64 values.
// May not touch: conversions and results.
#include "buffers.h"

#include <cstring>

#include "binder.h"
#include "errors.h"

namespace zovudaveviv::py {

namespace {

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
    case 'b':
    case 'B':
    case '?': return 1;
    case 'h':
    case 'H': return sizeof(short);
    case 'i':
    case 'I': return sizeof(int);
    case 'l':
    case 'L': return sizeof(long);
    case 'q':
    case 'Q': return sizeof(long long);
    case 'n':
    case 'N': return sizeof(Py_ssize_t);
    case 'f': return sizeof(float);
    case 'd': return sizeof(double);
    default: return 0;
  }
}

}  // namespace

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

bool copy_float64s(PyObject* object, const char* parameter, std::vector<double>* out,
                   std::size_t* bytes) {
  Py_buffer view;
  if (PyObject_GetBuffer(object, &view, PyBUF_SIMPLE) < 0) {
    prefix_argument_error(parameter);
    return false;
  }
  *bytes = static_cast<std::size_t>(view.len);
  out->clear();
  try {
    if (*bytes % sizeof(double) == 0) {
      out->resize(*bytes / sizeof(double));
      if (*bytes != 0) std::memcpy(out->data(), view.buf, *bytes);
    }
  } catch (...) {
    PyBuffer_Release(&view);  // and the exhausted memory goes on to the call frame
    throw;
  }
  PyBuffer_Release(&view);
  return true;
}

bool interrupt_noted() { return PyOS_InterruptOccurred() != 0; }

bool deliver_interrupt() {
  PyErr_SetInterrupt();
  return PyErr_CheckSignals() == 0;
}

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
    case 'b':
    case 'h':
    case 'i':
    case 'l':
    case 'q':
    case 'n': return integer_type(true, size);
    case 'B':
    case 'H':
    case 'I':
    case 'L':
    case 'Q':
    case 'N': return integer_type(false, size);
    case '?': return size == 1 ? ItemType::kBool : ItemType::kNone;
    case 'e': return size == 2 ? ItemType::kF16 : ItemType::kNone;
    case 'f': return size == 4 ? ItemType::kF32 : ItemType::kNone;
    case 'd': return size == 8 ? ItemType::kF64 : ItemType::kNone;
    default: return ItemType::kNone;
  }
}

}  // namespace zovudaveviv::py
