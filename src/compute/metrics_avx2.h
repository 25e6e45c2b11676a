// AVX2 kernels of the batch metrics (compiled in metrics_avx2.cpp with
// -mavx2; callable only after the CPU has been checked for AVX2).
//
// The kernels handle whole blocks of 8 components and return how many they
// handled; the caller finishes the remainder with the portable code.  They
// use nothing but raw pointers, so that no inline function or template of a
// shared header is ever instantiated with AVX2 enabled and merged by the
// linker into the portable path.
#pragma once

#include <cstddef>

namespace zovudaveviv::avx2 {

// sums[k] = sums[k] + row[k] in binary64, for a prefix of k < m.
std::size_t add_widened_blocks(const float* row, std::size_t m, double* sums);

// sums[k] = sums[k] + t * t with t = row[k] - centre[k], t and its square
// binary32 and the sum binary64, for a prefix of k < m.
std::size_t add_squares_blocks(const float* row, const float* centre, std::size_t m, double* sums);

}  // namespace zovudaveviv::avx2
