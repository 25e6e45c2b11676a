// AVX-512 kernels of the quantizer (compiled in quantization_avx512.cpp with
// -mavx512f; callable only after the CPU has been checked for AVX-512F).
//
// The same contract as the AVX2 kernels of quantization_avx2.h, on blocks of
// 16 elements: each returns how many elements it handled, the portable code
// finishes the rest, and only raw pointers cross the interface so that no
// inline function compiled for AVX-512 can reach the portable path.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zovudaveviv::avx512 {

std::size_t quantize_blocks(const float* x, std::size_t n, float min, float scale,
                            std::int8_t* out);

std::size_t dequantize_blocks(const std::int8_t* q, std::size_t n, float scale, float offset,
                              float* out);

// See avx2::extremes_blocks.
std::size_t extremes_blocks(const float* x, std::size_t n, float* min, float* max);

}  // namespace zovudaveviv::avx512
