// Retrieval ranking, diversification and reranker metrics.
//
// Numeric contract: binary32 throughout, each operation rounded on its own
// (compiled with -ffp-contract=off and without fast-math, so no multiply is
// fused into an add and no sum is reordered).  Dot products and squared
// norms are summed from 0.0 one term at a time in index order; the metric
// sums run in rank order.  Square roots are the correctly rounded binary32
// square root; the NDCG discounts use the C library's log2f.
#include "retrieval_ranking.h"

#include <math.h>
#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <utility>

#include "fault.h"
#include "id_table.h"
#include "pairwise.h"

static_assert(FLT_EVAL_METHOD == 0, "binary32 arithmetic must not be widened");

namespace zovudaveviv {
namespace {

// The same message whichever ordering meets the NaN.
[[noreturn]] void unordered_scores() { fault("called `Option::unwrap()` on a `None` value"); }

float score_of(const ScoreMap& scores, std::string_view key) {
  const float* found = scores.find(key);
  return found == nullptr ? 0.0f : *found;
}

// Squared norm of every row of a batch of equal-length rows: each row's sum
// runs from +0.0 one rounded product at a time in index order.  Eight rows
// are summed side by side, so that their independent additions overlap
// instead of each waiting for the previous one of the same row.
std::vector<float> squared_norms(const EmbeddingBatch& rows, std::size_t width) {
  constexpr std::size_t kTogether = 8;
  const std::size_t n = rows.size();
  std::vector<float> norms(n, 0.0f);
  std::size_t r = 0;
  for (; r + kTogether <= n; r += kTogether) {
    const float* x = rows.data() + r * width;
    float s[kTogether] = {};
    for (std::size_t k = 0; k < width; ++k) {
      for (std::size_t t = 0; t < kTogether; ++t) {
        const float v = x[t * width + k];
        s[t] = s[t] + v * v;
      }
    }
    for (std::size_t t = 0; t < kTogether; ++t) norms[r + t] = s[t];
  }
  for (; r < n; ++r) {
    float s = 0.0f;
    for (float v : rows.row(r)) s = s + v * v;
    norms[r] = s;
  }
  return norms;
}

// Cosine similarity of two embeddings of equal length from their dot
// product and squared norms, floored at 0.0 (a NaN also becomes 0.0).
// Zero-norm embeddings are dissimilar.
//
// The dot product comes from the pairwise kernel, which sums from -0.0
// where the plain loop sum(a[i] * b[i]) starts at +0.0.  The two running
// sums can only differ in the sign of a zero (-0.0 + x and +0.0 + x agree
// for every x but -0.0), so they give the same quotient up to the sign of
// a zero, which the floor turns into +0.0 either way.
//
// `na` and `nb` are the squared norms and `ra`, `rb` their square roots,
// taken once per record.
//
// Written without branches, so that a row's similarities are computed
// side by side: the quotient of a zero norm is computed and then dropped.
float similarity(float dot, float na, float ra, float nb, float rb) {
  const float c = dot / (ra * rb);
  return na != 0.0f && nb != 0.0f && c > 0.0f ? c : 0.0f;
}

// For rows of one width (row a is kept record members[a], in kept order),
// raises m[members[b]] to the similarity of row b to every row a < b.
void raise_to_largest_similarities(const EmbeddingBatch& rows, std::size_t width,
                                   std::span<const std::size_t> members, std::vector<float>& m) {
  const std::vector<float> norms = squared_norms(rows, width);
  std::vector<float> roots(norms.size());
  for (std::size_t a = 0; a < norms.size(); ++a) roots[a] = std::sqrt(norms[a]);
  // The largest so far by row of the batch, so that a row's updates touch
  // consecutive values (and can go side by side); each row is one member.
  std::vector<float> largest(norms.size(), 0.0f);
  const PairwiseDots dots(rows);
  dots.for_each_row([&](std::size_t a, std::span<const float> to_later) {
    const float na = norms[a];
    const float ra = roots[a];
    const float* nb = norms.data() + a + 1;
    const float* rb = roots.data() + a + 1;
    float* best = largest.data() + a + 1;
    for (std::size_t t = 0; t < to_later.size(); ++t) {
      const float sim = similarity(to_later[t], na, ra, nb[t], rb[t]);
      best[t] = sim > best[t] ? sim : best[t];
    }
  });
  for (std::size_t b = 0; b < members.size(); ++b) {
    float& mb = m[members[b]];
    mb = largest[b] > mb ? largest[b] : mb;
  }
}

// m[a] = the largest similarity of kept candidate a (of `kept`, in kept
// order) to the kept candidates before it, 0.0 when there is none or it has
// no embedding; embedding_of(a) is its embedding, empty for none.
// Embeddings of different lengths are dissimilar (0.0, which never raises a
// maximum that starts at 0.0), so only embeddings of one length are
// compared, each length's together as one batch of rows.  Every similarity
// is at least 0.0 and never NaN, so the maximum is the same in whatever
// order they are visited.
template <typename EmbeddingOf>
std::vector<float> largest_similarities(std::size_t kept, EmbeddingOf&& embedding_of) {
  std::vector<float> m(kept, 0.0f);
  std::vector<std::size_t> order;
  order.reserve(kept);
  for (std::size_t a = 0; a < kept; ++a) {
    if (!embedding_of(a).empty()) order.push_back(a);
  }
  // Group by length, each group in kept order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return embedding_of(a).size() < embedding_of(b).size();
  });
  for (std::size_t begin = 0; begin < order.size();) {
    const std::size_t width = embedding_of(order[begin]).size();
    std::size_t end = begin + 1;
    while (end < order.size() && embedding_of(order[end]).size() == width) ++end;
    if (end - begin >= 2) {
      const std::span<const std::size_t> members(order.data() + begin, end - begin);
      EmbeddingBatch rows;
      rows.reserve(members.size(), members.size() * width);
      for (std::size_t a : members) rows.push_row(embedding_of(a));
      raise_to_largest_similarities(rows, width, members, m);
    }
    begin = end;
  }
  return m;
}

