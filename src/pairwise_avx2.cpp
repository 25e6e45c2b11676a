// AVX2 kernel of the pairwise dot products.
//
// Numeric contract: one lane per pair.  A lane's accumulator starts at
// -0.0 and, for k = 0 .. d-1 in order, receives acc + (a[k] * b[k]) as two
// separately rounded binary32 instructions (vmulps, then vaddps; the file is
// built with -ffp-contract=off and without -mfma, so nothing fuses them).
// That is exactly the scalar dot product's sequence of operations, so each
// result is bit-identical to it.  No sum is ever split across lanes.
//
// Shape: 4 rows i at a time against two packed blocks of 8 rows j, i.e.
// 16 pairs x 4 rows = 8 accumulators of 8 lanes, each step broadcasting
// U[i][k] and multiplying it by the blocks' k-th components.  Two multiply
// and two add pipes are then kept busy by independent chains.
#include "pairwise_avx2.h"

#include <immintrin.h>

#include <cfloat>

static_assert(FLT_EVAL_METHOD == 0, "binary32 arithmetic must not be widened");

namespace zovudaveviv::avx2 {
namespace {

constexpr std::size_t kLanes = 8;

template <int R, int C>
inline void tile(const float* rows, const float* blocks, std::size_t d, float* out,
                 std::size_t stride) {
  const __m256 negative_zero = _mm256_set1_ps(-0.0f);
  __m256 acc[R][C];
  for (int r = 0; r < R; ++r) {
    for (int c = 0; c < C; ++c) acc[r][c] = negative_zero;
  }
  const float* a[R];
  for (int r = 0; r < R; ++r) a[r] = rows + static_cast<std::size_t>(r) * d;
  const std::size_t block_size = d * kLanes;
  for (std::size_t k = 0; k < d; ++k) {
    __m256 b[C];
    for (int c = 0; c < C; ++c) b[c] = _mm256_loadu_ps(blocks + c * block_size + k * kLanes);
    for (int r = 0; r < R; ++r) {
      const __m256 x = _mm256_broadcast_ss(a[r] + k);
      for (int c = 0; c < C; ++c) acc[r][c] = _mm256_add_ps(acc[r][c], _mm256_mul_ps(x, b[c]));
    }
  }
  for (int r = 0; r < R; ++r) {
    for (int c = 0; c < C; ++c) {
      _mm256_storeu_ps(out + static_cast<std::size_t>(r) * stride + c * kLanes, acc[r][c]);
    }
  }
}

template <int C>
inline void tile_rows(std::size_t count, const float* rows, const float* blocks, std::size_t d,
                      float* out, std::size_t stride) {
  switch (count) {
    case 4: tile<4, C>(rows, blocks, d, out, stride); break;
    case 3: tile<3, C>(rows, blocks, d, out, stride); break;
    case 2: tile<2, C>(rows, blocks, d, out, stride); break;
    default: tile<1, C>(rows, blocks, d, out, stride); break;
  }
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

}  // namespace zovudaveviv::avx2
