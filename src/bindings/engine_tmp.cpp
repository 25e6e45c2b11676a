// Temporary module until the engine registry lands.
#include "engine_evaluate.h"

namespace {
PyObject* trec_evaluate(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return zovudaveviv::engine_trec_evaluate(args, nargs);
}
PyMethodDef kMethods[] = {
    {"trec_evaluate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&trec_evaluate)),
     METH_FASTCALL, "trec_evaluate"},
    {nullptr, nullptr, 0, nullptr}};
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_engine", nullptr, -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};
}  // namespace

PyMODINIT_FUNC PyInit__engine(void) { return PyModule_Create(&kModule); }
