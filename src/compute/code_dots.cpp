// Integer dot products of int8 codes: packing, the portable kernel and the
// choice of kernel (see code_dots.h).
#include "code_dots.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "cpu.h"

#if defined(ZOVUDAVEVIV_HAVE_AVX2)
#include "code_dots_avx512.h"
#endif

namespace zovudaveviv {
namespace {

constexpr std::size_t kBlockGroupBytes = kCodeLanes * 4;

// The key of query q and row j from their integer dot (see code_dots.h).
float code_key(const CodeScoring& k, std::size_t q, std::size_t j, std::int32_t dot) {
  const float inner = k.query_scales[q] * static_cast<float>(dot) +
                      k.query_code_terms[q] * static_cast<float>(k.row_sums[j]);
  const float a = k.row_weights[j] * inner + k.row_offsets[j] * k.query_sum_terms[q];
  if (k.query_squares == nullptr) return a;
  return -((k.query_squares[q] + k.row_squares[j]) - (a + a));
}

void portable_code_keys(const std::uint8_t* biased, std::size_t query_count, std::size_t groups,
                        const std::int8_t* packed, std::size_t rows, const CodeScoring& scoring,
                        float* out, std::size_t stride) {
  const std::size_t blocks = (rows + kCodeLanes - 1) / kCodeLanes;
  for (std::size_t q = 0; q < query_count; ++q) {
    const std::uint8_t* query = biased + q * groups * 4;
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::int8_t* block = packed + b * groups * kBlockGroupBytes;
      std::int32_t acc[kCodeLanes] = {};
      for (std::size_t g = 0; g < groups; ++g) {
        const std::int8_t* group = block + g * kBlockGroupBytes;
        for (std::size_t r = 0; r < kCodeLanes; ++r) {
          for (std::size_t c = 0; c < 4; ++c) {
            acc[r] += static_cast<std::int32_t>(query[g * 4 + c]) * group[r * 4 + c];
          }
        }
      }
      const std::size_t live = std::min(kCodeLanes, rows - b * kCodeLanes);
      const float limit = scoring.limits[q];
      std::uint16_t above = 0;
      for (std::size_t r = 0; r < live; ++r) {
        const std::size_t j = b * kCodeLanes + r;
        const float key = code_key(scoring, q, j, acc[r]);
        out[q * stride + j] = key;
        if (std::isnan(limit) || key > limit) above |= static_cast<std::uint16_t>(1u << r);
      }
      scoring.masks[q * scoring.mask_stride + b] = above;
    }
  }
}

bool use_vnni() {
#if defined(ZOVUDAVEVIV_HAVE_AVX2)
  return cpu::chosen(cpu::Family::kIntegerDots) == cpu::Simd::kAvx512;
#else
  return false;
#endif
}

}  // namespace

void pack_codes(const std::int8_t* codes, std::size_t width, std::size_t begin, std::size_t end,
                std::int8_t* packed) {
  const std::size_t groups = code_groups(width);
  const std::size_t whole = width / 4;  // groups without padding
  for (std::size_t r = begin; r < end; ++r) {
    std::int8_t* block =
        packed + (r / kCodeLanes) * groups * kBlockGroupBytes + (r % kCodeLanes) * 4;
    const std::int8_t* row = codes + r * width;
    for (std::size_t g = 0; g < whole; ++g) {
      std::uint32_t four;
      std::memcpy(&four, row + g * 4, 4);
      std::memcpy(block + g * kBlockGroupBytes, &four, 4);
    }
    if (whole < groups) std::memcpy(block + whole * kBlockGroupBytes, row + whole * 4, width % 4);
  }
}

void code_keys(const std::uint8_t* biased, std::size_t query_count, std::size_t groups,
               const std::int8_t* packed, std::size_t rows, const CodeScoring& scoring, float* out,
               std::size_t stride) {
#if defined(ZOVUDAVEVIV_HAVE_AVX2)
  if (use_vnni()) {
    avx512::code_keys(biased, query_count, groups, packed, rows, scoring, out, stride);
    return;
  }
#endif
  portable_code_keys(biased, query_count, groups, packed, rows, scoring, out, stride);
}

const char* code_keys_kernel_name() { return use_vnni() ? "avx512" : "scalar"; }

}  // namespace zovudaveviv
