// Embedding-quality and retrieval metrics: normalisation, coverage's
// per-component steps, the calling thread's entry to the batch metrics
// (whose one computation lives in pair_sums.cpp) and the retrieval metrics.
//
// Numeric contract: binary32 throughout, each operation rounded on its own,
// sums accumulated sequentially in the documented index order; the long sums
// of isotropy, distinctiveness and coverage accumulate their binary32 terms
// in binary64 (pairs: row sums, then over rows) and round once.  This file is
// compiled with -ffp-contract=off and without fast-math so that the compiler
// neither fuses a multiply into an add nor reorders a sum; vectorisation is
// only ever across independent sums (one lane per component or per pair).
#include "metrics.h"

#include <math.h>  // ::log2f, the C library's binary32 logarithm

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cpu.h"
#include "fault.h"
#include "id_table.h"
#include "pair_sums.h"
#include "pairwise.h"

#if defined(ZOVUDAVEVIV_HAVE_AVX2)
#include "metrics_avx2.h"
#endif

static_assert(FLT_EVAL_METHOD == 0, "binary32 arithmetic must not be widened");

namespace zovudaveviv {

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

namespace {

// Coverage's per-component long sums over one row.  Components are
// independent sums, so the AVX2 kernels take whole blocks of them when the
// column family runs AVX2 (see cpu.h); the portable loops finish the rest
// (and do all of it otherwise).
struct ColumnKernels {
  std::size_t (*add_widened)(const float*, std::size_t, double*) = nullptr;
  std::size_t (*add_squares)(const float*, const float*, std::size_t, double*) = nullptr;
};

ColumnKernels column_kernels() {
  ColumnKernels kernels;
#if defined(ZOVUDAVEVIV_HAVE_AVX2)
  if (cpu::chosen(cpu::Family::kColumns) >= cpu::Simd::kAvx2) {
    kernels.add_widened = avx2::add_widened_blocks;
    kernels.add_squares = avx2::add_squares_blocks;
  }
#endif
  return kernels;
}

}  // namespace

// sums[k] = sums[k] + row[k] in binary64, for every component of the row.
void add_widened(std::span<const float> row, double* sums) {
  const ColumnKernels& kernels = column_kernels();
  std::size_t k = kernels.add_widened ? kernels.add_widened(row.data(), row.size(), sums) : 0;
  for (; k < row.size(); ++k) sums[k] = sums[k] + row[k];
}

// sums[k] = sums[k] + t * t, t = row[k] - centre[k], both binary32.
void add_squares(std::span<const float> row, const float* centre, double* sums) {
  const ColumnKernels& kernels = column_kernels();
  std::size_t k =
      kernels.add_squares ? kernels.add_squares(row.data(), centre, row.size(), sums) : 0;
  for (; k < row.size(); ++k) {
    const float t = row[k] - centre[k];
    const float square = t * t;
    sums[k] = sums[k] + static_cast<double>(square);
  }
}

// ---------------------------------------------------------------------------
// The batch metrics on the calling thread

namespace {

// The batch is handed to the run, which normalises a converted copy in
// place (one copy of the rows, not two) and releases any other once its
// rows are read, before the passes over the pairs take their memory: that
// copy then goes back to the allocator for them to reuse, so that a call
// neither holds both at once nor, with the allocator trimming the large
// free block they leave, touches fresh pages for all of them on every call.
BatchQuality one_worker(EmbeddingBatch&& embeddings, bool isotropy, bool coverage,
                        bool distinctiveness) {
  BatchQuality q;
  BatchQualityRun run(std::move(embeddings), isotropy, coverage, distinctiveness, Workers{});
  embeddings = EmbeddingBatch();
  run.finish(Workers{}, &q);
  return q;
}

}  // namespace

float compute_isotropy(EmbeddingBatch&& embeddings) {
  return one_worker(std::move(embeddings), true, false, false).isotropy;
}

float compute_coverage(EmbeddingBatch&& embeddings) {
  return one_worker(std::move(embeddings), false, true, false).coverage;
}

float compute_distinctiveness(EmbeddingBatch&& embeddings) {
  return one_worker(std::move(embeddings), false, false, true).distinctiveness;
}

float detect_drift(EmbeddingBatch&& baseline, EmbeddingBatch&& current) {
  if (baseline.empty() || current.empty()) return 0.0f;
  // The baseline first, so that its fault is the one raised when both have one.
  const BatchQuality b = one_worker(std::move(baseline), true, true, true);
  const BatchQuality c = one_worker(std::move(current), true, true, true);
  return finish_drift(b, c);
}

float compute_quality_score(EmbeddingBatch&& embeddings) {
  if (embeddings.empty()) return 0.0f;
  return finish_quality_score(one_worker(std::move(embeddings), true, true, true));
}

// ---------------------------------------------------------------------------
// Retrieval metrics

namespace {

// Number of ids in both sets, looking up each id of the smaller set in the
// larger one.
std::size_t common_count(const IdSet& a, const IdSet& b) {
  const IdSet& small = a.size() <= b.size() ? a : b;
  const IdSet& large = a.size() <= b.size() ? b : a;
  std::size_t count = 0;
  small.for_each([&](std::uint64_t id) { count += large.contains(id) ? 1 : 0; });
  return count;
}

// Gain divisor of ranked position `index` (0-based): max(log2(index + 1), 1),
// so positions 0 and 1 are both undiscounted.
float compute_discount(std::uint64_t index) {
  return std::fmax(::log2f(static_cast<float>(index) + 1.0f), 1.0f);
}

// The discounts of the first positions, computed once with the same log2f
// (a pure function), since every call needs them.
constexpr std::size_t kTabulatedDiscounts = 256;

float discount(std::uint64_t index) {
  static const std::array<float, kTabulatedDiscounts> table = [] {
    std::array<float, kTabulatedDiscounts> t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = compute_discount(i);
    return t;
  }();
  return index < kTabulatedDiscounts ? table[index] : compute_discount(index);
}

float cap_one(float x) { return x > 1.0f ? 1.0f : x; }

}  // namespace

RetrievalMetrics compute_retrieval_metrics(std::span<const std::uint64_t> retrieved,
                                           std::span<const std::uint64_t> relevant,
                                           std::uint64_t top_k) {
  const IdSet retrieved_set(retrieved);
  const IdSet relevant_set(relevant);
  const std::size_t hits = common_count(retrieved_set, relevant_set);
  const std::uint64_t cutoff =
      top_k < retrieved.size() ? top_k : static_cast<std::uint64_t>(retrieved.size());

  // Precision looks only inside the cutoff, and an id retrieved twice there
  // is one hit.
  float precision = 0.0f;
  if (cutoff > 0) {
    IdSet found(static_cast<std::size_t>(std::min<std::uint64_t>(cutoff, relevant_set.size())));
    for (std::uint64_t i = 0; i < cutoff; ++i) {
      if (relevant_set.contains(retrieved[i])) found.insert(retrieved[i]);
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
      if (relevant_set.contains(retrieved[i])) {
        mrr = 1.0f / (static_cast<float>(i) + 1.0f);
        break;
      }
    }
  }

  // Every relevant occurrence inside the cutoff adds its gain, repeats too.
  float dcg = 0.0f;
  if (top_k > 0 && !relevant_set.empty()) {
    for (std::uint64_t i = 0; i < cutoff; ++i) {
      if (relevant_set.contains(retrieved[i])) dcg = dcg + 1.0f / discount(i);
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
