// Embedding-quality and retrieval metrics over native vectors.
//
// Numeric contract: every value is IEEE binary32, every product and every
// sum is rounded on its own (no fused multiply-add, built with
// -ffp-contract=off), every sum is accumulated one term at a time in the
// order documented on each function, and integer counts are converted to the
// nearest binary32 value before they divide.  The one exception is the long
// sums of the batch metrics (over all pairs, or over all rows): they
// accumulate binary32 terms, widened exactly, in binary64, divide by the
// exact count in binary64 and round the quotient once to binary32, because a
// binary32 running total over millions of terms stops growing once its
// spacing exceeds the terms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "embedding.h"

namespace zovudaveviv {

// Writes the unit-length copy of a row to out[0 .. row.size()): each
// component divided by the binary32 square root of the sequential sum of
// squares.  A row whose sum of squares is not positive (all zeros, or NaN)
// is copied unchanged.
void normalize_into(std::span<const float> row, float* out);

// The normalised copy of a batch (normalize_into of every row), with the
// same row boundaries.
EmbeddingBatch normalize_batch(const EmbeddingBatch& batch);

// The batch metrics of one batch on the calling thread: each is the
// whole-batch computation of pair_sums.h run with one worker, so it starts
// no thread and gives the bits the threaded entry points give.  Each takes
// its batches over and releases them once their rows are read, before the
// passes over the pairs.

// 1 - mean |cos| over all unordered pairs, clamped to [0, 1]; 0.0 for fewer
// than two rows or an empty first row.  The mean is a long sum.
float compute_isotropy(EmbeddingBatch&& embeddings);

// Mean per-component variance v mapped to v / (v + 1).  Each component's
// centroid and variance are long sums over the rows in batch order (the
// squares (row[k] - c[k])^2 themselves binary32, with the binary32 centroid);
// the sum over the d variances is binary32.  Faults when a row is longer than
// the first row.
float compute_coverage(EmbeddingBatch&& embeddings);

// Separation of a batch from its signed pairwise cosines: with mean m and
// population standard deviation s over all unordered pairs (i < j, row-major
// pair order), (1 - |m|) * (s + 1) clamped to [0, 1].  The mean and the
// variance (of the binary32 terms (s_ij - m)^2, with the binary32 mean) are
// long sums.  A NaN anywhere in a pair is returned as NaN.  0.0 for fewer
// than two rows or an empty first row.
float compute_distinctiveness(EmbeddingBatch&& embeddings);

// Mean relative change of isotropy, coverage and distinctiveness from
// `baseline` to `current`, each change divided by the baseline value plus
// one.  0.0 when either batch has no rows.  Faults like compute_coverage.
float detect_drift(EmbeddingBatch&& baseline, EmbeddingBatch&& current);

// 0.4 * isotropy + 0.3 * coverage + 0.3 * distinctiveness, clamped to
// [0, 1] (NaN passes through).  0.0 for an empty batch.  Faults like
// compute_coverage.
float compute_quality_score(EmbeddingBatch&& embeddings);

// Coverage's per-component long sums over one row, each component its own
// binary64 sum (where the AVX2 kernels are chosen they take whole blocks of
// eight components, one lane each, with the portable loop's bits):
// sums[k] = sums[k] + row[k] ...
void add_widened(std::span<const float> row, double* sums);

// ... and sums[k] = sums[k] + t * t, t = row[k] - centre[k], both binary32.
void add_squares(std::span<const float> row, const float* centre, double* sums);

// Evaluation of one ranked list of document ids against the relevant ids.
struct RetrievalMetrics {
  float precision;
  float recall;
  float f1_score;
  float mrr;
  float ndcg;
};

// With t = min(top_k, retrieved.size()):
//   precision: distinct relevant ids among the first t retrieved, over t;
//   recall:    distinct ids common to both whole lists, over relevant.size();
//   f1_score:  2pr / (p + r);
//   mrr:       1 / (1 + index of the first relevant entry), whole list;
//   ndcg:      DCG of the first t entries over the ideal DCG of
//              min(top_k, relevant.size()) relevant positions, with the
//              discount of index i being max(log2f(i + 1), 1).
RetrievalMetrics compute_retrieval_metrics(std::span<const std::uint64_t> retrieved,
                                           std::span<const std::uint64_t> relevant,
                                           std::uint64_t top_k);

}  // namespace zovudaveviv
