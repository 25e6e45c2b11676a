// Entry points of _core: retrieval ranking and reranker evaluation.
//
// Owns: binding their arguments, calling retrieval_ranking.h and handing
// the kept candidates to the one ranked-result builder (results.h).  May not touch: other
// functions' entry points, and anything the shared boundary files already
// provide.
#include "core_module.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "binder.h"
#include "compute/retrieval_ranking.h"
#include "errors.h"
#include "module.h"
#include "results.h"

namespace zovudaveviv::py {
namespace {

constexpr ArgumentSpec<2> kRankAndDiversifyResults{"py_rank_and_diversify_results",
                                                   {"results", "top_k"}};

PyObject* py_rank_and_diversify_results(const CallArgs& call) {
  Arguments<2> args(kRankAndDiversifyResults);
  std::vector<RetrievalResult> results;
  std::uint64_t top_k;
  if (!args.bind(call) || !args.get(0, &results) || !args.get(1, &top_k)) return nullptr;
  const std::vector<RankedRow> kept = RetrievalRanker().rank_and_diversify(results, top_k);
  return ranked_results_to_pylist(
             kept, [&](std::size_t row) { return to_python(results[row].document_id); },
             [&](std::size_t row) { return to_python(results[row].scores); })
      .release();
}

constexpr ArgumentSpec<4> kComputeRerankerMetrics{
    "py_compute_reranker_metrics",
    {"ranked_document_ids", "diversity_scores", "relevant_docs", "k"}};

PyObject* py_compute_reranker_metrics(const CallArgs& call) {
  Arguments<4> args(kComputeRerankerMetrics);
  std::vector<std::string> ranked_document_ids;
  std::vector<float> diversity_scores;
  std::vector<std::string> relevant_docs;
  std::uint64_t k;
  if (!args.bind(call) || !args.get(0, &ranked_document_ids) || !args.get(1, &diversity_scores) ||
      !args.get(2, &relevant_docs) || !args.get(3, &k)) {
    return nullptr;
  }
  if (ranked_document_ids.size() != diversity_scores.size()) {
    PyErr_SetString(PyExc_ValueError,
                    "ranked_document_ids and diversity_scores must have the same length");
    return nullptr;
  }
  const RerankerMetrics m =
      RerankerMetrics::calculate(ranked_document_ids, diversity_scores, relevant_docs, k);
  DictBuilder dict;
  if (!dict.set("mrr", m.mrr) || !dict.set("ndcg", m.ndcg) ||
      !dict.set("precision_at_k", m.precision_at_k) || !dict.set("recall_at_k", m.recall_at_k) ||
      !dict.set("diversity_score", m.diversity_score)) {
    return nullptr;
  }
  return dict.take().release();
}

// Each docstring starts with the text signature the interpreter exposes as
// __text_signature__, then the description exposed as __doc__.
PyMethodDef kFunctions[] = {
    method<py_rank_and_diversify_results>(
        "py_rank_and_diversify_results",
        "py_rank_and_diversify_results(results, top_k)\n--\n\n"
        "Rank results by multi-criteria score, then diversify the top `top_k`\n"
        "using real cosine-similarity penalties against already-selected\n"
        "embeddings (not a placeholder -- see `retrieval_ranking`).\n"
        "\n"
        "`results` is `(document_id, scores, embedding)` per candidate.\n"
        "`scores` may contain `\"bm25\"`, `\"semantic\"`, `\"recency\"` keys (missing\n"
        "keys default to `0.0`); `embedding` is that document's real vector\n"
        "(pass `[]` to exclude a document from diversity scoring).\n"
        "\n"
        "Returns a list of dicts ordered by the final diversity-adjusted\n"
        "`relevance_score`; see `ranked_results_to_pylist` for the dict shape."),
    method<py_compute_reranker_metrics>(
        "py_compute_reranker_metrics",
        "py_compute_reranker_metrics(ranked_document_ids, diversity_scores, relevant_docs, k)"
        "\n--\n\n"
        "Compute MRR, NDCG, Precision@K, Recall@K, and average diversity score\n"
        "for an already-ranked (optionally diversified) result list.\n"
        "\n"
        "`ranked_document_ids` and `diversity_scores` must be the same length and\n"
        "in rank order (index 0 = rank 1); `diversity_scores` can be the\n"
        "`diversity_score` field from `py_rank_and_diversify_results`'s output,\n"
        "or all `1.0` if diversify wasn't run."),
};

}  // namespace

std::span<PyMethodDef> core_ranking_functions() { return kFunctions; }

}  // namespace zovudaveviv::py