// A relevance lowered by the penalty t = w * m.  The penalty always lowers
// the score: a negative relevance is scaled by 1 + t (away from zero) rather
// than by 1 - t, which would raise it.
float lowered(float relevance, float t) {
  if (relevance < 0.0f) {
    const float f = 1.0f + t;
    return relevance * f;
  }
  const float f = 1.0f - t;
  return relevance * f;
}

// The one ordering rule: positions of the first `top_k` scores from the
// highest, ties in their given order (the order of a stable sort).  Two or
// more scores holding a NaN have no order, which is a fault; it is detected
// before ordering, so that no comparison ever sees a NaN.  Ordering by
// (score descending, position ascending) is then a strict total order, so
// any sort by it, partial or whole, gives exactly the stable sort's first
// top_k.
std::vector<std::size_t> first_in_order(std::span<const float> scores, std::size_t top_k) {
  if (scores.size() >= 2) {
    // A count of all the scores (no early exit), which goes side by side.
    unsigned unordered = 0;
    for (const float s : scores) unordered += std::isnan(s) ? 1u : 0u;
    if (unordered != 0) unordered_scores();
  }
  struct Key {
    float score;
    std::size_t position;
  };
  const auto before = [](const Key& a, const Key& b) {
    return a.score > b.score || (a.score == b.score && a.position < b.position);
  };
  const std::size_t kept = std::min(top_k, scores.size());
  std::vector<Key> keys;
  if (kept < scores.size()) {
    // A heap of the best `kept` so far, its worst on top: most of a long
    // list passes with one comparison against that worst, and only the
    // kept keys are ever stored.
    keys.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) keys.push_back({scores[i], i});
    std::make_heap(keys.begin(), keys.end(), before);
    // Every position in the heap comes before i, so a key beats the worst
    // kept exactly when its score is above the worst's; a block of scores
    // none of which is above it is passed with one test that goes side by
    // side.
    constexpr std::size_t kBlock = 32;
    const std::size_t n = scores.size();
    float worst = kept == 0 ? INFINITY : keys.front().score;
    for (std::size_t i = kept; i < n;) {
      if (i + kBlock <= n) {
        unsigned above = 0;
        for (std::size_t j = 0; j < kBlock; ++j) above += scores[i + j] > worst ? 1u : 0u;
        if (above == 0) {
          i += kBlock;
          continue;
        }
      }
      if (scores[i] > worst) {
        std::pop_heap(keys.begin(), keys.end(), before);
        keys.back() = Key{scores[i], i};
        std::push_heap(keys.begin(), keys.end(), before);
        worst = keys.front().score;
      }
      ++i;
    }
    std::sort_heap(keys.begin(), keys.end(), before);
  } else {
    keys.resize(scores.size());
    for (std::size_t i = 0; i < scores.size(); ++i) keys[i] = {scores[i], i};
    std::sort(keys.begin(), keys.end(), before);
  }
  std::vector<std::size_t> positions(kept);
  for (std::size_t i = 0; i < kept; ++i) positions[i] = keys[i].position;
  return positions;
}

