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
// the AVX2 and AVX-512 kernels give exactly these bits.
//
// The min/max scan is defined as one sequential pass ("x < min" and "x >
// max" from the first element), whose outcome depends on order only through
// NaNs and signed zeros.  Lanes can keep their own running extremes when the
// first element is not NaN: a NaN is then never taken, and the extremes
// are the smallest and largest values, whose bits are fixed unless the value
// is a zero (then the first zero of that value in order wins, and the
// sequential pass is run to find it).
//
// SIMD dispatch: the AVX-512 or AVX2 kernels run when the quantization
// family runs that set (see cpu.h: the CPU supports it and ZOVUDAVEVIV_SIMD
// allows it), the portable loops otherwise; all give the same bits.
#include "quantization.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "cpu.h"

#if defined(ZOVUDAVEVIV_HAVE_AVX2)
#include "quantization_avx2.h"
#include "quantization_avx512.h"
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
using ExtremesBlocks = std::size_t (*)(const float*, std::size_t, float*, float*);

std::size_t no_quantize_blocks(const float*, std::size_t, float, float, std::int8_t*) { return 0; }
std::size_t no_dequantize_blocks(const std::int8_t*, std::size_t, float, float, float*) {
  return 0;
}
std::size_t no_extremes_blocks(const float*, std::size_t, float*, float*) { return 0; }

struct Kernels {
  QuantizeBlocks quantize_blocks = no_quantize_blocks;
  DequantizeBlocks dequantize_blocks = no_dequantize_blocks;
  ExtremesBlocks extremes_blocks = no_extremes_blocks;
};

Kernels kernels() {
  Kernels k;
#if defined(ZOVUDAVEVIV_HAVE_AVX2)
  const cpu::Simd simd = cpu::chosen(cpu::Family::kQuantization);
  if (simd >= cpu::Simd::kAvx512) {
    k.quantize_blocks = avx512::quantize_blocks;
    k.dequantize_blocks = avx512::dequantize_blocks;
    k.extremes_blocks = avx512::extremes_blocks;
  } else if (simd >= cpu::Simd::kAvx2) {
    k.quantize_blocks = avx2::quantize_blocks;
    k.dequantize_blocks = avx2::dequantize_blocks;
    k.extremes_blocks = avx2::extremes_blocks;
  }
#endif
  return k;
}

// The sequential pass over x[begin, n) that defines the extremes.
void scan_extremes(const float* x, std::size_t begin, std::size_t n, float* min, float* max) {
  for (std::size_t i = begin; i < n; ++i) {
    if (x[i] < *min) *min = x[i];
    if (x[i] > *max) *max = x[i];
  }
}

// Quantizes `values` into out[0 .. values.size()) with the kernels `k`.
QuantizationParams quantize_into(std::span<const float> values, std::int8_t* out,
                                 const Kernels& k) {
  if (values.empty()) return {0.0f, 0.0f, 0.0f, 0.0f};

  const float* x = values.data();
  float min = x[0];
  float max = x[0];
  const std::size_t scanned = std::isnan(min) ? 0 : k.extremes_blocks(x, values.size(), &min, &max);
  scan_extremes(x, scanned, values.size(), &min, &max);
  // A zero extreme found by lanes may be the other zero than the pass gives.
  if (scanned > 0 && (min == 0.0f || max == 0.0f)) {
    min = x[0];
    max = x[0];
    scan_extremes(x, 0, values.size(), &min, &max);
  }
  // A constant vector: every element is 0 and the offset is the value.
  if (min == max) {
    std::memset(out, 0, values.size());
    return {0.0f, min, min, max};
  }

  const float scale = (max - min) / 255.0f;
  const float offset = min + (scale * 128.0f);

  const std::size_t n = values.size();
  const std::size_t done = k.quantize_blocks(values.data(), n, min, scale, out);
  quantize_scalar(values.data() + done, n - done, min, scale, out + done);
  return {scale, offset, min, max};
}

void dequantize_into(std::span<const std::int8_t> values, const QuantizationParams& params,
                     float* out, const Kernels& k) {
  const std::size_t n = values.size();
  const std::size_t done = k.dequantize_blocks(values.data(), n, params.scale, params.offset, out);
  dequantize_scalar(values.data() + done, n - done, params.scale, params.offset, out + done);
}

}  // namespace

QuantizedVector quantize(std::span<const float> values) {
  QuantizedVector result{std::vector<std::int8_t>(values.size()), {}};
  result.params = quantize_into(values, result.values.data(), kernels());
  return result;
}

QuantizedBatch quantize_batch(const EmbeddingBatch& vectors) {
  QuantizedBatch result;
  result.values.reserve(vectors.size(), vectors.value_count());
  result.params.reserve(vectors.size());
  std::vector<std::int8_t>& out = result.values.values();
  const Kernels k = kernels();
  for (std::size_t r = 0; r < vectors.size(); ++r) {
    const std::span<const float> row = vectors.row(r);
    const std::size_t start = out.size();
    out.resize(start + row.size());
    result.params.push_back(quantize_into(row, out.data() + start, k));
    result.values.end_row();
  }
  return result;
}

Embedding dequantize(std::span<const std::int8_t> values, const QuantizationParams& params) {
  Embedding out(values.size());
  dequantize_into(values, params, out.data(), kernels());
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
  const Kernels k = kernels();
  for (std::size_t r = 0; r < rows; ++r) {
    const std::span<const std::int8_t> row = values.row(r);
    const std::size_t start = out.size();
    out.resize(start + row.size());
    dequantize_into(row, params[r], out.data() + start, k);
    result.end_row();
  }
  return result;
}

void quantize_rows(const float* values, std::size_t width, std::size_t begin, std::size_t end,
                   std::int8_t* codes, float* scales, float* offsets) {
  const Kernels k = kernels();
  for (std::size_t r = begin; r < end; ++r) {
    const QuantizationParams params =
        quantize_into(std::span<const float>(values + r * width, width), codes + r * width, k);
    scales[r] = params.scale;
    offsets[r] = params.offset;
  }
}

void dequantize_rows(const std::int8_t* codes, std::size_t width, const float* scales,
                     const float* offsets, std::size_t begin, std::size_t end, float* out) {
  const Kernels k = kernels();
  for (std::size_t r = begin; r < end; ++r) {
    dequantize_into(std::span<const std::int8_t>(codes + r * width, width),
                    QuantizationParams{scales[r], offsets[r], 0.0f, 0.0f}, out + r * width, k);
  }
}

}  // namespace zovudaveviv
