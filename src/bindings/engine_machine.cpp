// Entry points of _engine: what this machine runs.
//
// Owns: reporting the choices made for this machine (the pair kernel and
// every kernel family in use, the threads a call may use), for benchmarks,
// diagnostics and the Python side's view of the thread rule, and the hook
// that lets tests run every compiled kernel in one process.  May not touch:
// other concerns' entry points, and anything the shared boundary files
// already provide.
#include "engine_module.h"

#include <optional>
#include <string>

#include "binder.h"
#include "compute/cpu.h"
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

constexpr ArgumentSpec<0> kKernelPaths{"kernel_paths", {}};

PyObject* kernel_paths(const CallArgs& call) {
  Arguments<0> args(kKernelPaths);
  if (!args.bind(call)) return nullptr;
  Owned paths = checked(PyDict_New());
  for (const cpu::FamilyInfo& family : cpu::kFamilies) {
    Owned path = checked(PyUnicode_FromString(cpu::path_name(cpu::chosen(family.family))));
    if (PyDict_SetItemString(paths.get(), family.name, path.get()) < 0) return nullptr;
  }
  return paths.release();
}

constexpr ArgumentSpec<1> kSetSimdForTests{"_set_simd_for_tests", {"level"}};

PyObject* set_simd_for_tests(const CallArgs& call) {
  Arguments<1> args(kSetSimdForTests);
  std::string setting;
  if (!args.bind(call) || !args.get(0, &setting)) return nullptr;
  const std::optional<cpu::Simd> level = cpu::parse_setting(setting);
  if (!level) {
    PyErr_SetString(PyExc_ValueError, "level must be 'off', 'avx2' or 'avx512'");
    return nullptr;
  }
  return checked(PyUnicode_FromString(cpu::setting_name(cpu::set_level_for_tests(*level))))
      .release();
}

PyMethodDef kFunctions[] = {
    method<kernel_path>("kernel_path",
                        "kernel_path()\n--\n\n"
                        "Name of the pair kernel chosen on this machine: \"avx512\", \"avx2\" or\n"
                        "\"scalar\" (kernel_paths()[\"pairs\"]). Batches of fewer rows than half\n"
                        "its lanes use a narrower one."),
    method<kernel_paths>(
        "kernel_paths",
        "kernel_paths()\n--\n\n"
        "The instruction set each kernel family runs on this machine, as a dict\n"
        "{family: \"avx512\" | \"avx2\" | \"scalar\"} over the families \"pairs\"\n"
        "(the pair similarities), \"columns\" (coverage's column sums),\n"
        "\"quantization\" and \"integer_dots\" (search's first pass over int8\n"
        "codes; AVX-512 VNNI or the portable loop). Each is the widest set the CPU\n"
        "runs and the family has a kernel for; ZOVUDAVEVIV_SIMD=off (or avx2), read when a kernel "
        "is\n"
        "first chosen, narrows them all. Results are the same bits on every\n"
        "path."),
    method<set_simd_for_tests>(
        "_set_simd_for_tests",
        "_set_simd_for_tests(level)\n--\n\n"
        "For tests only: from the next call on, every kernel family of both\n"
        "native modules chooses as if ZOVUDAVEVIV_SIMD were `level` (\"off\",\n"
        "\"avx2\" or \"avx512\"), capped by what the CPU runs. Returns the level in\n"
        "force before, to be set back. Calls already running keep the kernels\n"
        "they chose."),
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
