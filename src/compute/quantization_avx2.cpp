// AVX2 block kernels of the quantizer, eight binary32 lanes per register.
//
// Each lane carries one element through exactly the scalar steps of
// quantization.cpp: vsubps, a true vdivps, ties-away rounding built from a
// truncation and an exact fractional-part test, vaddps of -128, and a clamp
// whose operand order lets NaN through.  No multiply-add, no reciprocal.
// This file alone is compiled with -mavx2, and it includes no header with
// inline functions or templates that the portable code also instantiates.
#if defined(__x86_64__)

#include "quantization_avx2.h"

#include <immintrin.h>

namespace zovudaveviv::avx2 {
namespace {

// Eight quantized lanes as 32-bit integers.
inline __m256i quantize8(__m256 x, __m256 vmin, __m256 vscale) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 lo = _mm256_set1_ps(-128.0f);
  const __m256 hi = _mm256_set1_ps(127.0f);

  const __m256 t = _mm256_div_ps(_mm256_sub_ps(x, vmin), vscale);
  __m256 r = _mm256_round_ps(t, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  // |t - r| >= 0.5 (false for NaN, and for infinities where t - r is NaN).
  const __m256 frac = _mm256_andnot_ps(sign, _mm256_sub_ps(t, r));
  const __m256 up = _mm256_cmp_ps(frac, half, _CMP_GE_OQ);
  const __m256 step = _mm256_or_ps(_mm256_and_ps(t, sign), one);
  r = _mm256_blendv_ps(r, _mm256_add_ps(r, step), up);

  __m256 u = _mm256_add_ps(r, lo);
  // maxps/minps return their second operand when either is NaN, so with the
  // bound first these read "u < -128 ? -128 : u" and "u > 127 ? 127 : u".
  u = _mm256_max_ps(lo, u);
  u = _mm256_min_ps(hi, u);
  // NaN lanes become +0.0, hence the integer 0.
  u = _mm256_and_ps(u, _mm256_cmp_ps(u, u, _CMP_ORD_Q));
  return _mm256_cvttps_epi32(u);
}

// Eight dequantized lanes from the low 8 bytes of q8.
inline __m256 dequantize8(__m128i q8, __m256 vscale, __m256 voffset) {
  const __m256 q = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(q8));
  return _mm256_add_ps(voffset, _mm256_mul_ps(vscale, q));
}

}  // namespace

std::size_t quantize_blocks(const float* x, std::size_t n, float min, float scale,
                            std::int8_t* out) {
  const __m256 vmin = _mm256_set1_ps(min);
  const __m256 vscale = _mm256_set1_ps(scale);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i a = quantize8(_mm256_loadu_ps(x + i), vmin, vscale);
    const __m256i b = quantize8(_mm256_loadu_ps(x + i + 8), vmin, vscale);
    // packs works within 128-bit halves: restore element order, then narrow.
    const __m256i ab16 = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
    const __m128i ab8 =
        _mm_packs_epi16(_mm256_castsi256_si128(ab16), _mm256_extracti128_si256(ab16, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), ab8);
  }
  for (; i + 8 <= n; i += 8) {
    const __m256i a = quantize8(_mm256_loadu_ps(x + i), vmin, vscale);
    const __m128i a16 = _mm_packs_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi16(a16, a16));
  }
  return i;
}

std::size_t dequantize_blocks(const std::int8_t* q, std::size_t n, float scale, float offset,
                              float* out) {
  const __m256 vscale = _mm256_set1_ps(scale);
  const __m256 voffset = _mm256_set1_ps(offset);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i q16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i));
    _mm256_storeu_ps(out + i, dequantize8(q16, vscale, voffset));
    _mm256_storeu_ps(out + i + 8, dequantize8(_mm_srli_si128(q16, 8), vscale, voffset));
  }
  for (; i + 8 <= n; i += 8) {
    const __m128i q8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + i));
    _mm256_storeu_ps(out + i, dequantize8(q8, vscale, voffset));
  }
  return i;
}

std::size_t extremes_blocks(const float* x, std::size_t n, float* min, float* max) {
  // Two accumulators of each kind, so that consecutive blocks do not wait
  // for each other; minps(x, m) is "x < m ? x : m", NaN x leaving m.
  __m256 lo0 = _mm256_set1_ps(*min);
  __m256 hi0 = _mm256_set1_ps(*max);
  __m256 lo1 = lo0;
  __m256 hi1 = hi0;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256 a = _mm256_loadu_ps(x + i);
    const __m256 b = _mm256_loadu_ps(x + i + 8);
    lo0 = _mm256_min_ps(a, lo0);
    hi0 = _mm256_max_ps(a, hi0);
    lo1 = _mm256_min_ps(b, lo1);
    hi1 = _mm256_max_ps(b, hi1);
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 a = _mm256_loadu_ps(x + i);
    lo0 = _mm256_min_ps(a, lo0);
    hi0 = _mm256_max_ps(a, hi0);
  }
  alignas(32) float lows[16];
  alignas(32) float highs[16];
  _mm256_store_ps(lows, lo0);
  _mm256_store_ps(lows + 8, lo1);
  _mm256_store_ps(highs, hi0);
  _mm256_store_ps(highs + 8, hi1);
  for (int k = 0; k < 16; ++k) {
    if (lows[k] < *min) *min = lows[k];
    if (highs[k] > *max) *max = highs[k];
  }
  return i;
}

}  // namespace zovudaveviv::avx2

#endif
