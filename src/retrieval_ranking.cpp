// Retrieval ranking, diversification and reranker metrics.
//
// Numeric contract: binary32 throughout, each operation rounded on its own
// (compiled with -ffp-contract=off and without fast-math, so no multiply is
// fused into an add and no sum is reordered).  Dot products and squared
// norms are summed from 0.0 one term at a time in index order; the metric
// sums run in rank order.  Square roots are the correctly rounded binary32
// square root; the NDCG discounts use the C library's log2f.
#include "retrieval_ranking.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <math.h>
#include <utility>

#include "fault.h"

static_assert(FLT_EVAL_METHOD == 0, "binary32 arithmetic must not be widened");

namespace zovudaveviv {
namespace {

// The same message whichever sort meets the NaN.
[[noreturn]] void unordered_scores() { fault("called `Option::unwrap()` on a `None` value"); }

float score_of(const ScoreMap& scores, const char* key) {
  const auto found = scores.find(key);
  return found == scores.end() ? 0.0f : found->second;
}

// Stable sort by relevance, highest first; equal scores keep their order.
// Two or more records holding a NaN relevance have no order, which is a
// fault; it is detected before sorting so that no comparison ever sees a
// NaN.  Then numbers the records 1..n.
void sort_and_number(std::vector<RankedResult>& records) {
  if (records.size() >= 2) {
    for (const RankedResult& r : records) {
      if (std::isnan(r.relevance_score)) unordered_scores();
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const RankedResult& a, const RankedResult& b) {
                       return a.relevance_score > b.relevance_score;
                     });
  }
  for (std::size_t i = 0; i < records.size(); ++i) records[i].rank = i + 1;
}

float squared_norm(std::span<const float> v) {
  float s = 0.0f;
  for (float x : v) s = s + x * x;
  return s;
}

// Cosine similarity of two embeddings given their squared norms, floored
// at 0.0 (a NaN also becomes 0.0).  Embeddings of different lengths, and
// zero-norm embeddings, are dissimilar.
float similarity(std::span<const float> a, float na, std::span<const float> b, float nb) {
  if (a.size() != b.size()) return 0.0f;
  float dot = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) dot = dot + a[i] * b[i];
  if (na == 0.0f || nb == 0.0f) return 0.0f;
  const float c = dot / (std::sqrt(na) * std::sqrt(nb));
  return c > 0.0f ? c : 0.0f;
}

// The discount uses the C library's log2f itself, called through a pointer
// the compiler cannot see through, so that no call is replaced by a value
// the compiler worked out on its own (which could differ in the last bit).
float (*volatile const library_log2f)(float) = ::log2f;

bool contains(std::span<const std::string> ids, const std::string& id) {
  for (const std::string& candidate : ids) {
    if (candidate == id) return true;
  }
  return false;
}

}  // namespace

std::vector<RankedResult> RetrievalRanker::rank(std::vector<RetrievalResult> candidates) const {
  std::vector<RankedResult> ranked;
  ranked.reserve(candidates.size());
  for (RetrievalResult& candidate : candidates) {
    const float p1 = score_of(candidate.scores, "bm25") * bm25_weight;
    const float p2 = score_of(candidate.scores, "semantic") * semantic_weight;
    const float s = p1 + p2;
    const float p3 = score_of(candidate.scores, "recency") * recency_weight;
    RankedResult& r = ranked.emplace_back();
    r.document_id = std::move(candidate.document_id);
    r.relevance_score = s + p3;
    r.diversity_score = 1.0f;
    r.ranking_factors = std::move(candidate.scores);
    r.rank = 0;
    r.embedding = std::move(candidate.embedding);
  }
  sort_and_number(ranked);
  return ranked;
}

std::vector<RankedResult> RetrievalRanker::diversify(std::vector<RankedResult> ranked,
                                                     std::size_t top_k) const {
  std::vector<RankedResult> kept;
  kept.reserve(std::min(top_k, ranked.size()));
  std::vector<float> kept_norms;  // squared norm of each kept embedding
  kept_norms.reserve(kept.capacity());
  for (RankedResult& r : ranked) {
    if (kept.size() == top_k) break;
    const float norm = squared_norm(r.embedding);
    float m = 0.0f;
    if (!r.embedding.empty()) {
      for (std::size_t j = 0; j < kept.size(); ++j) {
        const float sim = similarity(r.embedding, norm, kept[j].embedding, kept_norms[j]);
        m = sim > m ? sim : m;
      }
    }
    const float t = diversity_weight * m;
    // The penalty always lowers the score: a negative relevance is scaled by
    // 1 + t (away from zero) rather than by 1 - t, which would raise it.
    if (r.relevance_score < 0.0f) {
      const float f = 1.0f + t;
      r.relevance_score = r.relevance_score * f;
    } else {
      const float f = 1.0f - t;
      r.relevance_score = r.relevance_score * f;
    }
    r.diversity_score = 1.0f - m;
    kept.push_back(std::move(r));
    kept_norms.push_back(norm);
  }
  sort_and_number(kept);
  return kept;
}

RerankerMetrics RerankerMetrics::calculate(std::span<const RankedResult> ranked,
                                           std::span<const std::string> relevant_docs,
                                           std::size_t k) {
  const std::span<const RankedResult> examined = ranked.first(std::min(k, ranked.size()));
  const std::size_t t = examined.size();
  const std::size_t relevant_count = relevant_docs.size();
  RerankerMetrics out;

  for (std::size_t i = 0; i < t; ++i) {
    if (contains(relevant_docs, examined[i].document_id)) {
      out.mrr = 1.0f / static_cast<float>(i + 1);
      break;
    }
  }

  float gain = 0.0f;
  for (std::size_t i = 0; i < t; ++i) {
    const float r = contains(relevant_docs, examined[i].document_id) ? 1.0f : 0.0f;
    gain = gain + r / library_log2f(static_cast<float>(i + 2));
  }
  float ideal = 0.0f;
  const std::size_t ideal_hits = std::min(t, relevant_count);
  for (std::size_t i = 0; i < ideal_hits; ++i) {
    ideal = ideal + 1.0f / library_log2f(static_cast<float>(i + 2));
  }
  out.ndcg = ideal == 0.0f ? 0.0f : gain / ideal;

  std::size_t hits = 0;
  for (const RankedResult& r : examined) {
    if (contains(relevant_docs, r.document_id)) ++hits;
  }
  out.precision_at_k = t == 0 ? 0.0f : static_cast<float>(hits) / static_cast<float>(t);
  out.recall_at_k =
      static_cast<float>(hits) / static_cast<float>(std::max<std::size_t>(relevant_count, 1));

  float diversity = 0.0f;
  for (const RankedResult& r : examined) diversity = diversity + r.diversity_score;
  out.diversity_score = t == 0 ? 0.0f : diversity / static_cast<float>(t);
  return out;
}

}  // namespace zovudaveviv
