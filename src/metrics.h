// Embedding-quality and retrieval metrics over native vectors.
//
// Numeric contract: every value is IEEE binary32, every product and every
// sum is rounded on its own (no fused multiply-add, built with
// -ffp-contract=off), every sum is accumulated one term at a time in the
// order documented on each function, and integer counts are converted to the
// nearest binary32 value before they divide.
#pragma once

#include <span>

#include "embedding.h"

namespace zovudaveviv {

// Unit-length copy of a row: each component divided by the binary32 square
// root of the sequential sum of squares.  A row whose sum of squares is not
// positive (all zeros, or NaN) is copied unchanged.
Embedding normalize_embedding(std::span<const float> row);

// Sum of a[k] * b[k] over the common prefix of the two rows, in index order,
// starting from -0.0.
float dot_product(std::span<const float> a, std::span<const float> b);

// 1 - mean |cos| over all unordered pairs, clamped to [0, 1]; 0.0 for fewer
// than two rows or an empty first row.
float compute_isotropy(const EmbeddingBatch& embeddings);

// Mean per-component variance v mapped to v / (v + 1).  Faults when a row is
// longer than the first row.
float compute_coverage(const EmbeddingBatch& embeddings);

}  // namespace zovudaveviv
