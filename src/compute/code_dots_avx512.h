// The AVX-512 VNNI kernel of the integer dot products, compiled with
// -mavx512f -mavx512vnni in its own translation unit.  Its interface uses
// raw pointers only, so that no inline function compiled for AVX-512 can be
// shared with the portable code by the linker.
#pragma once

#include <cstddef>
#include <cstdint>

#include "code_scoring.h"

namespace zovudaveviv::avx512 {

// code_keys (code_dots.h) with vpdpbusd.
void code_keys(const std::uint8_t* biased, std::size_t query_count, std::size_t groups,
               const std::int8_t* packed, std::size_t rows, const CodeScoring& scoring, float* out,
               std::size_t stride);

}  // namespace zovudaveviv::avx512
