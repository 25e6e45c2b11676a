// AVX2 block kernels of the batch metrics' per-component long sums.
//
// Each lane carries one component's sum through exactly the scalar steps of
// metrics.cpp: the binary32 term (for the variance a vsubps and a vmulps,
// never fused), widened exactly to binary64 by vcvtps2pd, and one vaddpd.
// Components are independent sums, so running eight at once changes no bit.
// This file alone is compiled with -mavx2, and it includes no header with
// inline functions or templates that the portable code also instantiates.
#if defined(__x86_64__)

#include "metrics_avx2.h"

#include <immintrin.h>

namespace zovudaveviv::avx2 {
namespace {

// sums[0 .. 8) += the eight binary32 terms, widened.
inline void add8(double* sums, __m256 terms) {
  const __m256d low = _mm256_cvtps_pd(_mm256_castps256_ps128(terms));
  const __m256d high = _mm256_cvtps_pd(_mm256_extractf128_ps(terms, 1));
  _mm256_storeu_pd(sums, _mm256_add_pd(_mm256_loadu_pd(sums), low));
  _mm256_storeu_pd(sums + 4, _mm256_add_pd(_mm256_loadu_pd(sums + 4), high));
}

}  // namespace

std::size_t add_widened_blocks(const float* row, std::size_t m, double* sums) {
  std::size_t k = 0;
  for (; k + 8 <= m; k += 8) add8(sums + k, _mm256_loadu_ps(row + k));
  return k;
}

std::size_t add_squares_blocks(const float* row, const float* centre, std::size_t m, double* sums) {
  std::size_t k = 0;
  for (; k + 8 <= m; k += 8) {
    const __m256 t = _mm256_sub_ps(_mm256_loadu_ps(row + k), _mm256_loadu_ps(centre + k));
    add8(sums + k, _mm256_mul_ps(t, t));
  }
  return k;
}

}  // namespace zovudaveviv::avx2

#endif  // __x86_64__
