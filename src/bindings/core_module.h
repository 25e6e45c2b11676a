// The module zovudaveviv._core: its function tables, one per concern file.
//
// Owns: the list of the files that make up _core.  Every entry point of
// _core keeps the interpreter lock for the whole call and starts no threads.
// May not touch: the shared boundary code, which a second module links too.
#pragma once

#include "references.h"

#include <span>

namespace zovudaveviv::py {

std::span<PyMethodDef> core_metrics_functions();       // core_metrics.cpp
std::span<PyMethodDef> core_quantization_functions();  // core_quantization.cpp
std::span<PyMethodDef> core_ranking_functions();       // core_ranking.cpp

}  // namespace zovudaveviv::py
