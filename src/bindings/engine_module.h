// The module zovudaveviv._engine: its function tables, one per concern file.
//
// Owns: the list of the files that make up _engine.  To add entry points,
// add one file engine_<concern>.cpp that defines
// `std::span<PyMethodDef> engine_<concern>_functions()` (a static array of
// `method<body>(name, doc)` entries, as engine_machine.cpp does), declare it
// here, and list it in kTables in engine_module.cpp; each concern keeps to
// its own file and its own line in both lists.  May not touch: the shared
// boundary code and the _core module.
#pragma once

#include "references.h"

#include <span>

namespace zovudaveviv::py {

std::span<PyMethodDef> engine_machine_functions();      // engine_machine.cpp
std::span<PyMethodDef> engine_metrics_functions();      // engine_metrics.cpp
std::span<PyMethodDef> engine_blocks_functions();       // engine_blocks.cpp
std::span<PyMethodDef> engine_evaluate_functions();     // engine_evaluate.cpp
std::span<PyMethodDef> engine_arrays_functions();       // engine_arrays.cpp
std::span<PyMethodDef> engine_diagnostics_functions();  // engine_diagnostics.cpp
std::span<PyMethodDef> engine_search_functions();       // engine_search.cpp
std::span<PyMethodDef> engine_drift_functions();        // engine_drift.cpp
std::span<PyMethodDef> engine_compare_functions();      // engine_compare.cpp

}  // namespace zovudaveviv::py
