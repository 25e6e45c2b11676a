// The module zovudaveviv._engine: its definition, the order of its
// functions, and PyInit__engine, the only symbol its shared object exports.
//
// The engine is the package's own module beside _core, built from the same
// computations and the same boundary code (call frame, binder, conversions,
// result builders), initialised by the same single-phase rules.  Owns: the
// module's name, docstring and function order (which is the order of
// __all__), the PanicException attribute, the one class both modules
// raise for a fault, and joining the worker pool when the interpreter has
// finished.  May not touch: entry points (engine_*.cpp) and the shared
// boundary code.
#include "engine_module.h"

#include "errors.h"
#include "module.h"

#include "compute/thread_pool.h"

namespace zovudaveviv::py {
namespace {

// One line per concern file, in the order its functions appear in __all__.
const FunctionTable kTables[] = {
    engine_machine_functions,  engine_metrics_functions, engine_blocks_functions,
    engine_evaluate_functions, engine_arrays_functions,  engine_diagnostics_functions,
    engine_search_functions,   engine_drift_functions,   engine_compare_functions,
};

SinglePhaseModule g_engine("zovudaveviv._engine",
                           "Multi-core, array-output and evaluation engine of zovudaveviv",
                           kTables);

// Whether stop_pool_at_exit is registered with this interpreter (its list
// is emptied when it runs, so a later interpreter registers it again).
bool g_stop_registered = false;

// Runs after finalisation, when no thread may take the lock any more:
// nothing is left to hand the pool's threads work.
void stop_pool_at_exit() {
  g_stop_registered = false;
  stop_pool();
}

}  // namespace
}  // namespace zovudaveviv::py

PyMODINIT_FUNC PyInit__engine(void) {
  PyObject* module = zovudaveviv::py::g_engine.init();
  // When the interpreter's list is full the threads simply end with the
  // process.
  using zovudaveviv::py::g_stop_registered;
  if (module != nullptr && !g_stop_registered) {
    g_stop_registered = Py_AtExit(zovudaveviv::py::stop_pool_at_exit) == 0;
  }
  // init() made the fault type before the module, so it exists here.
  if (module != nullptr &&
      PyObject_SetAttrString(module, "PanicException", zovudaveviv::py::panic_type()) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
