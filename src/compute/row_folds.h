// The vectorised fold of pair similarities into binary64 row sums: the
// terms it takes and its signature, shared by the portable callers and the
// instruction-set files that compile its body (row_folds.inc, where its
// numeric contract is stated).  Raw pointers and constants only, so that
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

// The fold of the pair kernel family chosen on this machine (cpu.h); null:
// the portable loop.
RowFold row_fold_kernel();

}  // namespace zovudaveviv
