// AVX-512 block kernels of the quantizer, sixteen binary32 lanes per register.
//
// Each lane carries one element through exactly the scalar steps of
// quantization.cpp, as the AVX2 kernels do: vsubps, a true vdivps,
// ties-away rounding from a truncation and an exact fractional-part test,
// vaddps of -128, and a clamp whose operand order lets NaN through.  No
// multiply-add, no reciprocal.  Only AVX-512F is used (the bitwise steps go
// through the integer forms), since that is all the dispatch checks.  This
// file alone is compiled with -mavx512f.
#if defined(__x86_64__)

#include "quantization_avx512.h"

#include <immintrin.h>

namespace zovudaveviv::avx512 {
namespace {

// The all-lanes intrinsics below are the masked forms with every lane
// selected and an explicit source: GCC's plain forms start from an
// "undefined" register that its -Wmaybe-uninitialized reports.  The
// instructions and their results are the same.
constexpr __mmask16 kAll = 0xFFFF;

inline __m512 max16(__m512 a, __m512 b) { return _mm512_mask_max_ps(b, kAll, a, b); }
inline __m512 min16(__m512 a, __m512 b) { return _mm512_mask_min_ps(b, kAll, a, b); }

// Sixteen quantized lanes as 32-bit integers.
inline __m512i quantize16(__m512 x, __m512 vmin, __m512 vscale) {
  const __m512i sign = _mm512_set1_epi32(static_cast<int>(0x80000000u));
  const __m512i one = _mm512_castps_si512(_mm512_set1_ps(1.0f));
  const __m512 half = _mm512_set1_ps(0.5f);
  const __m512 lo = _mm512_set1_ps(-128.0f);
  const __m512 hi = _mm512_set1_ps(127.0f);

  const __m512 t = _mm512_div_ps(_mm512_sub_ps(x, vmin), vscale);
  __m512 r = _mm512_mask_roundscale_ps(t, kAll, t, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  // |t - r| >= 0.5 (false for NaN, and for infinities where t - r is NaN).
  const __mmask16 up = _mm512_cmp_ps_mask(_mm512_abs_ps(_mm512_sub_ps(t, r)), half, _CMP_GE_OQ);
  const __m512 step =
      _mm512_castsi512_ps(_mm512_or_epi32(_mm512_and_epi32(_mm512_castps_si512(t), sign), one));
  r = _mm512_mask_add_ps(r, up, r, step);

  __m512 u = _mm512_add_ps(r, lo);
  // As with AVX2, maxps/minps return their second operand when either is
  // NaN: "u < -128 ? -128 : u" and "u > 127 ? 127 : u".
  u = max16(lo, u);
  u = min16(hi, u);
  // NaN lanes become +0.0, hence the integer 0.
  u = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(u, u, _CMP_ORD_Q), u);
  return _mm512_mask_cvttps_epi32(_mm512_setzero_si512(), kAll, u);
}

inline __m512 dequantize16(__m128i q16, __m512 vscale, __m512 voffset) {
  const __m512i q32 = _mm512_mask_cvtepi8_epi32(_mm512_setzero_si512(), kAll, q16);
  const __m512 q = _mm512_mask_cvtepi32_ps(_mm512_setzero_ps(), kAll, q32);
  return _mm512_add_ps(voffset, _mm512_mul_ps(vscale, q));
}

}  // namespace

std::size_t quantize_blocks(const float* x, std::size_t n, float min, float scale,
                            std::int8_t* out) {
  const __m512 vmin = _mm512_set1_ps(min);
  const __m512 vscale = _mm512_set1_ps(scale);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    // Every lane is already within -128..127, so the saturating narrowing
    // is exact.
    const __m128i codes = _mm512_mask_cvtsepi32_epi8(
        _mm_setzero_si128(), kAll, quantize16(_mm512_loadu_ps(x + i), vmin, vscale));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), codes);
  }
  return i;
}

std::size_t dequantize_blocks(const std::int8_t* q, std::size_t n, float scale, float offset,
                              float* out) {
  const __m512 vscale = _mm512_set1_ps(scale);
  const __m512 voffset = _mm512_set1_ps(offset);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i q16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i));
    _mm512_storeu_ps(out + i, dequantize16(q16, vscale, voffset));
  }
  return i;
}

std::size_t extremes_blocks(const float* x, std::size_t n, float* min, float* max) {
  // Two accumulators of each kind, so that consecutive blocks do not wait
  // for each other; minps(x, m) is "x < m ? x : m", NaN x leaving m.
  __m512 lo0 = _mm512_set1_ps(*min);
  __m512 hi0 = _mm512_set1_ps(*max);
  __m512 lo1 = lo0;
  __m512 hi1 = hi0;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m512 a = _mm512_loadu_ps(x + i);
    const __m512 b = _mm512_loadu_ps(x + i + 16);
    lo0 = min16(a, lo0);
    hi0 = max16(a, hi0);
    lo1 = min16(b, lo1);
    hi1 = max16(b, hi1);
  }
  for (; i + 16 <= n; i += 16) {
    const __m512 a = _mm512_loadu_ps(x + i);
    lo0 = min16(a, lo0);
    hi0 = max16(a, hi0);
  }
  alignas(64) float lows[32];
  alignas(64) float highs[32];
  _mm512_store_ps(lows, lo0);
  _mm512_store_ps(lows + 16, lo1);
  _mm512_store_ps(highs, hi0);
  _mm512_store_ps(highs + 16, hi1);
  for (int k = 0; k < 32; ++k) {
    if (lows[k] < *min) *min = lows[k];
    if (highs[k] > *max) *max = highs[k];
  }
  return i;
}

}  // namespace zovudaveviv::avx512

#endif
