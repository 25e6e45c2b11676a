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
#include <bit>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <math.h>
#include <utility>

#include "fault.h"
#include "pairwise.h"

static_assert(FLT_EVAL_METHOD == 0, "binary32 arithmetic must not be widened");

namespace zovudaveviv {
namespace {

// The same message whichever sort meets the NaN.
[[noreturn]] void unordered_scores() { fault("called `Option::unwrap()` on a `None` value"); }

float score_of(const ScoreMap& scores, std::string_view key) {
  const float* found = scores.find(key);
  return found == nullptr ? 0.0f : *found;
}

// Stable sort by relevance, highest first; equal scores keep their order.
// Two or more records holding a NaN relevance have no order, which is a
// fault; it is detected before sorting so that no comparison ever sees a
// NaN.  Then numbers the records 1..n.
//
// The sort runs over (score, position) pairs rather than over the records,
// which are large (a string, a map and a vector each): the stable order of
// the pairs is exactly the stable order of the records, and each record is
// then moved once into its place.
void sort_and_number(std::vector<RankedResult>& records) {
  if (records.size() >= 2) {
    for (const RankedResult& r : records) {
      if (std::isnan(r.relevance_score)) unordered_scores();
    }
    struct Key {
      float score;
      std::size_t position;
    };
    std::vector<Key> keys(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) keys[i] = {records[i].relevance_score, i};
    std::stable_sort(keys.begin(), keys.end(),
                     [](const Key& a, const Key& b) { return a.score > b.score; });
    std::vector<RankedResult> sorted;
    sorted.reserve(records.size());
    for (const Key& k : keys) sorted.push_back(std::move(records[k.position]));
    records = std::move(sorted);
  }
  for (std::size_t i = 0; i < records.size(); ++i) records[i].rank = i + 1;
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
float similarity(float dot, float na, float ra, float nb, float rb) {
  if (na == 0.0f || nb == 0.0f) return 0.0f;
  const float c = dot / (ra * rb);
  return c > 0.0f ? c : 0.0f;
}

// For rows of one width (row a is kept record members[a], in kept order),
// raises m[members[b]] to the similarity of row b to every row a < b.
void raise_to_largest_similarities(const EmbeddingBatch& rows, std::size_t width,
                                   std::span<const std::size_t> members, std::vector<float>& m) {
  const std::vector<float> norms = squared_norms(rows, width);
  std::vector<float> roots(norms.size());
  for (std::size_t a = 0; a < norms.size(); ++a) roots[a] = std::sqrt(norms[a]);
  const PairwiseDots dots(rows);
  dots.for_each_row([&](std::size_t a, std::span<const float> to_later) {
    for (std::size_t t = 0; t < to_later.size(); ++t) {
      const std::size_t j = members[a + 1 + t];
      const float sim =
          similarity(to_later[t], norms[a], roots[a], norms[a + 1 + t], roots[a + 1 + t]);
      m[j] = sim > m[j] ? sim : m[j];
    }
  });
}

// m[i] = the largest similarity of kept record i to the kept records before
// it, 0.0 when there is none or it has no embedding.  Records of different
// lengths are dissimilar (0.0, which never raises a maximum that starts at
// 0.0), so only records of one length are compared, each length's records
// together as one batch of rows.  Every similarity is at least 0.0 and never
// NaN, so the maximum is the same in whatever order they are visited.
std::vector<float> largest_similarities(const std::vector<RankedResult>& kept) {
  const std::size_t n = kept.size();
  std::vector<float> m(n, 0.0f);
  std::vector<std::size_t> order;
  order.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!kept[i].embedding.empty()) order.push_back(i);
  }
  // Group by length, each group in kept order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return kept[a].embedding.size() < kept[b].embedding.size();
  });
  for (std::size_t begin = 0; begin < order.size();) {
    const std::size_t width = kept[order[begin]].embedding.size();
    std::size_t end = begin + 1;
    while (end < order.size() && kept[order[end]].embedding.size() == width) ++end;
    if (end - begin >= 2) {
      const std::span<const std::size_t> members(order.data() + begin, end - begin);
      EmbeddingBatch rows;
      rows.reserve(members.size(), members.size() * width);
      for (std::size_t i : members) rows.push_row(kept[i].embedding);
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

// Positions of the first `top_k` scores in the stable order from the
// highest: ties keep their input order.  Ordering by (score descending,
// position ascending) is a strict total order when no score is NaN, and
// its first top_k are exactly those of the stable sort, so a partial sort
// suffices.
std::vector<std::size_t> first_in_order(std::span<const float> scores, std::size_t top_k) {
  if (scores.size() >= 2) {
    for (const float s : scores) {
      if (std::isnan(s)) unordered_scores();
    }
  }
  struct Key {
    float score;
    std::size_t position;
  };
  std::vector<Key> keys(scores.size());
  for (std::size_t i = 0; i < scores.size(); ++i) keys[i] = {scores[i], i};
  const auto before = [](const Key& a, const Key& b) {
    return a.score > b.score || (a.score == b.score && a.position < b.position);
  };
  const std::size_t kept = std::min(top_k, keys.size());
  std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(kept), keys.end(),
                    before);
  std::vector<std::size_t> positions(kept);
  for (std::size_t i = 0; i < kept; ++i) positions[i] = keys[i].position;
  return positions;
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

// A 64-bit digest of an id from its length and its first and last eight
// bytes, so that the linear search below compares one integer per relevant
// document and the strings themselves only where the digests agree.  Equal
// ids have equal digests, so the answers are those of comparing every pair
// of strings.
std::uint64_t digest(const std::string& id) {
  const std::size_t n = id.size();
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  if (n >= 8) {
    std::memcpy(&head, id.data(), 8);
    std::memcpy(&tail, id.data() + n - 8, 8);
  } else {
    std::memcpy(&head, id.data(), n);
  }
  return (head * 0x9E3779B97F4A7C15ull) ^ (tail * 0xC2B2AE3D27D4EB4Full) ^ n;
}

// Which of the examined ids equal some relevant id, found once per entry
// and shared by the passes that need it.  The relevant ids go into an
// open-addressing table keyed by their digests (linear probing, at most half
// full); an examined id is relevant exactly when some relevant id with the
// same digest is equal to it, which is what comparing it with every relevant
// id would answer.
std::vector<char> relevance_of(std::span<const RankedResult> examined,
                               std::span<const std::string> relevant_docs) {
  std::vector<char> relevant(examined.size(), 0);
  if (relevant_docs.empty() || examined.empty()) return relevant;
  std::size_t capacity = 16;
  while (capacity < 2 * relevant_docs.size()) capacity *= 2;
  const unsigned shift = 64 - static_cast<unsigned>(std::countr_zero(capacity));
  const std::size_t mask = capacity - 1;
  const auto home = [shift](std::uint64_t h) {
    return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ull) >> shift);
  };
  struct Slot {
    std::uint64_t digest;
    const std::string* id;  // null: empty
  };
  std::vector<Slot> slots(capacity, Slot{0, nullptr});
  for (const std::string& id : relevant_docs) {
    const std::uint64_t h = digest(id);
    std::size_t i = home(h);
    while (slots[i].id != nullptr) i = (i + 1) & mask;
    slots[i] = Slot{h, &id};
  }
  for (std::size_t e = 0; e < examined.size(); ++e) {
    const std::string& id = examined[e].document_id;
    const std::uint64_t h = digest(id);
    for (std::size_t i = home(h); slots[i].id != nullptr; i = (i + 1) & mask) {
      if (slots[i].digest == h && *slots[i].id == id) {
        relevant[e] = 1;
        break;
      }
    }
  }
  return relevant;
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
  // The kept records are the first top_k, whatever their similarities, so
  // all of them are taken before any similarity is computed; each record's
  // penalty depends only on the embeddings of the records before it.
  std::vector<RankedResult> kept;
  kept.reserve(std::min(top_k, ranked.size()));
  for (RankedResult& r : ranked) {
    if (kept.size() == top_k) break;
    kept.push_back(std::move(r));
  }
  // The records not kept are released now, before the similarity work, so
  // that its buffers can reuse their memory.
  ranked = std::vector<RankedResult>();
  const std::vector<float> largest = largest_similarities(kept);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    RankedResult& r = kept[i];
    const float m = largest[i];
    r.relevance_score = lowered(r.relevance_score, diversity_weight * m);
    r.diversity_score = 1.0f - m;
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
  const std::vector<char> relevant = relevance_of(examined, relevant_docs);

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
  for (const RankedResult& r : examined) diversity = diversity + r.diversity_score;
  out.diversity_score = t == 0 ? 0.0f : diversity / static_cast<float>(t);
  return out;
}

