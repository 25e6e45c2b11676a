// AVX-512 kernel of the pairwise dot products: the shared kernel body
// (pairwise_tiles.inc) over 16-lane registers.
// -mavx512f makes FMA instructions available, but -ffp-contract=off keeps
// the compiler from fusing, and no FMA intrinsic is used.
#include "pairwise_avx512.h"

#include <immintrin.h>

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

#include "pairwise_tiles.inc"

}  // namespace zovudaveviv::avx512
