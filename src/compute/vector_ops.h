// Operations on single vectors that the kernels and the metrics built on
// them share.  This is the bottom of the computation layer: it includes
// nothing of this project and may not include anything above it.
//
// Numeric contract: binary32, each product and each sum rounded on its own
// (no fused multiply-add; built with -ffp-contract=off), sums taken one term
// at a time in index order.
#pragma once

#include <span>

namespace zovudaveviv {

// Sum of a[k] * b[k] over the common prefix of the two rows, in index order,
// starting from -0.0.
float dot_product(std::span<const float> a, std::span<const float> b);

}  // namespace zovudaveviv
