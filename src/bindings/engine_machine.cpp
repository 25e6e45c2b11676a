// Entry points of _engine: what this machine runs.
//
// Owns: reporting the choices made for this machine (the pair kernel in
// use), for benchmarks and diagnostics.  May not touch: other concerns'
// entry points, and anything the shared boundary files already provide.
#include "engine_module.h"

#include "binder.h"
#include "compute/pairwise.h"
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

PyMethodDef kFunctions[] = {
    method<kernel_path>(
        "kernel_path",
        "kernel_path()\n--\n\n"
        "Name of the pair kernel chosen on this machine: \"avx512\", \"avx2\" or\n"
        "\"scalar\". The choice is made once per process, when first needed;\n"
        "ZOVUDAVEVIV_SIMD=off (or avx2) set before then narrows it."),
};

}  // namespace

std::span<PyMethodDef> engine_machine_functions() { return kFunctions; }

}  // namespace zovudaveviv::py
