// The module zovudaveviv._engine: its definition, the order of its
// functions, and PyInit__engine, the only symbol its shared object exports.
//
// The engine is the package's own module beside _core, built from the same
// computations and the same boundary code (call frame, binder, conversions,
// result builders), initialised by the same single-phase rules.  Owns: the
// module's name, docstring and function order (which is the order of
// __all__), and the PanicException attribute, the one class both modules
// raise for a fault.  May not touch: entry points (engine_*.cpp) and the shared
// boundary code.
#include "engine_module.h"

#include "errors.h"
#include "module.h"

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

}  // namespace
}  // namespace zovudaveviv::py

PyMODINIT_FUNC PyInit__engine(void) {
  PyObject* module = zovudaveviv::py::g_engine.init();
  // init() made the fault type before the module, so it exists here.
  if (module != nullptr &&
      PyObject_SetAttrString(module, "PanicException", zovudaveviv::py::panic_type()) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
