// Embedding-quality and retrieval metrics.
//
// Numeric contract: binary32 throughout, each operation rounded on its own,
// sums accumulated sequentially in the documented index order.  This file is
// compiled with -ffp-contract=off and without fast-math so that the compiler
// neither fuses a multiply into an add nor reorders a sum; vectorisation is
// only ever across independent sums (one lane per component or per pair).
#include "metrics.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>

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
  unit.reserve(batch.size(), batch.values().size());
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

float compute_isotropy(const EmbeddingBatch& embeddings) {
  const std::size_t n = embeddings.size();
  if (n < 2 || embeddings.row_size(0) == 0) return 0.0f;
  const EmbeddingBatch unit = normalize_batch(embeddings);
  float total = 0.0f;
  PairwiseDots(unit).for_each_row([&total](std::size_t, std::span<const float> dots) {
    for (float s : dots) total = total + std::fabs(s);
  });
  const float mean = total / pair_count(n);
  // fmin/fmax return the non-NaN operand, so a NaN mean caps to 1.0.
  const float capped = std::fmin(mean, 1.0f);
  return std::fmax(1.0f - capped, 0.0f);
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

}  // namespace zovudaveviv
