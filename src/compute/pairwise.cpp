// Pairwise dot products: packing, kernel choice and the scalar path.
//
// Numeric contract: see pairwise.h.  The scalar path is dot_product itself;
// the vector kernels (pairwise_tiles.inc) reproduce its operations lane by
// lane.  The kernels are chosen once per process: those the CPU and the
// operating system support (AVX-512, AVX2).  A batch uses the widest of them
// whose lanes it fills at least half (fewer rows than that would be mostly
// padding: 2 rows of 5e7 floats would pack into 3 GiB), else (at most 3
// rows) the scalar loop, about as fast for so few pairs.  The environment
// variable ZOVUDAVEVIV_SIMD, read at that moment, can narrow the choice:
// "off" forces the scalar path and "avx2" caps it at AVX2.  Results are the
// same either way; the switch lets the paths be compared.
#include "pairwise.h"

#include <cfloat>
#include <cstdlib>
#include <cstring>

#include "vector_ops.h"

#if defined(ZOVUDAVEVIV_HAVE_AVX2)
#include "pairwise_avx2.h"
#include "pairwise_avx512.h"
#endif

static_assert(FLT_EVAL_METHOD == 0, "binary32 arithmetic must not be widened");

namespace zovudaveviv {
namespace {

// Floats a panel of similarities may hold (4 MiB), whatever the batch.
constexpr std::size_t kPanelFloats = std::size_t{1} << 20;
constexpr std::size_t kMaxPanelRows = 64;

using PanelKernel = void (*)(const float* rows, const float* packed, std::size_t n,
                             std::size_t d, std::size_t begin, std::size_t end, float* out,
                             std::size_t stride);

struct VectorKernel {
  PanelKernel panel = nullptr;  // null: scalar path
  std::size_t lanes = 0;        // rows per packed block
};

VectorKernel choose_vector_kernel() {
  const char* setting = std::getenv("ZOVUDAVEVIV_SIMD");
  const bool off = setting != nullptr && std::strcmp(setting, "off") == 0;
  const bool cap_avx2 = setting != nullptr && std::strcmp(setting, "avx2") == 0;
  if (off) return {};
#if defined(ZOVUDAVEVIV_HAVE_AVX2)
  __builtin_cpu_init();
  if (!cap_avx2 && __builtin_cpu_supports("avx512f")) return {avx512::pair_panel, 16};
  if (__builtin_cpu_supports("avx2")) return {avx2::pair_panel, 8};
#else
  (void)cap_avx2;
#endif
  return {};
}

const VectorKernel& vector_kernel() {
  static const VectorKernel chosen = choose_vector_kernel();
  return chosen;
}

// The kernel for a batch of n rows: the widest one whose lanes the batch
// fills at least half, so that the padding of its last block (zero rows)
// adds no more rows than the batch has and packing never takes more than
// twice the batch's size, however few and long its rows; no kernel (the
// scalar path) below that.
const VectorKernel& vector_kernel_for(std::size_t n) {
  static const VectorKernel none;
  const VectorKernel& widest = vector_kernel();
  if (widest.panel == nullptr) return none;
  if (widest.lanes <= 2 * n) return widest;
#if defined(ZOVUDAVEVIV_HAVE_AVX2)
  static const VectorKernel narrow{avx2::pair_panel, 8};
  if (widest.lanes > narrow.lanes && narrow.lanes <= 2 * n && __builtin_cpu_supports("avx2")) {
    return narrow;
  }
#endif
  return none;
}

}  // namespace

bool pairwise_vector_kernel_enabled() { return vector_kernel().panel != nullptr; }

const char* pairwise_kernel_name() {
  switch (vector_kernel().lanes) {
    case 16: return "avx512";
    case 8: return "avx2";
    default: return "scalar";
  }
}

PairwiseDots::PairwiseDots(const EmbeddingBatch& rows) : rows_(rows) {
  const std::size_t n = rows.size();
  std::size_t width = 0;
  const VectorKernel& kernel = vector_kernel_for(n);
  if (kernel.panel != nullptr && n >= 2 && rows.uniform(&width) && width > 0) {
    panel_kernel_ = kernel.panel;
    width_ = width;
    const std::size_t lanes = kernel.lanes;
    const std::size_t blocks = (n + lanes - 1) / lanes;
    packed_.assign(blocks * width * lanes, 0.0f);
    const float* values = rows.data();
    for (std::size_t r = 0; r < n; ++r) {
      float* block = packed_.data() + (r / lanes) * width * lanes + r % lanes;
      const float* row = values + r * width;
      for (std::size_t k = 0; k < width; ++k) block[k * lanes] = row[k];
    }
    stride_ = blocks * lanes;
  } else {
    stride_ = n;
  }
  const std::size_t fit = stride_ == 0 ? kMaxPanelRows : kPanelFloats / stride_;
  panel_rows_ = std::max<std::size_t>(4, std::min(kMaxPanelRows, fit) / 4 * 4);
  panel_.resize(std::min(panel_rows_, n) * stride_);
}

void PairwiseDots::compute_panel(std::size_t begin, std::size_t end) const {
  if (panel_kernel_ != nullptr) {
    panel_kernel_(rows_.data(), packed_.data(), rows_.size(), width_, begin, end,
                  panel_.data(), stride_);
    return;
  }
  const std::size_t n = rows_.size();
  for (std::size_t i = begin; i < end; ++i) {
    float* out = panel_.data() + (i - begin) * stride_;
    const std::span<const float> a = rows_.row(i);
    for (std::size_t j = i + 1; j < n; ++j) out[j] = dot_product(a, rows_.row(j));
  }
}

}  // namespace zovudaveviv
