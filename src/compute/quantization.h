// Int8 scalar quantization of binary32 embeddings, and its inverse.
//
// Each vector is quantized on its own: its extremes are found by one
// sequential scan, the range between them is cut into 255 equal steps, and
// every element becomes the number of its nearest step shifted into
// -128..127.  QuantizationParams carries what dequantization needs (`scale`
// and `offset`) plus the extremes for information.
//
// Numeric contract: binary32 throughout, every subtraction, division,
// multiplication and addition rounded on its own (no fused multiply-add, no
// division replaced by a reciprocal), ordered IEEE comparisons.  None of the
// operations can fail; NaN and infinities run through the same arithmetic.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "embedding.h"

namespace zovudaveviv {

struct QuantizationParams {
  float scale;   // width of one step; +0.0 for a constant or empty vector
  float offset;  // the value the integer 0 stands for
  float min;     // first-seen smallest value (0.0 when empty)
  float max;     // first-seen largest value (0.0 when empty)
};

// One quantized vector with its parameters.
struct QuantizedVector {
  std::vector<std::int8_t> values;
  QuantizationParams params;
};

// Quantized rows of a batch, index-aligned with one parameter record per row.
struct QuantizedBatch {
  Int8Batch values;
  std::vector<QuantizationParams> params;
};

QuantizedVector quantize(std::span<const float> values);

// Every row is quantized independently; rows may be empty or differ in length.
QuantizedBatch quantize_batch(const EmbeddingBatch& vectors);

// offset + (scale * q) per element, the product and the sum rounded
// separately.  `min` and `max` are not read.
Embedding dequantize(std::span<const std::int8_t> values, const QuantizationParams& params);

// Row i of `values` with params[i]; pairing stops at the shorter of the two.
EmbeddingBatch dequantize_batch(const Int8Batch& values,
                                std::span<const QuantizationParams> params);

// Array forms, for rows of one width stored back to back, over the rows
// [begin, end) only, so that disjoint ranges can run on different threads.
// Row r is read from values + r * width and written to codes + r * width,
// its scale and offset to scales[r] and offsets[r]: the same bits as
// quantize_batch gives for that row.
void quantize_rows(const float* values, std::size_t width, std::size_t begin, std::size_t end,
                   std::int8_t* codes, float* scales, float* offsets);

// Row r of `codes` with scales[r] and offsets[r] into out + r * width, for
// the rows [begin, end): the same bits as dequantize_batch.
void dequantize_rows(const std::int8_t* codes, std::size_t width, const float* scales,
                     const float* offsets, std::size_t begin, std::size_t end, float* out);

}  // namespace zovudaveviv
