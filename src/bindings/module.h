// What a native module of this package is made of: the wrapper that runs
// every entry point inside the call frame, function tables, and single-phase
// initialisation.
//
// Owns: turning entry-point bodies into PyMethodDefs, registering them as
// module attributes listed in __all__, and creating each module once per
// process in the one interpreter that imports it.  May not touch: the entry
// points themselves, which live in each module's own files.
#pragma once

#include "references.h"

#include <atomic>
#include <cstdint>
#include <span>

#include "binder.h"
#include "errors.h"

namespace zovudaveviv::py {

using Body = PyObject* (*)(const CallArgs&);

template <Body body>
PyObject* entry(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame([&] { return body(CallArgs{args, nargs, kwnames}); });
}

template <Body body>
PyMethodDef method(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&entry<body>)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}

// A concern's entry points, as one static array of method definitions.
using FunctionTable = std::span<PyMethodDef> (*)();

// A module made once per process: its definition, and the module object,
// kept for the life of the process so that importing it again (after it is
// removed from sys.modules) returns the same object.  Importing it from a
// second interpreter raises ImportError.
class SinglePhaseModule {
 public:
  // `qualified_name` is the import name ("zovudaveviv._core"); its last
  // component names the module.  The tables' functions are added in order,
  // which is the order of __all__.
  SinglePhaseModule(const char* qualified_name, const char* doc,
                    std::span<const FunctionTable> tables);
  SinglePhaseModule(const SinglePhaseModule&) = delete;
  SinglePhaseModule& operator=(const SinglePhaseModule&) = delete;

  // The body of the module's PyInit function: a new reference to the
  // module, or null with an exception set.
  PyObject* init();

 private:
  PyObject* create();

  const char* qualified_name_;
  std::span<const FunctionTable> tables_;
  PyModuleDef definition_;
  std::atomic<std::int64_t> interpreter_id_{-1};
  PyObject* module_ = nullptr;  // set once, never emptied
};

}  // namespace zovudaveviv::py
