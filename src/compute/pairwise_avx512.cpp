// AVX-512 kernel of the pairwise dot products: the shared kernel body
// (pairwise_tiles.inc) over 16-lane registers.
// -mavx512f makes FMA instructions available, but -ffp-contract=off keeps
// the compiler from fusing, and no FMA intrinsic is used.
#include "pairwise_avx512.h"

#include <immintrin.h>

#include <cfloat>
#include <cstddef>

static_assert(FLT_EVAL_METHOD == 0, "binary32 arithmetic must not be widened");

namespace zovudaveviv::avx512 {

struct V {
  using Reg = __m512;
  static constexpr std::size_t kLanes = 16;
  static Reg splat(float x) { return _mm512_set1_ps(x); }
  static Reg load(const float* p) { return _mm512_loadu_ps(p); }
  static Reg add(Reg a, Reg b) { return _mm512_add_ps(a, b); }
  static Reg mul(Reg a, Reg b) { return _mm512_mul_ps(a, b); }
  static void store(float* p, Reg a) { _mm512_storeu_ps(p, a); }
};

#include "pairwise_tiles.inc"

}  // namespace zovudaveviv::avx512
