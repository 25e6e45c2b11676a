// AVX-512 kernel of the pairwise dot products: the shared kernel body
// (pairwise_tiles.inc) over 16-lane registers, and the row fold
// (row_lanes.inc) over eight binary64 lanes.
// -mavx512f makes FMA instructions available, but -ffp-contract=off keeps
// the compiler from fusing, and no FMA intrinsic is used.
#include "pairwise_avx512.h"

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>

static_assert(FLT_EVAL_METHOD == 0, "binary32 arithmetic must not be widened");

namespace zovudaveviv::avx512 {

struct V {
  using Reg = __m512;
  static constexpr std::size_t kLanes = 16;
  // 16 accumulators + 2 block registers + 1 broadcast of the 32 registers;
  // each block register loaded serves 8 products.
  static constexpr int kTileRows = 8;
  static constexpr int kTileBlocks = 2;
  static constexpr std::size_t kChunk = 2048;  // 2 blocks x 16 x 2048 floats = 256 KB
  static Reg splat(float x) { return _mm512_set1_ps(x); }
  static Reg load(const float* p) { return _mm512_loadu_ps(p); }
  static Reg add(Reg a, Reg b) { return _mm512_add_ps(a, b); }
  static Reg mul(Reg a, Reg b) { return _mm512_mul_ps(a, b); }
  static Reg div(Reg a, Reg b) { return _mm512_div_ps(a, b); }
  static void store(float* p, Reg a) { _mm512_storeu_ps(p, a); }
};

// Eight binary64 row sums of the row fold.
struct W {
  using Sums = __m512d;
  static Sums load_sums(const double* p) { return _mm512_loadu_pd(p); }
  static void store_sums(double* p, Sums s) { _mm512_storeu_pd(p, s); }
  // The zero-masked form with every lane kept: _mm512_cvtps_pd's undefined
  // pass-through operand trips GCC 12's maybe-uninitialized warning.
  static Sums widen(__m256 x) { return _mm512_maskz_cvtps_pd(static_cast<__mmask8>(0xFF), x); }
  static Sums add_sums(Sums a, Sums b) { return _mm512_add_pd(a, b); }
};

#include "pairwise_tiles.inc"
#include "row_lanes.inc"

}  // namespace zovudaveviv::avx512
