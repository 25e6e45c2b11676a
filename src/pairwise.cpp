// Pairwise dot products: packing, kernel choice and the scalar path.
//
// Numeric contract: see pairwise.h.  The scalar path is dot_product itself;
// the vector kernel (pairwise_avx2.cpp) reproduces its operations lane by
// lane.  The kernel is chosen once per process: the AVX2 one when the CPU
// and the operating system support it, unless the environment variable
// ZOVUDAVEVIV_SIMD is "off", which forces the scalar path (results are the
// same either way; the switch lets them be compared).
#include "pairwise.h"

#include <cfloat>
#include <cstdlib>
#include <cstring>

#include "metrics.h"

#if defined(ZOVUDAVEVIV_HAVE_AVX2)
#include "pairwise_avx2.h"
#endif

static_assert(FLT_EVAL_METHOD == 0, "binary32 arithmetic must not be widened");

namespace zovudaveviv {
namespace {

constexpr std::size_t kLanes = 8;

// Floats a panel of similarities may hold (4 MiB), whatever the batch.
constexpr std::size_t kPanelFloats = std::size_t{1} << 20;
constexpr std::size_t kMaxPanelRows = 64;

bool choose_vector_kernel() {
  const char* setting = std::getenv("ZOVUDAVEVIV_SIMD");
  if (setting != nullptr && std::strcmp(setting, "off") == 0) return false;
#if defined(ZOVUDAVEVIV_HAVE_AVX2)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

}  // namespace

bool pairwise_vector_kernel_enabled() {
  static const bool enabled = choose_vector_kernel();
  return enabled;
}

PairwiseDots::PairwiseDots(const EmbeddingBatch& rows) : rows_(rows) {
  const std::size_t n = rows.size();
  std::size_t width = 0;
  vector_ = n >= 2 && pairwise_vector_kernel_enabled() && rows.uniform(&width) && width > 0;
  if (vector_) {
    width_ = width;
    const std::size_t blocks = (n + kLanes - 1) / kLanes;
    packed_.assign(blocks * width * kLanes, 0.0f);
    const float* values = rows.values().data();
    for (std::size_t r = 0; r < n; ++r) {
      float* block = packed_.data() + (r / kLanes) * width * kLanes + r % kLanes;
      const float* row = values + r * width;
      for (std::size_t k = 0; k < width; ++k) block[k * kLanes] = row[k];
    }
    stride_ = blocks * kLanes;
  } else {
    stride_ = n;
  }
  const std::size_t fit = stride_ == 0 ? kMaxPanelRows : kPanelFloats / stride_;
  panel_rows_ = std::max<std::size_t>(4, std::min(kMaxPanelRows, fit) / 4 * 4);
  panel_.resize(std::min(panel_rows_, n) * stride_);
}

void PairwiseDots::compute_panel(std::size_t begin, std::size_t end) const {
#if defined(ZOVUDAVEVIV_HAVE_AVX2)
  if (vector_) {
    avx2::pair_panel(rows_.values().data(), packed_.data(), rows_.size(), width_, begin, end,
                     panel_.data(), stride_);
    return;
  }
#endif
  const std::size_t n = rows_.size();
  for (std::size_t i = begin; i < end; ++i) {
    float* out = panel_.data() + (i - begin) * stride_;
    const std::span<const float> a = rows_.row(i);
    for (std::size_t j = i + 1; j < n; ++j) out[j] = dot_product(a, rows_.row(j));
  }
}

}  // namespace zovudaveviv
