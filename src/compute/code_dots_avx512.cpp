// AVX-512 VNNI kernel of the integer dot products: tiles of up to four
// queries against up to four blocks of 16 rows of codes, sixteen
// accumulators of sixteen int32 lanes, one vpdpbusd per query and block for
// each group of four components (no saturation: the sums stay inside
// int32, see kMaxCodeWidth), then the keys of code_dots.h from the
// accumulators, with the portable code's operations in its order.
// -mavx512f makes FMA instructions available, but -ffp-contract=off keeps
// the compiler from fusing, and no FMA intrinsic is used.
#include "code_dots_avx512.h"

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cstring>

static_assert(FLT_EVAL_METHOD == 0, "binary32 arithmetic must not be widened");

namespace zovudaveviv::avx512 {
namespace {

constexpr std::size_t kLanes = 16;
constexpr std::size_t kGroupBytes = kLanes * 4;  // one group of one block

__m512 negate(__m512 x) {
  return _mm512_castsi512_ps(
      _mm512_xor_si512(_mm512_castps_si512(x), _mm512_set1_epi32(static_cast<int>(0x80000000u))));
}

// Writes the keys of one block of accumulated dots for query q.
// All lanes of cvtdq2ps; the masked form, since GCC 12 warns about the
// undefined source register of the unmasked intrinsic.
__m512 to_float(__m512i x) { return _mm512_maskz_cvtepi32_ps(0xFFFF, x); }

void finish(__m512i dots, const CodeScoring& k, std::size_t q, std::size_t first, __mmask16 live,
            float* out) {
  const __m512 s = to_float(dots);
  const __m512 sums = to_float(_mm512_maskz_loadu_epi32(live, k.row_sums + first));
  const __m512 weights = _mm512_maskz_loadu_ps(live, k.row_weights + first);
  const __m512 offsets = _mm512_maskz_loadu_ps(live, k.row_offsets + first);
  const __m512 inner = _mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(k.query_scales[q]), s),
                                     _mm512_mul_ps(_mm512_set1_ps(k.query_code_terms[q]), sums));
  __m512 key = _mm512_add_ps(_mm512_mul_ps(weights, inner),
                             _mm512_mul_ps(offsets, _mm512_set1_ps(k.query_sum_terms[q])));
  if (k.query_squares != nullptr) {
    const __m512 squares = _mm512_maskz_loadu_ps(live, k.row_squares + first);
    const __m512 both = _mm512_add_ps(_mm512_set1_ps(k.query_squares[q]), squares);
    key = negate(_mm512_sub_ps(both, _mm512_add_ps(key, key)));
  }
  _mm512_mask_storeu_ps(out, live, key);
  const float limit = k.limits[q];
  const __mmask16 above =
      limit == limit ? _mm512_mask_cmp_ps_mask(live, key, _mm512_set1_ps(limit), _CMP_GT_OQ) : live;
  k.masks[q * k.mask_stride + first / kLanes] = static_cast<std::uint16_t>(above);
}

template <int Queries, int Blocks>
void tile(const std::uint8_t* biased, std::size_t groups, const std::int8_t* packed,
          std::size_t first_query, std::size_t first_row, std::size_t rows,
          const CodeScoring& scoring, float* out, std::size_t stride) {
  __m512i acc[Queries][Blocks];
  for (int q = 0; q < Queries; ++q) {
    for (int b = 0; b < Blocks; ++b) acc[q][b] = _mm512_setzero_si512();
  }
  const std::size_t query_bytes = groups * 4;
  const std::size_t block_bytes = groups * kGroupBytes;
  for (std::size_t g = 0; g < groups; ++g) {
    __m512i codes[Blocks];
    for (int b = 0; b < Blocks; ++b) {
      codes[b] = _mm512_loadu_si512(packed + b * block_bytes + g * kGroupBytes);
    }
    for (int q = 0; q < Queries; ++q) {
      std::int32_t four;
      std::memcpy(&four, biased + q * query_bytes + g * 4, 4);
      const __m512i query = _mm512_set1_epi32(four);
      for (int b = 0; b < Blocks; ++b) acc[q][b] = _mm512_dpbusd_epi32(acc[q][b], query, codes[b]);
    }
  }
  for (int b = 0; b < Blocks; ++b) {
    const std::size_t row = first_row + b * kLanes;
    const std::size_t live_rows = std::min(kLanes, rows - row);
    const __mmask16 live = static_cast<__mmask16>((1u << live_rows) - 1u);
    for (int q = 0; q < Queries; ++q) {
      finish(acc[q][b], scoring, first_query + q, row, live, out + q * stride + row);
    }
  }
}

template <int Queries>
void queries_against(const std::uint8_t* biased, std::size_t groups, const std::int8_t* packed,
                     std::size_t first_query, std::size_t rows, const CodeScoring& scoring,
                     float* out, std::size_t stride) {
  const std::size_t blocks = (rows + kLanes - 1) / kLanes;
  const std::size_t block_bytes = groups * kGroupBytes;
  std::size_t b = 0;
  for (; b + 4 <= blocks; b += 4) {
    tile<Queries, 4>(biased, groups, packed + b * block_bytes, first_query, b * kLanes, rows,
                     scoring, out, stride);
  }
  const std::int8_t* rest = packed + b * block_bytes;
  const std::size_t row = b * kLanes;
  switch (blocks - b) {
    case 3:
      tile<Queries, 3>(biased, groups, rest, first_query, row, rows, scoring, out, stride);
      break;
    case 2:
      tile<Queries, 2>(biased, groups, rest, first_query, row, rows, scoring, out, stride);
      break;
    case 1:
      tile<Queries, 1>(biased, groups, rest, first_query, row, rows, scoring, out, stride);
      break;
    default: break;
  }
}

}  // namespace

void code_keys(const std::uint8_t* biased, std::size_t query_count, std::size_t groups,
               const std::int8_t* packed, std::size_t rows, const CodeScoring& scoring, float* out,
               std::size_t stride) {
  const std::size_t query_bytes = groups * 4;
  std::size_t q = 0;
  for (; q + 4 <= query_count; q += 4) {
    queries_against<4>(biased + q * query_bytes, groups, packed, q, rows, scoring, out + q * stride,
                       stride);
  }
  const std::uint8_t* rest = biased + q * query_bytes;
  float* to = out + q * stride;
  switch (query_count - q) {
    case 3: queries_against<3>(rest, groups, packed, q, rows, scoring, to, stride); break;
    case 2: queries_against<2>(rest, groups, packed, q, rows, scoring, to, stride); break;
    case 1: queries_against<1>(rest, groups, packed, q, rows, scoring, to, stride); break;
    default: break;
  }
}

}  // namespace zovudaveviv::avx512
