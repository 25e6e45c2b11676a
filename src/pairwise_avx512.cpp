// AVX-512 kernel of the pairwise dot products.
//
// Numeric contract: one lane per pair.  A lane's accumulator starts at
// -0.0 and, for k = 0 .. d-1 in order, receives acc + (a[k] * b[k]) as two
// separately rounded binary32 instructions (vmulps, then vaddps; -mavx512f
// makes FMA available, but the file is built with -ffp-contract=off, so
// the compiler never fuses a multiply into an add, and no FMA intrinsic is
// used).
// That is exactly the scalar dot product's sequence of operations, so each
// result is bit-identical to it.  No sum is ever split across lanes.
//
// Shape: 4 rows i at a time against two packed blocks of 16 rows j, i.e.
// 32 pairs x 4 rows = 8 accumulators of 16 lanes, each step broadcasting
// U[i][k] and multiplying it by the blocks' k-th components.  Two multiply
// and two add pipes are then kept busy by independent chains.
#include "pairwise_avx512.h"

#include <immintrin.h>

#include <cfloat>

static_assert(FLT_EVAL_METHOD == 0, "binary32 arithmetic must not be widened");

namespace zovudaveviv::avx512 {
namespace {

constexpr std::size_t kLanes = 16;

// The main tile, 4 rows x 32 columns, written out so that the eight
// accumulators live in registers for the whole loop.
inline void tile_4x2(const float* rows, const float* blocks, std::size_t d, float* out,
                     std::size_t stride) {
  const float* a0 = rows;
  const float* a1 = rows + d;
  const float* a2 = rows + 2 * d;
  const float* a3 = rows + 3 * d;
  const float* b0 = blocks;
  const float* b1 = blocks + d * kLanes;
  __m512 s00 = _mm512_set1_ps(-0.0f), s01 = s00, s10 = s00, s11 = s00;
  __m512 s20 = s00, s21 = s00, s30 = s00, s31 = s00;
  for (std::size_t k = 0; k < d; ++k) {
    const __m512 c0 = _mm512_loadu_ps(b0 + k * kLanes);
    const __m512 c1 = _mm512_loadu_ps(b1 + k * kLanes);
    __m512 x = _mm512_set1_ps(*(a0 + k));
    s00 = _mm512_add_ps(s00, _mm512_mul_ps(x, c0));
    s01 = _mm512_add_ps(s01, _mm512_mul_ps(x, c1));
    x = _mm512_set1_ps(*(a1 + k));
    s10 = _mm512_add_ps(s10, _mm512_mul_ps(x, c0));
    s11 = _mm512_add_ps(s11, _mm512_mul_ps(x, c1));
    x = _mm512_set1_ps(*(a2 + k));
    s20 = _mm512_add_ps(s20, _mm512_mul_ps(x, c0));
    s21 = _mm512_add_ps(s21, _mm512_mul_ps(x, c1));
    x = _mm512_set1_ps(*(a3 + k));
    s30 = _mm512_add_ps(s30, _mm512_mul_ps(x, c0));
    s31 = _mm512_add_ps(s31, _mm512_mul_ps(x, c1));
  }
  _mm512_storeu_ps(out, s00);
  _mm512_storeu_ps(out + kLanes, s01);
  _mm512_storeu_ps(out + stride, s10);
  _mm512_storeu_ps(out + stride + kLanes, s11);
  _mm512_storeu_ps(out + 2 * stride, s20);
  _mm512_storeu_ps(out + 2 * stride + kLanes, s21);
  _mm512_storeu_ps(out + 3 * stride, s30);
  _mm512_storeu_ps(out + 3 * stride + kLanes, s31);
}

// Edge tiles (fewer rows at the end of a panel, one block at the end of a
// row): one row at a time, one or two accumulators.
template <int C>
inline void tile_row(const float* a, const float* blocks, std::size_t d, float* out) {
  const float* b0 = blocks;
  const float* b1 = blocks + d * kLanes;
  __m512 s0 = _mm512_set1_ps(-0.0f), s1 = s0;
  for (std::size_t k = 0; k < d; ++k) {
    const __m512 x = _mm512_set1_ps(*(a + k));
    s0 = _mm512_add_ps(s0, _mm512_mul_ps(x, _mm512_loadu_ps(b0 + k * kLanes)));
    if constexpr (C == 2) s1 = _mm512_add_ps(s1, _mm512_mul_ps(x, _mm512_loadu_ps(b1 + k * kLanes)));
  }
  _mm512_storeu_ps(out, s0);
  if constexpr (C == 2) _mm512_storeu_ps(out + kLanes, s1);
}

template <int C>
inline void tile_rows(std::size_t count, const float* rows, const float* blocks, std::size_t d,
                      float* out, std::size_t stride) {
  if (C == 2 && count == 4) {
    tile_4x2(rows, blocks, d, out, stride);
    return;
  }
  for (std::size_t r = 0; r < count; ++r) tile_row<C>(rows + r * d, blocks, d, out + r * stride);
}

}  // namespace

void pair_panel(const float* rows, const float* packed, std::size_t n, std::size_t d,
                std::size_t begin, std::size_t end, float* out, std::size_t stride) {
  const std::size_t blocks = (n + kLanes - 1) / kLanes;
  // Tiles of two blocks, outermost, so that a tile stays in the first-level
  // cache while every group of 4 rows of the panel passes over it.
  for (std::size_t block = (begin + 1) / kLanes; block < blocks; block += 2) {
    const std::size_t width = blocks - block >= 2 ? 2 : 1;
    const std::size_t last_column = (block + width) * kLanes - 1;
    const float* tile_data = packed + block * d * kLanes;
    for (std::size_t i = begin; i < end; i += 4) {
      if (last_column <= i) break;  // no column j > i in this tile, nor for later rows
      const std::size_t count = end - i < 4 ? end - i : 4;
      float* target = out + (i - begin) * stride + block * kLanes;
      if (width == 2) {
        tile_rows<2>(count, rows + i * d, tile_data, d, target, stride);
      } else {
        tile_rows<1>(count, rows + i * d, tile_data, d, target, stride);
      }
    }
  }
}

}  // namespace zovudaveviv::avx512
