// Retrieval ranking and reranker evaluation over native records.
//
// Numeric contract: every value is IEEE binary32, every product, sum,
// quotient and square root is rounded on its own (no fused multiply-add,
// built with -ffp-contract=off), every sum is accumulated one term at a time
// in the order documented on each operation, and integer counts are
// converted to the nearest binary32 value before they divide.
//
// Nothing here knows about Python.  The ranker never copies a candidate: it
// answers with the positions of the kept ones and their scores, and the
// caller builds its results from its own candidates.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "embedding.h"

namespace zovudaveviv {

// Named retrieval scores of one document: distinct keys with their values,
// kept in the order the keys were first given.  A document carries a few
// named scores, so one flat list, searched linearly, costs a single
// allocation where a hash map costs one per entry plus its buckets.
class ScoreMap {
 public:
  using Entry = std::pair<std::string, float>;

  void reserve(std::size_t n) { entries_.reserve(n); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  // The value under `key`, or null.
  const float* find(std::string_view key) const {
    for (const Entry& e : entries_) {
      if (e.first == key) return &e.second;
    }
    return nullptr;
  }

  // Sets the value of `key`, adding the key when it is not present yet.
  void insert_or_assign(std::string key, float value) {
    for (Entry& e : entries_) {
      if (e.first == key) {
        e.second = value;
        return;
      }
    }
    entries_.emplace_back(std::move(key), value);
  }

  // Adds a key the caller knows is not present.
  void append_new(std::string key, float value) { entries_.emplace_back(std::move(key), value); }

 private:
  std::vector<Entry> entries_;
};

// One candidate as handed to the ranker.
struct RetrievalResult {
  std::string document_id;
  ScoreMap scores;
  Embedding embedding;  // empty: the document takes no part in diversity scoring
};

// Candidates given column by column, as a vector search returns them: row i
// of each present score column and of `embeddings` belongs to candidate i.
// An absent column (null) counts 0.0 for every candidate.
struct CandidateColumns {
  std::size_t count = 0;
  const float* bm25 = nullptr;
  const float* semantic = nullptr;
  const float* recency = nullptr;
  // `count` rows of one width (0: no candidate takes part in diversity
  // scoring, as with empty embeddings).
  const EmbeddingBatch* embeddings = nullptr;
};

// One kept candidate, named by its position among the candidates given.
struct RankedRow {
  std::size_t row = 0;
  float relevance_score = 0.0f;
  float diversity_score = 1.0f;
  std::size_t rank = 0;  // 1-based position in the final order
};

// The ranking engine: four fixed weights and no other state.
//
// Both forms of candidates go through one computation:
//   1. relevance = ((bm25 * w_bm25) + (semantic * w_semantic)) + (recency * w_recency)
//      (absent scores count 0.0, other named scores are ignored);
//   2. the first top_k candidates in order of relevance are kept: highest
//      first, equal relevances in the order given;
//   3. each kept candidate's relevance is lowered by w_diversity * m, where
//      m is its largest cosine similarity to the candidates kept before it
//      (0.0 for none; candidates without an embedding, or whose embeddings
//      differ in length, are dissimilar), and its diversity score is 1 - m;
//   4. the kept candidates are put in order of the lowered relevance by the
//      same rule, and numbered 1..k.
// A NaN among two or more scores being put in order is a fault.
struct RetrievalRanker {
  float bm25_weight = std::bit_cast<float>(std::uint32_t{0x3E99999A});       // 0.3
  float semantic_weight = std::bit_cast<float>(std::uint32_t{0x3ECCCCCD});   // 0.4
  float recency_weight = std::bit_cast<float>(std::uint32_t{0x3E19999A});    // 0.15
  float diversity_weight = std::bit_cast<float>(std::uint32_t{0x3E19999A});  // 0.15

  // The relevance of step 1.
  float relevance(float bm25, float semantic, float recency) const;

  // Candidates as records; only the kept ones' embeddings are read.
  std::vector<RankedRow> rank_and_diversify(std::span<const RetrievalResult> candidates,
                                            std::size_t top_k) const;

  // Candidates as columns; only the kept ones' embedding rows are read.
  std::vector<RankedRow> rank_and_diversify_rows(const CandidateColumns& candidates,
                                                 std::size_t top_k) const;

  // The positions, ascending, of the candidates whose embedding rows
  // rank_and_diversify_rows reads (the first top_k of step 2; `embeddings`
  // is not read).  Ranking just those candidates, in that order, with every
  // one kept, gives the same rows (named by their place in this list) with
  // the same scores and ranks: they are ordered among themselves as among
  // all.  A fault as there when scores being put in order hold a NaN.
  std::vector<std::size_t> rows_to_read(const CandidateColumns& candidates,
                                        std::size_t top_k) const;
};

// Evaluation of a ranked list against the ids of the relevant documents.
struct RerankerMetrics {
  float mrr = 0.0f;
  float ndcg = 0.0f;
  float precision_at_k = 0.0f;
  float recall_at_k = 0.0f;
  float diversity_score = 0.0f;

  // `ranked_ids` in rank order with their `diversity_scores` (as many);
  // reads only the first min(k, n).  Duplicate relevant ids each count in
  // the ideal gain and the recall; nothing is clamped.
  static RerankerMetrics calculate(std::span<const std::string> ranked_ids,
                                   std::span<const float> diversity_scores,
                                   std::span<const std::string> relevant_docs, std::size_t k);
};

}  // namespace zovudaveviv
