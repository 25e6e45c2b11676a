// The terms that turn an integer dot product of codes into a search key
// (see code_dots.h): a plain record, shared by the portable code and the
// kernel compiled for AVX-512, so it holds no code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zovudaveviv {

// Query terms are indexed by query (from the first query given), row
// terms by row (from the first row of the tile); the squares are given for
// "l2" only.
struct CodeScoring {
  const float* query_scales;      // s_q
  const float* query_code_terms;  // U_q = o_q - 128 s_q
  const float* query_sum_terms;   // T_q = s_q sum(codes_q) + width o_q
  const float* query_squares;     // qq_q, null unless "l2"
  const std::int32_t* row_sums;   // B_j = sum(codes_j)
  const float* row_weights;       // w_j
  const float* row_offsets;       // o_j
  const float* row_squares;       // xx_j, null unless "l2"
  // Each query's list's entry limit (NaN: every key may enter) and, out,
  // one bit per row whose key is above it (or every row, under a NaN
  // limit): masks[q * mask_stride + b] holds rows 16b .. 16b + 15, lowest
  // bit first.
  const float* limits;
  std::uint16_t* masks;
  std::size_t mask_stride;
};

}  // namespace zovudaveviv