// Steps 2 to 4 of the ranking for candidates of the given relevances;
// embedding_of(i) is candidate i's embedding, empty for none.
template <typename EmbeddingOf>
std::vector<RankedRow> ranked_rows(std::span<const float> relevance, std::size_t top_k,
                                   float diversity_weight, EmbeddingOf&& embedding_of) {
  const std::vector<std::size_t> kept = first_in_order(relevance, top_k);
  const std::size_t k = kept.size();
  const std::vector<float> largest =
      largest_similarities(k, [&](std::size_t a) { return embedding_of(kept[a]); });
  std::vector<float> adjusted(k);
  for (std::size_t a = 0; a < k; ++a) {
    adjusted[a] = lowered(relevance[kept[a]], diversity_weight * largest[a]);
  }
  const std::vector<std::size_t> order = first_in_order(adjusted, k);
  std::vector<RankedRow> out(k);
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t a = order[i];
    out[i] = RankedRow{kept[a], adjusted[a], 1.0f - largest[a], i + 1};
  }
  return out;
}

// The discount uses the C library's log2f itself, called through a pointer
// the compiler cannot see through, so that no call is replaced by a value
// the compiler worked out on its own (which could differ in the last bit).
float (*volatile const library_log2f)(float) = ::log2f;

// log2(i + 2), the discount of 0-based position i; the first positions are
// tabulated once with the same log2f, since every call needs them.
constexpr std::size_t kTabulatedDiscounts = 256;

float position_discount(std::size_t i) {
  static const std::array<float, kTabulatedDiscounts> table = [] {
    std::array<float, kTabulatedDiscounts> t{};
    for (std::size_t j = 0; j < t.size(); ++j) t[j] = library_log2f(static_cast<float>(j + 2));
    return t;
  }();
  return i < kTabulatedDiscounts ? table[i] : library_log2f(static_cast<float>(i + 2));
}

// Which of the first `count` ranked ids equal some relevant id, found once
// per entry and shared by the passes that need it.
std::vector<char> relevance_of(std::span<const std::string> ranked_ids, std::size_t count,
                               std::span<const std::string> relevant_docs) {
  std::vector<char> relevant(count, 0);
  if (relevant_docs.empty() || count == 0) return relevant;
  TextTable<char> table(relevant_docs.size());
  for (const std::string& id : relevant_docs) table.insert(id);
  for (std::size_t e = 0; e < count; ++e) relevant[e] = table.contains(ranked_ids[e]) ? 1 : 0;
  return relevant;
}

}  // namespace

