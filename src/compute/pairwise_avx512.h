// The AVX-512 pair kernel, compiled with -mavx512f in its own translation unit.
// Its interface uses raw pointers only, so that no inline function compiled
// for AVX-512 can be shared with the portable code by the linker.
#pragma once

#include <cstddef>

#include "row_lanes.h"

namespace zovudaveviv::avx512 {

// rows: n rows of d floats, row-major.  packed: ceil(n / 16) blocks of d x 16
// floats, block b holding rows 16b .. 16b+15 with their k-th components at
// [k * 16 .. k * 16 + 16), rows past n zero.  For begin <= i < end, writes the
// dot product of rows i and j to out[(i - begin) * stride + j] for every
// j in (i, n); other entries of those rows below stride may be written too.
// stride is at least 16 * ceil(n / 16).
void pair_panel(const float* rows, const float* packed, std::size_t n, std::size_t d,
                std::size_t begin, std::size_t end, float* out, std::size_t stride);

// The same for components [k_begin, k_end) only: with k_begin > 0 the sums
// so far are read back from out, as the kernel does between its own chunks,
// so parts over ascending ranges that cover [0, d) give pair_panel's values.
void pair_panel_part(const float* rows, const float* packed, std::size_t n, std::size_t d,
                     std::size_t begin, std::size_t end, float* out, std::size_t stride,
                     std::size_t k_begin, std::size_t k_end);

// The row-lane kernels (row_lanes.h) of this instruction set.
extern const RowLaneKernels kRowLaneKernels;

}  // namespace zovudaveviv::avx512
