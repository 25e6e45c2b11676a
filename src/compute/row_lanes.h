// Kernels that give each vector lane a row of its own (the fold of pair
// similarities into binary64 row sums, the squared norms and the
// normalisation of rows, the
// packing of rows into the pair kernel's blocks): the fold's terms and the
// signatures, shared by the portable callers and the instruction-set files
// that compile the bodies (row_lanes.inc, where the numeric contract is
// stated).  Raw pointers and constants only, so that
// nothing here is ever compiled with an instruction set's flags and merged
// into the portable path.
#pragma once

#include <cstddef>

namespace zovudaveviv {

// The sums a fold continues, in this order: |s|, s, (s - centre) squared.
inline constexpr unsigned kFoldAbsolute = 1;
inline constexpr unsigned kFoldSigned = 2;
inline constexpr unsigned kFoldSquare = 4;

// Continues, for the rows r < 8 * groups (groups 1 or 2) and the columns
// t < count in ascending order, row r's enabled sums, the k-th of them at
// sums[k][r], with the terms of rows[r][t].  Returns the columns folded: a
// multiple of 8 (the caller folds the rest in the same order), or 0 when
// it has no kernel for `groups` or `terms`.
using RowFold = std::size_t (*)(const float* const* rows, std::size_t groups, std::size_t count,
                                unsigned terms, float centre, double* const* sums);

// sums[r] = the squared norm of rows[r] (each `width` long) as
// dot_product(row, row) gives it, for r < 8 * groups (groups 1 or 2);
// returns the rows done: all of them, or 0 when it has no kernel for
// `groups`.
using RowSquares = std::size_t (*)(const float* const* rows, std::size_t groups, std::size_t width,
                                   float* sums);

// Normalises rows[r] (each `width` long) into out[r] for r < 8 * groups
// (groups 1 or 2), as normalize_into does; returns the rows done: all of
// them, or 0 when it has no kernel for `groups`.
using RowNormalize = std::size_t (*)(const float* const* rows, std::size_t groups,
                                     std::size_t width, float* const* out);

// block[k * stride + lane] = rows[lane][k] (0.0 for a null row) for k in
// [k0, k1) and every lane (lanes a multiple of 8, at most stride).
using RowPack = void (*)(const float* const* rows, std::size_t lanes, std::size_t k0,
                         std::size_t k1, float* block, std::size_t stride);

// As RowFold for sixteen rows whose values lie by column, row r's t-th at
// values[t * 16 + r], for t < count; returns count, or 0 when it has no
// kernel for `terms` (it has for kFoldSigned and kFoldSquare).
using RowFoldColumns = std::size_t (*)(const float* values, std::size_t count, unsigned terms,
                                       float centre, double* const* sums);

// The kernels of the pair kernel family chosen on this machine (cpu.h);
// null: the portable loops.
struct RowLaneKernels {
  RowFold fold = nullptr;
  RowSquares squares = nullptr;
  RowNormalize normalize = nullptr;
  RowPack pack = nullptr;
  RowFoldColumns fold_columns = nullptr;
};
RowLaneKernels row_lane_kernels();

}  // namespace zovudaveviv
