// The module zovudaveviv._core: its definition, the order of its functions,
// and PyInit__core, the only symbol its shared object exports.
//
// Owns: the module's name, docstring and function order (which is the
// order of __all__).  May not touch: entry points (core_*.cpp) and the
// shared boundary code.
#include "core_module.h"

#include "module.h"

namespace zovudaveviv::py {
namespace {

const FunctionTable kTables[] = {
    core_metrics_functions,
    core_quantization_functions,
    core_ranking_functions,
};

SinglePhaseModule g_core("zovudaveviv._core", "ZoVudaveviv Python module", kTables);

}  // namespace
}  // namespace zovudaveviv::py

PyMODINIT_FUNC PyInit__core(void) { return zovudaveviv::py::g_core.init(); }