std::vector<RankedRow> RetrievalRanker::rank_and_diversify_rows(
    const CandidateColumns& candidates, std::size_t top_k) const {
  const std::size_t n = candidates.count;
  std::vector<float> relevance(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float p1 = (candidates.bm25 ? candidates.bm25[i] : 0.0f) * bm25_weight;
    const float p2 = (candidates.semantic ? candidates.semantic[i] : 0.0f) * semantic_weight;
    const float s = p1 + p2;
    const float p3 = (candidates.recency ? candidates.recency[i] : 0.0f) * recency_weight;
    relevance[i] = s + p3;
  }
  const std::vector<std::size_t> kept = first_in_order(relevance, top_k);
  const std::size_t k = kept.size();

  std::vector<float> largest(k, 0.0f);
  const EmbeddingBatch& embeddings = *candidates.embeddings;
  const std::size_t width = k == 0 ? 0 : embeddings.row_size(kept[0]);
  if (k >= 2 && width > 0) {
    EmbeddingBatch rows;
    rows.reserve(k, k * width);
    for (std::size_t i : kept) rows.push_row(embeddings.row(i));
    std::vector<std::size_t> members(k);
    for (std::size_t a = 0; a < k; ++a) members[a] = a;
    raise_to_largest_similarities(rows, width, members, largest);
  }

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

}  // namespace zovudaveviv
