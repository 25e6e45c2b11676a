// Operations on single vectors; see vector_ops.h for the numeric contract.
// Portable code only: the per-instruction-set kernels reproduce these
// operations lane by lane in their own files.
#include "vector_ops.h"

#include <cfloat>
#include <cstddef>

static_assert(FLT_EVAL_METHOD == 0, "binary32 arithmetic must not be widened");

namespace zovudaveviv {

float dot_product(std::span<const float> a, std::span<const float> b) {
  const std::size_t m = a.size() < b.size() ? a.size() : b.size();
  float acc = -0.0f;
  for (std::size_t k = 0; k < m; ++k) acc = acc + a[k] * b[k];
  return acc;
}

}  // namespace zovudaveviv
