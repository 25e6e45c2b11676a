// Function tables and single-phase initialisation; see module.h.
//
// Owns: adding functions to a new module and keeping the module for the
// life of the process.  May not touch: any module's entry points.
#include "module.h"

#include <cstring>
#include <string>
#include <utility>

#include "compute/cpu.h"
#include "shared.h"

namespace zovudaveviv::py {

namespace {

PyObject* g_name = nullptr;
PyObject* g_all = nullptr;

// Where the modules find the one CPU dispatch state of the process (see
// compute/cpu.h); the name also tags the capsule.
constexpr char kCpuStateKey[] = "zovudaveviv.cpu.SharedState";

// Makes every module of the process choose its kernels from the state of
// the first one initialised, so that a level set for tests reaches them all.
bool share_cpu_state() {
  Owned capsule = published(kCpuStateKey, [] {
    return Owned::steal(PyCapsule_New(cpu::shared_state(), kCpuStateKey, nullptr));
  });
  if (!capsule) return false;
  void* state = PyCapsule_GetPointer(capsule.get(), kCpuStateKey);
  if (state == nullptr) return false;
  cpu::use_shared_state(static_cast<cpu::SharedState*>(state));
  return true;
}

// Makes the function a module attribute and lists its name in __all__, but
// for a name with a leading underscore (a hook for tests), which is no part
// of the module's surface.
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
  if (PyUnicode_GetLength(name.get()) > 0 && PyUnicode_ReadChar(name.get(), 0) == '_') {
    return PyObject_SetAttr(module, name.get(), function) == 0;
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

bool register_functions(PyObject* module, std::span<const FunctionTable> tables) {
  Owned module_name = Owned::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  for (const FunctionTable table : tables) {
    for (PyMethodDef& def : table()) {
      Owned function = Owned::steal(PyCMethod_New(&def, module, module_name.get(), nullptr));
      if (!function || !add_function(module, function.get())) return false;
    }
  }
  return true;
}

}  // namespace

SinglePhaseModule::SinglePhaseModule(const char* qualified_name, const char* doc,
                                     std::span<const FunctionTable> tables)
    : qualified_name_(qualified_name),
      tables_(tables),
      definition_{
          PyModuleDef_HEAD_INIT,
          std::strrchr(qualified_name, '.') + 1,
          doc,
          0,        // no per-module state
          nullptr,  // functions are added once the module exists
          nullptr,
          nullptr,
          nullptr,
          nullptr,
      } {}

PyObject* SinglePhaseModule::init() {
  return call_frame([this] { return create(); });
}

PyObject* SinglePhaseModule::create() {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return nullptr;  // the frame raises the pending error
  std::int64_t expected = -1;
  if (!interpreter_id_.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_Format(PyExc_ImportError,
                 "%s does not yet support subinterpreters: it can only be "
                 "imported in the interpreter that imported it first",
                 qualified_name_);
    return nullptr;
  }
  if (module_ != nullptr) {
    Py_INCREF(module_);
    return module_;
  }
  if (!make_panic_type() || !share_cpu_state()) return nullptr;
  Owned module = Owned::steal(PyModule_Create2(&definition_, 1013));
  if (!module || !register_functions(module.get(), tables_)) return nullptr;
  if (module_ == nullptr) module_ = module.release();
  Py_INCREF(module_);
  return module_;
}

}  // namespace zovudaveviv::py
