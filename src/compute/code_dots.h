// Integer dot products of int8 codes, for the approximate first pass of a
// search over a quantized corpus.
//
// Owns: the packed layout of a corpus of codes, the integer kernels (a
// portable loop and, where the processor has AVX-512 VNNI, vpdpbusd) and
// the choice between them.  Integer sums are exact, so every kernel gives
// the same values: the choice changes the speed alone.
//
// Layout: rows in blocks of kCodeLanes; block b holds, for each group g of
// four components, kCodeLanes x 4 bytes, row 16b + r's components 4g ..
// 4g + 3 at bytes 4r .. 4r + 3.  Components past the row's width and rows
// past the corpus are zero.  A query is kept as its codes plus 128 (so
// unsigned bytes), groups x 4 long, its padding zero.
#pragma once

#include <cstddef>
#include <cstdint>

#include "code_scoring.h"

namespace zovudaveviv {

inline constexpr std::size_t kCodeLanes = 16;

// Components of a row beyond which the sums could leave int32:
// 255 * 128 * kMaxCodeWidth < 2^31.
inline constexpr std::size_t kMaxCodeWidth = 65536;

// Groups of four components of a row of `width` codes.
inline constexpr std::size_t code_groups(std::size_t width) { return (width + 3) / 4; }

// Bytes of the packed form of `rows` rows.
inline constexpr std::size_t packed_code_bytes(std::size_t rows, std::size_t width) {
  return (rows + kCodeLanes - 1) / kCodeLanes * kCodeLanes * code_groups(width) * 4;
}

// Writes rows [begin, end) of `codes` (row-major, `width` each) into their
// places in `packed`, whose padding the caller has zeroed.
void pack_codes(const std::int8_t* codes, std::size_t width, std::size_t begin, std::size_t end,
                std::int8_t* packed);

// The key of query q and row j from their integer dot S is, each
// operation rounded in binary32 in this order (every kernel computes
// exactly this):
//   a = w_j (s_q S + U_q B_j) + o_j T_q,  key = a, or for "l2"
//   key = -((qq_q + xx_j) - (a + a)),
// with the terms of CodeScoring.
// For q < query_count and j < rows: out[q * stride + j] is the key of the
// sum over the components of biased[q][i] * codes[j][i], where biased
// holds the queries back to back (groups x 4 bytes each) and `packed` is a
// tile of the packed corpus (ceil(rows / 16) blocks); the scoring's masks
// mark the keys above each query's limit.
void code_keys(const std::uint8_t* biased, std::size_t query_count, std::size_t groups,
               const std::int8_t* packed, std::size_t rows, const CodeScoring& scoring, float* out,
               std::size_t stride);

// The kernel code_keys runs: "avx512" (VNNI) or "scalar".
const char* code_keys_kernel_name();

}  // namespace zovudaveviv
