// Entry points of _core: embedding-quality and retrieval metrics.
//
// Owns: binding their arguments, calling metrics.h and building their
// results.  May not touch: other functions' entry points, and anything the
// shared boundary files (binder, conversions, results) already provide.
#include "core_module.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "binder.h"
#include "compute/metrics.h"
#include "errors.h"
#include "module.h"
#include "results.h"

namespace zovudaveviv::py {
namespace {

constexpr ArgumentSpec<1> kComputeIsotropy{"py_compute_isotropy", {"embeddings"}};

PyObject* py_compute_isotropy(const CallArgs& call) {
  Arguments<1> args(kComputeIsotropy);
  EmbeddingBatch embeddings;
  if (!args.bind(call) || !args.get(0, &embeddings)) return nullptr;
  return to_python(compute_isotropy(std::move(embeddings))).release();
}

constexpr ArgumentSpec<1> kComputeCoverage{"py_compute_coverage", {"embeddings"}};

PyObject* py_compute_coverage(const CallArgs& call) {
  Arguments<1> args(kComputeCoverage);
  EmbeddingBatch embeddings;
  if (!args.bind(call) || !args.get(0, &embeddings)) return nullptr;
  return to_python(compute_coverage(std::move(embeddings))).release();
}

constexpr ArgumentSpec<1> kComputeDistinctiveness{"py_compute_distinctiveness", {"embeddings"}};

PyObject* py_compute_distinctiveness(const CallArgs& call) {
  Arguments<1> args(kComputeDistinctiveness);
  EmbeddingBatch embeddings;
  if (!args.bind(call) || !args.get(0, &embeddings)) return nullptr;
  return to_python(compute_distinctiveness(std::move(embeddings))).release();
}

constexpr ArgumentSpec<2> kDetectDrift{"py_detect_drift",
                                       {"baseline_embeddings", "current_embeddings"}};

PyObject* py_detect_drift(const CallArgs& call) {
  Arguments<2> args(kDetectDrift);
  EmbeddingBatch baseline;
  EmbeddingBatch current;
  if (!args.bind(call) || !args.get(0, &baseline) || !args.get(1, &current)) return nullptr;
  return to_python(detect_drift(std::move(baseline), std::move(current))).release();
}

constexpr ArgumentSpec<3> kComputeRetrievalMetrics{"py_compute_retrieval_metrics",
                                                   {"retrieved", "relevant", "top_k"}};

PyObject* py_compute_retrieval_metrics(const CallArgs& call) {
  Arguments<3> args(kComputeRetrievalMetrics);
  std::vector<std::uint64_t> retrieved;
  std::vector<std::uint64_t> relevant;
  std::uint64_t top_k = 0;
  if (!args.bind(call) || !args.get(0, &retrieved) || !args.get(1, &relevant) ||
      !args.get(2, &top_k)) {
    return nullptr;
  }
  const RetrievalMetrics m = compute_retrieval_metrics(retrieved, relevant, top_k);
  DictBuilder dict;
  if (!dict.set("precision", m.precision) || !dict.set("recall", m.recall) ||
      !dict.set("f1_score", m.f1_score) || !dict.set("mrr", m.mrr) || !dict.set("ndcg", m.ndcg)) {
    return nullptr;
  }
  return dict.take().release();
}

constexpr ArgumentSpec<1> kComputeQualityScore{"py_compute_quality_score", {"embeddings"}};

PyObject* py_compute_quality_score(const CallArgs& call) {
  Arguments<1> args(kComputeQualityScore);
  EmbeddingBatch embeddings;
  if (!args.bind(call) || !args.get(0, &embeddings)) return nullptr;
  return to_python(compute_quality_score(std::move(embeddings))).release();
}

// Each docstring starts with the text signature the interpreter exposes as
// __text_signature__, then the description exposed as __doc__.
PyMethodDef kFunctions[] = {
    method<py_compute_isotropy>("py_compute_isotropy",
                                "py_compute_isotropy(embeddings)\n--\n\n"
                                "Compute isotropy of embeddings (vector space utilization)"),
    method<py_compute_coverage>("py_compute_coverage",
                                "py_compute_coverage(embeddings)\n--\n\n"
                                "Compute coverage of embeddings (diversity of semantic space)"),
    method<py_compute_distinctiveness>(
        "py_compute_distinctiveness",
        "py_compute_distinctiveness(embeddings)\n--\n\n"
        "Compute distinctiveness of embeddings (semantic separation)"),
    method<py_detect_drift>("py_detect_drift",
                            "py_detect_drift(baseline_embeddings, current_embeddings)\n--\n\n"
                            "Detect drift in embedding quality"),
    method<py_compute_retrieval_metrics>(
        "py_compute_retrieval_metrics",
        "py_compute_retrieval_metrics(retrieved, relevant, top_k)\n--\n\n"
        "Compute retrieval metrics (precision, recall, F1, MRR, NDCG)"),
    method<py_compute_quality_score>("py_compute_quality_score",
                                     "py_compute_quality_score(embeddings)\n--\n\n"
                                     "Compute embedding quality score (composite metric)"),
};

}  // namespace

std::span<PyMethodDef> core_metrics_functions() { return kFunctions; }

}  // namespace zovudaveviv::py
