// AVX2 kernel of the pairwise dot products: the shared kernel body
// (pairwise_tiles.inc) over 8-lane registers, and the row fold
// (row_lanes.inc) over eight binary64 lanes in two registers.
// Built with -mavx2 and without -mfma, so nothing can fuse a multiply into an add.
#include "pairwise_avx2.h"

#include <immintrin.h>

#include <algorithm>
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

// Eight binary64 row sums of the row fold, in two registers of four.
struct W {
  struct Sums {
    __m256d low;
    __m256d high;
  };
  static Sums load_sums(const double* p) { return {_mm256_loadu_pd(p), _mm256_loadu_pd(p + 4)}; }
  static void store_sums(double* p, Sums s) {
    _mm256_storeu_pd(p, s.low);
    _mm256_storeu_pd(p + 4, s.high);
  }
  static Sums widen(__m256 x) {
    return {_mm256_cvtps_pd(_mm256_castps256_ps128(x)),
            _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1))};
  }
  static Sums add_sums(Sums a, Sums b) {
    return {_mm256_add_pd(a.low, b.low), _mm256_add_pd(a.high, b.high)};
  }
};

#include "pairwise_tiles.inc"
#include "row_lanes.inc"

}  // namespace zovudaveviv::avx2