float RetrievalRanker::relevance(float bm25, float semantic, float recency) const {
  const float p1 = bm25 * bm25_weight;
  const float p2 = semantic * semantic_weight;
  const float s = p1 + p2;
  const float p3 = recency * recency_weight;
  return s + p3;
}

std::vector<RankedRow> RetrievalRanker::rank_and_diversify(
    std::span<const RetrievalResult> candidates, std::size_t top_k) const {
  std::vector<float> scores(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const ScoreMap& named = candidates[i].scores;
    scores[i] =
        relevance(score_of(named, "bm25"), score_of(named, "semantic"), score_of(named, "recency"));
  }
  return ranked_rows(scores, top_k, diversity_weight, [&](std::size_t i) {
    return std::span<const float>(candidates[i].embedding);
  });
}

RerankerMetrics RerankerMetrics::calculate(std::span<const std::string> ranked_ids,
                                           std::span<const float> diversity_scores,
                                           std::span<const std::string> relevant_docs,
                                           std::size_t k) {
  const std::size_t t = std::min(k, ranked_ids.size());
  const std::size_t relevant_count = relevant_docs.size();
  RerankerMetrics out;
  const std::vector<char> relevant = relevance_of(ranked_ids, t, relevant_docs);

  for (std::size_t i = 0; i < t; ++i) {
    if (relevant[i]) {
      out.mrr = 1.0f / static_cast<float>(i + 1);
      break;
    }
  }

  // An entry that is not relevant adds 0.0 / log2(i + 2) = +0.0 (the
  // logarithm is at least 1), which leaves the sum (never -0.0) unchanged,
  // so only relevant entries need their discount.
  float gain = 0.0f;
  for (std::size_t i = 0; i < t; ++i) {
    if (relevant[i]) gain = gain + 1.0f / position_discount(i);
  }
  const std::size_t ideal_hits = std::min(t, relevant_count);
  float ideal = 0.0f;
  for (std::size_t i = 0; i < ideal_hits; ++i) ideal = ideal + 1.0f / position_discount(i);
  out.ndcg = ideal == 0.0f ? 0.0f : gain / ideal;

  std::size_t hits = 0;
  for (std::size_t i = 0; i < t; ++i) hits += relevant[i] ? 1 : 0;
  out.precision_at_k = t == 0 ? 0.0f : static_cast<float>(hits) / static_cast<float>(t);
  out.recall_at_k =
      static_cast<float>(hits) / static_cast<float>(std::max<std::size_t>(relevant_count, 1));

  float diversity = 0.0f;
  for (std::size_t i = 0; i < t; ++i) diversity = diversity + diversity_scores[i];
  out.diversity_score = t == 0 ? 0.0f : diversity / static_cast<float>(t);
  return out;
}

namespace {

// The relevance of step 1 of every candidate given as columns.
std::vector<float> relevances(const RetrievalRanker& ranker, const CandidateColumns& candidates) {
  const auto at = [](const float* column, std::size_t i) { return column ? column[i] : 0.0f; };
  std::vector<float> scores(candidates.count);
  for (std::size_t i = 0; i < candidates.count; ++i) {
    scores[i] = ranker.relevance(at(candidates.bm25, i), at(candidates.semantic, i),
                                 at(candidates.recency, i));
  }
  return scores;
}

}  // namespace

std::vector<std::size_t> RetrievalRanker::rows_to_read(const CandidateColumns& candidates,
                                                       std::size_t top_k) const {
  std::vector<std::size_t> kept = first_in_order(relevances(*this, candidates), top_k);
  std::sort(kept.begin(), kept.end());
  return kept;
}

std::vector<RankedRow> RetrievalRanker::rank_and_diversify_rows(const CandidateColumns& candidates,
                                                                std::size_t top_k) const {
  const std::vector<float> scores = relevances(*this, candidates);
  const EmbeddingBatch& embeddings = *candidates.embeddings;
  return ranked_rows(scores, top_k, diversity_weight,
                     [&](std::size_t i) { return embeddings.row(i); });
}

}  // namespace zovudaveviv
