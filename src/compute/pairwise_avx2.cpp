// AVX2 kernel of the pairwise dot products: the shared kernel body
// (pairwise_tiles.inc) over 8-lane registers.
// Built with -mavx2 and without -mfma, so nothing can fuse a multiply into an add.
#include "pairwise_avx2.h"

#include <immintrin.h>

#include <cfloat>
#include <cmath>
#include <cstddef>

static_assert(FLT_EVAL_METHOD == 0, "binary32 arithmetic must not be widened");

namespace zovudaveviv::avx2 {

struct V {
  using Reg = __m256;
  static constexpr std::size_t kLanes = 8;
  // 8 accumulators + 2 block registers + broadcast and product of the 16
  // registers; larger tiles spill.
  static constexpr int kTileRows = 4;
  static constexpr int kTileBlocks = 2;
  static constexpr std::size_t kChunk = 4096;  // 2 blocks x 8 x 4096 floats = 256 KB
  static Reg splat(float x) { return _mm256_set1_ps(x); }
  static Reg load(const float* p) { return _mm256_loadu_ps(p); }
  static Reg add(Reg a, Reg b) { return _mm256_add_ps(a, b); }
  static Reg mul(Reg a, Reg b) { return _mm256_mul_ps(a, b); }
  static Reg div(Reg a, Reg b) { return _mm256_div_ps(a, b); }
  static void store(float* p, Reg a) { _mm256_storeu_ps(p, a); }
};

#include "pairwise_tiles.inc"

}  // namespace zovudaveviv::avx2
