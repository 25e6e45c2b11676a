// Embedding-quality and retrieval metrics.
//
// Numeric contract: binary32 throughout, each operation rounded on its own,
// sums accumulated sequentially in the documented index order.  This file is
// compiled with -ffp-contract=off and without fast-math so that the compiler
// neither fuses a multiply into an add nor reorders a sum; vectorisation is
// only ever across independent sums (one lane per component or per pair).
#include "metrics.h"

#include <math.h>  // ::log2f, the C library's binary32 logarithm

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "fault.h"
#include "pairwise.h"

static_assert(FLT_EVAL_METHOD == 0, "binary32 arithmetic must not be widened");

namespace zovudaveviv {
namespace {

// Writes the unit-length form of `row` to `out` (same length).
void normalize_into(std::span<const float> row, float* out) {
  float s = -0.0f;
  for (float x : row) s = s + x * x;
  if (s > 0.0f) {
    const float norm = std::sqrt(s);
    for (std::size_t k = 0; k < row.size(); ++k) out[k] = row[k] / norm;
  } else {
    for (std::size_t k = 0; k < row.size(); ++k) out[k] = row[k];
  }
}

// The normalised copy of a batch, with the same row boundaries.
EmbeddingBatch normalize_batch(const EmbeddingBatch& batch) {
  EmbeddingBatch unit;
  unit.reserve(batch.size(), batch.value_count());
  std::vector<float>& values = unit.values();
  for (std::size_t r = 0; r < batch.size(); ++r) {
    const std::span<const float> row = batch.row(r);
    const std::size_t start = values.size();
    values.resize(start + row.size());
    normalize_into(row, values.data() + start);
    unit.end_row();
  }
  return unit;
}

// Number of unordered pairs of n rows, rounded to the nearest binary32.
float pair_count(std::size_t n) {
  const std::uint64_t rows = n;
  const std::uint64_t pairs =
      (rows % 2 == 0) ? (rows / 2) * (rows - 1) : rows * ((rows - 1) / 2);
  return static_cast<float>(pairs);
}

}  // namespace

Embedding normalize_embedding(std::span<const float> row) {
  Embedding out(row.size());
  normalize_into(row, out.data());
  return out;
}

float dot_product(std::span<const float> a, std::span<const float> b) {
  const std::size_t m = a.size() < b.size() ? a.size() : b.size();
  float acc = -0.0f;
  for (std::size_t k = 0; k < m; ++k) acc = acc + a[k] * b[k];
  return acc;
}

namespace {

// Similarities kept between distinctiveness's two passes (64 MiB at most);
// a larger batch computes them again for the second pass, which gives the
// same values.
constexpr std::size_t kMaxKeptSimilarities = std::size_t{1} << 24;

// The sums the pairwise metrics take over the signed similarities
// dot_product(U[i], U[j]) of all pairs i < j of a normalised batch, each
// formed in pair order.
struct PairwiseSums {
  float absolute_total = 0.0f;  // isotropy: +0.0 + |s| + ...
  float mean = 0.0f;            // distinctiveness: (-0.0 + s + ...) / P
  float spread = 0.0f;          // sqrt((-0.0 + (s - mean)^2 + ...) / P)
};

PairwiseSums pairwise_sums(const EmbeddingBatch& unit, bool with_spread) {
  const std::size_t n = unit.size();
  const PairwiseDots dots(unit);
  const std::uint64_t count = static_cast<std::uint64_t>(n) * (n - 1) / 2;
  const bool keep = with_spread && count <= kMaxKeptSimilarities;
  std::vector<float> kept;
  if (keep) kept.reserve(static_cast<std::size_t>(count));

  PairwiseSums sums;
  float total = 0.0f;
  float sum = -0.0f;
  dots.for_each_row([&](std::size_t, std::span<const float> row) {
    for (float s : row) {
      total = total + std::fabs(s);
      sum = sum + s;
    }
    if (keep) kept.insert(kept.end(), row.begin(), row.end());
  });
  sums.absolute_total = total;
  if (!with_spread) return sums;

  const float pairs = pair_count(n);
  const float mean = sum / pairs;
  float squares = -0.0f;
  const auto add_squares = [&squares, mean](std::span<const float> values) {
    for (float s : values) {
      const float t = s - mean;
      squares = squares + t * t;
    }
  };
  if (keep) {
    add_squares(kept);
  } else {
    dots.for_each_row([&](std::size_t, std::span<const float> row) { add_squares(row); });
  }
  sums.mean = mean;
  sums.spread = std::sqrt(squares / pairs);
  return sums;
}

float isotropy_from(const PairwiseSums& sums, std::size_t n) {
  const float mean = sums.absolute_total / pair_count(n);
  // fmin/fmax return the non-NaN operand, so a NaN mean caps to 1.0.
  const float capped = std::fmin(mean, 1.0f);
  return std::fmax(1.0f - capped, 0.0f);
}

float distinctiveness_from(const PairwiseSums& sums) {
  const float raw = (1.0f - std::fabs(sums.mean)) * (sums.spread + 1.0f);
  // Plain comparisons, so a NaN raw value is returned as NaN.
  if (raw < 0.0f) return 0.0f;
  if (raw > 1.0f) return 1.0f;
  return raw;
}

// Both pairwise metrics have nothing to measure without two rows and a
// non-empty first row.
bool has_pairs(const EmbeddingBatch& embeddings) {
  return embeddings.size() >= 2 && embeddings.row_size(0) != 0;
}

}  // namespace

float compute_isotropy(const EmbeddingBatch& embeddings) {
  if (!has_pairs(embeddings)) return 0.0f;
  const EmbeddingBatch unit = normalize_batch(embeddings);
  return isotropy_from(pairwise_sums(unit, false), embeddings.size());
}

float compute_coverage(const EmbeddingBatch& embeddings) {
  const std::size_t n = embeddings.size();
  if (n < 2) return 0.0f;
  const std::size_t d = embeddings.row_size(0);
  if (d == 0) return 0.0f;
  const float count = static_cast<float>(n);

  std::vector<float> centroid(d, 0.0f);
  for (std::size_t r = 0; r < n; ++r) {
    const std::span<const float> row = embeddings.row(r);
    if (row.size() > d) {
      fault("index out of bounds: the len is " + std::to_string(d) +
            " but the index is " + std::to_string(d));
    }
    for (std::size_t k = 0; k < row.size(); ++k) centroid[k] = centroid[k] + row[k];
  }
  for (float& c : centroid) c = c / count;

  // Rows shorter than d add nothing for their missing components; the
  // divisor stays the number of all rows.
  std::vector<float> variance(d, 0.0f);
  for (std::size_t r = 0; r < n; ++r) {
    const std::span<const float> row = embeddings.row(r);
    for (std::size_t k = 0; k < row.size(); ++k) {
      const float t = row[k] - centroid[k];
      variance[k] = variance[k] + t * t;
    }
  }
  for (float& v : variance) v = v / count;

  float total = -0.0f;
  for (float v : variance) total = total + v;
  const float mean_variance = total / static_cast<float>(d);
  const float coverage = mean_variance / (mean_variance + 1.0f);
  return std::fmin(coverage, 1.0f);
}

// ---------------------------------------------------------------------------
// Distinctiveness, drift and the composite quality score

float compute_distinctiveness(const EmbeddingBatch& embeddings) {
  if (!has_pairs(embeddings)) return 0.0f;
  const EmbeddingBatch unit = normalize_batch(embeddings);
  // The variance is a second pass over the same similarities after the mean
  // is known (a one-pass update rounds differently).
  return distinctiveness_from(pairwise_sums(unit, true));
}

float detect_drift(const EmbeddingBatch& baseline, const EmbeddingBatch& current) {
  if (baseline.empty() || current.empty()) return 0.0f;
  const float isotropy_b = compute_isotropy(baseline);
  const float coverage_b = compute_coverage(baseline);
  const float distinct_b = compute_distinctiveness(baseline);
  const float isotropy_c = compute_isotropy(current);
  const float coverage_c = compute_coverage(current);
  const float distinct_c = compute_distinctiveness(current);

  // Each change is relative to the baseline value plus one, so drift is not
  // symmetric in its two batches.
  const float d_isotropy = std::fabs(isotropy_b - isotropy_c) / (isotropy_b + 1.0f);
  const float d_coverage = std::fabs(coverage_b - coverage_c) / (coverage_b + 1.0f);
  const float d_distinct = std::fabs(distinct_b - distinct_c) / (distinct_b + 1.0f);
  return ((d_isotropy + d_coverage) + d_distinct) / 3.0f;
}

float compute_quality_score(const EmbeddingBatch& embeddings) {
  if (embeddings.empty()) return 0.0f;
  // Isotropy and distinctiveness share one pass over the pairs; the values
  // are those of compute_isotropy and compute_distinctiveness.
  float isotropy = 0.0f;
  float distinct = 0.0f;
  if (has_pairs(embeddings)) {
    const EmbeddingBatch unit = normalize_batch(embeddings);
    const PairwiseSums sums = pairwise_sums(unit, true);
    isotropy = isotropy_from(sums, embeddings.size());
    distinct = distinctiveness_from(sums);
  }
  const float coverage = compute_coverage(embeddings);
  const float score = ((isotropy * 0.4f) + (coverage * 0.3f)) + (distinct * 0.3f);
  if (score < 0.0f) return 0.0f;
  if (score > 1.0f) return 1.0f;
  return score;
}

// ---------------------------------------------------------------------------
// Retrieval metrics

namespace {

using IdSet = std::unordered_set<std::uint64_t>;

IdSet id_set(std::span<const std::uint64_t> ids) {
  IdSet set;
  set.reserve(ids.size());
  set.insert(ids.begin(), ids.end());
  return set;
}

// Number of ids in both sets, looking up each id of the smaller set in the
// larger one.
std::size_t common_count(const IdSet& a, const IdSet& b) {
  const IdSet& small = a.size() <= b.size() ? a : b;
  const IdSet& large = a.size() <= b.size() ? b : a;
  std::size_t count = 0;
  for (std::uint64_t id : small) count += large.count(id);
  return count;
}

// Gain divisor of ranked position `index` (0-based): max(log2(index + 1), 1),
// so positions 0 and 1 are both undiscounted.
float discount(std::uint64_t index) {
  return std::fmax(::log2f(static_cast<float>(index) + 1.0f), 1.0f);
}

float cap_one(float x) { return x > 1.0f ? 1.0f : x; }

}  // namespace

RetrievalMetrics compute_retrieval_metrics(std::span<const std::uint64_t> retrieved,
                                           std::span<const std::uint64_t> relevant,
                                           std::uint64_t top_k) {
  const IdSet retrieved_set = id_set(retrieved);
  const IdSet relevant_set = id_set(relevant);
  const std::size_t hits = common_count(retrieved_set, relevant_set);
  const std::uint64_t cutoff =
      top_k < retrieved.size() ? top_k : static_cast<std::uint64_t>(retrieved.size());

  // Precision looks only inside the cutoff, and an id retrieved twice there
  // is one hit.
  float precision = 0.0f;
  if (cutoff > 0) {
    IdSet found;
    for (std::uint64_t i = 0; i < cutoff; ++i) {
      if (relevant_set.count(retrieved[i])) found.insert(retrieved[i]);
    }
    precision = static_cast<float>(found.size()) / static_cast<float>(cutoff);
  }

  // Recall's denominator counts repeated relevant ids; its numerator does not.
  float recall = 0.0f;
  if (!relevant.empty()) {
    recall = static_cast<float>(hits) / static_cast<float>(relevant.size());
  }

  float f1 = 0.0f;
  if (precision + recall > 0.0f) {
    const float product = precision * recall;
    f1 = (product + product) / (precision + recall);
  }

  // The reciprocal rank scans the whole list, whatever the cutoff.
  float mrr = 0.0f;
  if (!relevant_set.empty()) {
    for (std::size_t i = 0; i < retrieved.size(); ++i) {
      if (relevant_set.count(retrieved[i])) {
        mrr = 1.0f / (static_cast<float>(i) + 1.0f);
        break;
      }
    }
  }

  // Every relevant occurrence inside the cutoff adds its gain, repeats too.
  float dcg = 0.0f;
  if (top_k > 0 && !relevant_set.empty()) {
    for (std::uint64_t i = 0; i < cutoff; ++i) {
      if (relevant_set.count(retrieved[i])) dcg = dcg + 1.0f / discount(i);
    }
  }
  const std::uint64_t ideal =
      top_k < relevant.size() ? top_k : static_cast<std::uint64_t>(relevant.size());
  float idcg = -0.0f;
  for (std::uint64_t i = 0; i < ideal; ++i) idcg = idcg + 1.0f / discount(i);
  float ndcg = idcg > 0.0f ? dcg / idcg : 0.0f;
  ndcg = std::fmin(std::fmax(ndcg, 0.0f), 1.0f);

  return RetrievalMetrics{cap_one(precision), cap_one(recall), cap_one(f1), cap_one(mrr), ndcg};
}

}  // namespace zovudaveviv
