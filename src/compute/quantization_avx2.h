// AVX2 kernels of the quantizer (compiled in quantization_avx2.cpp with
// -mavx2; callable only after the CPU has been checked for AVX2).
//
// The kernels handle whole blocks of 8 elements and return how many elements
// they wrote; the caller finishes the remainder with the portable code.  They
// deliberately use nothing but raw pointers, so that no inline function or
// template of a shared header is ever instantiated with AVX2 enabled and
// merged by the linker into the portable path.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zovudaveviv::avx2 {

std::size_t quantize_blocks(const float* x, std::size_t n, float min, float scale,
                            std::int8_t* out);

std::size_t dequantize_blocks(const std::int8_t* q, std::size_t n, float scale, float offset,
                              float* out);

// Lowers *min and raises *max (neither NaN on entry) over whole blocks of
// x: each lane keeps "x < min ? x : min" and "x > max ? x : max", so NaNs
// are passed over.  The result is the smallest and largest value; which
// zero it is when that value is a zero is left to the caller.
std::size_t extremes_blocks(const float* x, std::size_t n, float* min, float* max);

}  // namespace zovudaveviv::avx2
