// Entry points of _engine: what this machine runs.
//
// Owns: reporting the choices made for this machine (the pair kernel in
// use, the threads a call may use), for benchmarks, diagnostics and the
// Python side's view of the thread rule.  May not touch: other concerns'
// entry points, and anything the shared boundary files already provide.
#include "engine_module.h"

#include "binder.h"
#include "compute/pairwise.h"
#include "compute/row_ranges.h"
#include "conversions.h"
#include "errors.h"
#include "module.h"
#include "results.h"

namespace zovudaveviv::py {
namespace {

constexpr ArgumentSpec<0> kKernelPath{"kernel_path", {}};

PyObject* kernel_path(const CallArgs& call) {
  Arguments<0> args(kKernelPath);
  if (!args.bind(call)) return nullptr;
  return checked(PyUnicode_FromString(pairwise_kernel_name())).release();
}

constexpr ArgumentSpec<1> kThreadCount{"thread_count", {"threads"}};

PyObject* thread_count(const CallArgs& call) {
  Arguments<1> args(kThreadCount);
  ThreadCount threads;
  if (!args.bind(call) || !args.get(0, &threads)) return nullptr;
  const std::uint64_t count = threads.count == 0 ? available_threads() : threads.count;
  return to_python(count).release();
}

PyMethodDef kFunctions[] = {
    method<kernel_path>(
        "kernel_path",
        "kernel_path()\n--\n\n"
        "Name of the pair kernel chosen on this machine: \"avx512\", \"avx2\" or\n"
        "\"scalar\". The choice is made once per process, when first needed;\n"
        "ZOVUDAVEVIV_SIMD=off (or avx2) set before then narrows it."),
    method<thread_count>(
        "thread_count",
        "thread_count(threads)\n--\n\n"
        "The count `threads` names, checked as every function taking it checks\n"
        "it: itself when at least 1; for -1 (or None) the CPUs this process may\n"
        "run on, capped by ZOVUDAVEVIV_THREADS when that holds a positive decimal\n"
        "integer (read at every call).  0 and values below -1 raise ValueError."),
};

}  // namespace

std::span<PyMethodDef> engine_machine_functions() { return kFunctions; }

}  // namespace zovudaveviv::py
