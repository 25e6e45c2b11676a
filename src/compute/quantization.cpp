// Int8 scalar quantization.
//
// Numeric contract: binary32 throughout, each operation rounded on its own
// (this file is compiled with -ffp-contract=off and without fast-math).  Per
// element, quantize computes
//     t = (x - min) / scale            true division, never a reciprocal
//     r = t rounded, ties away from zero
//     u = r + (-128), clamped to [-128, 127] by ordered comparisons
//     q = u as an integer, NaN giving 0
// and dequantize computes offset + (scale * q) with two roundings.  Elements
// are independent, so the per-element loops may run several lanes at once;
// the AVX2 kernels give exactly these bits.  The min/max scan stays
// sequential because its outcome with NaNs and signed zeros depends on order.
//
// SIMD dispatch: the AVX2 kernels run when the quantization family runs
// AVX2 (see cpu.h: the CPU supports it and ZOVUDAVEVIV_SIMD is not "off"),
// the portable loops otherwise; both give the same bits.
#include "quantization.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "cpu.h"

#if defined(ZOVUDAVEVIV_HAVE_AVX2)
#include "quantization_avx2.h"
#endif

static_assert(FLT_EVAL_METHOD == 0, "binary32 arithmetic must not be widened");

namespace zovudaveviv {
namespace {

// Rounds half away from zero.  trunc leaves the fractional part t - r exact,
// so comparing it with 0.5 decides ties correctly; floor(t + 0.5) would not
// (0.49999997 + 0.5 rounds up to 1).  Infinities and NaN come back unchanged.
inline float round_half_away(float t) {
  float r = std::trunc(t);
  if (std::fabs(t - r) >= 0.5f) r = r + std::copysign(1.0f, t);
  return r;
}

inline std::int8_t quantize_one(float x, float min, float scale) {
  const float t = (x - min) / scale;
  float u = round_half_away(t) + -128.0f;
  if (u < -128.0f) u = -128.0f;
  if (u > 127.0f) u = 127.0f;
  if (std::isnan(u)) return 0;
  return static_cast<std::int8_t>(static_cast<int>(u));
}

void quantize_scalar(const float* x, std::size_t n, float min, float scale, std::int8_t* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = quantize_one(x[i], min, scale);
}

void dequantize_scalar(const std::int8_t* q, std::size_t n, float scale, float offset, float* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const float product = scale * static_cast<float>(q[i]);
    out[i] = offset + product;
  }
}

// Block kernels: each processes a prefix of whole blocks and returns its
// length; the scalar loop finishes the rest.
using QuantizeBlocks = std::size_t (*)(const float*, std::size_t, float, float, std::int8_t*);
using DequantizeBlocks = std::size_t (*)(const std::int8_t*, std::size_t, float, float, float*);

std::size_t no_quantize_blocks(const float*, std::size_t, float, float, std::int8_t*) { return 0; }
std::size_t no_dequantize_blocks(const std::int8_t*, std::size_t, float, float, float*) {
  return 0;
}

struct Kernels {
  QuantizeBlocks quantize_blocks = no_quantize_blocks;
  DequantizeBlocks dequantize_blocks = no_dequantize_blocks;
};

Kernels kernels() {
  Kernels k;
#if defined(ZOVUDAVEVIV_HAVE_AVX2)
  if (cpu::chosen(cpu::Family::kQuantization) >= cpu::Simd::kAvx2) {
    k.quantize_blocks = avx2::quantize_blocks;
    k.dequantize_blocks = avx2::dequantize_blocks;
  }
#endif
  return k;
}

// Quantizes `values` into out[0 .. values.size()).
QuantizationParams quantize_into(std::span<const float> values, std::int8_t* out) {
  if (values.empty()) return {0.0f, 0.0f, 0.0f, 0.0f};

  float min = values[0];
  float max = values[0];
  for (const float x : values) {
    if (x < min) min = x;
    if (x > max) max = x;
  }
  // A constant vector: every element is 0 and the offset is the value.
  if (min == max) {
    std::memset(out, 0, values.size());
    return {0.0f, min, min, max};
  }

  const float scale = (max - min) / 255.0f;
  const float offset = min + (scale * 128.0f);

  const std::size_t n = values.size();
  const std::size_t done = kernels().quantize_blocks(values.data(), n, min, scale, out);
  quantize_scalar(values.data() + done, n - done, min, scale, out + done);
  return {scale, offset, min, max};
}

void dequantize_into(std::span<const std::int8_t> values, const QuantizationParams& params,
                     float* out) {
  const std::size_t n = values.size();
  const std::size_t done =
      kernels().dequantize_blocks(values.data(), n, params.scale, params.offset, out);
  dequantize_scalar(values.data() + done, n - done, params.scale, params.offset, out + done);
}

}  // namespace

QuantizedVector quantize(std::span<const float> values) {
  QuantizedVector result{std::vector<std::int8_t>(values.size()), {}};
  result.params = quantize_into(values, result.values.data());
  return result;
}

QuantizedBatch quantize_batch(const EmbeddingBatch& vectors) {
  QuantizedBatch result;
  result.values.reserve(vectors.size(), vectors.value_count());
  result.params.reserve(vectors.size());
  std::vector<std::int8_t>& out = result.values.values();
  for (std::size_t r = 0; r < vectors.size(); ++r) {
    const std::span<const float> row = vectors.row(r);
    const std::size_t start = out.size();
    out.resize(start + row.size());
    result.params.push_back(quantize_into(row, out.data() + start));
    result.values.end_row();
  }
  return result;
}

Embedding dequantize(std::span<const std::int8_t> values, const QuantizationParams& params) {
  Embedding out(values.size());
  dequantize_into(values, params, out.data());
  return out;
}

EmbeddingBatch dequantize_batch(const Int8Batch& values,
                                std::span<const QuantizationParams> params) {
  const std::size_t rows = std::min(values.size(), params.size());
  std::size_t total = 0;
  for (std::size_t r = 0; r < rows; ++r) total += values.row_size(r);

  EmbeddingBatch result;
  result.reserve(rows, total);
  std::vector<float>& out = result.values();
  for (std::size_t r = 0; r < rows; ++r) {
    const std::span<const std::int8_t> row = values.row(r);
    const std::size_t start = out.size();
    out.resize(start + row.size());
    dequantize_into(row, params[r], out.data() + start);
    result.end_row();
  }
  return result;
}

void quantize_rows(const float* values, std::size_t width, std::size_t begin, std::size_t end,
                   std::int8_t* codes, float* scales, float* offsets) {
  for (std::size_t r = begin; r < end; ++r) {
    const QuantizationParams params =
        quantize_into(std::span<const float>(values + r * width, width), codes + r * width);
    scales[r] = params.scale;
    offsets[r] = params.offset;
  }
}

void dequantize_rows(const std::int8_t* codes, std::size_t width, const float* scales,
                     const float* offsets, std::size_t begin, std::size_t end, float* out) {
  for (std::size_t r = begin; r < end; ++r) {
    dequantize_into(std::span<const std::int8_t>(codes + r * width, width),
                    QuantizationParams{scales[r], offsets[r], 0.0f, 0.0f}, out + r * width);
  }
}

}  // namespace zovudaveviv
