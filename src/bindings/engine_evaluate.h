// The TREC evaluation entry point of zovudaveviv._engine.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zovudaveviv {

// trec_evaluate(run, qrels, measures, keys, relevance_level, complete,
// run_name, qrels_name) -> {qid: {key: value}}.  Returns a new reference,
// or null with an exception set; never throws.
PyObject* engine_trec_evaluate(PyObject* const* args, Py_ssize_t nargs);

}  // namespace zovudaveviv
