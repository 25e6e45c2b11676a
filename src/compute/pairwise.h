// Dot products of every unordered pair of rows of a batch, the hot loop of
// the pairwise metrics (isotropy, distinctiveness).
//
// Numeric contract: each pair's value is bit-identical to
// dot_product(row i, row j): a binary32 sum over the common prefix of the
// two rows, starting at -0.0, one rounded product added at a time in index
// order.  Batches whose rows share one length are computed by a vectorised
// kernel in which every SIMD lane carries one pair's sum through that same
// sequence of operations; other batches, and machines without the vector
// instructions, use the scalar loop.  Values are delivered in pair order,
// (0, 1), (0, 2), ..., (1, 2), ..., so that callers can fold them in that
// order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "embedding.h"

namespace zovudaveviv {

class PairwiseDots {
 public:
  // `rows` must outlive this object.
  explicit PairwiseDots(const EmbeddingBatch& rows);

  // Calls visit(i, dots) for i = 0 .. n-2 in order, where dots[t] is the
  // dot product of rows i and i+1+t, for every t < n-1-i.  Memory beyond
  // the rows' own copy stays bounded whatever n is.
  template <typename Visit>
  void for_each_row(Visit&& visit) const {
    const std::size_t n = rows_.size();
    for (std::size_t begin = 0; begin + 1 < n;) {
      const std::size_t end = std::min(n - 1, begin + panel_rows_);
      compute_panel(begin, end);
      for (std::size_t i = begin; i < end; ++i) {
        const float* dots = panel_.data() + (i - begin) * stride_ + i + 1;
        visit(i, std::span<const float>(dots, n - 1 - i));
      }
      begin = end;
    }
  }

 private:
  // Fills panel_ row i - begin, columns i+1 .. n-1, for begin <= i < end.
  void compute_panel(std::size_t begin, std::size_t end) const;

  const EmbeddingBatch& rows_;
  // The vector kernel, when used (null: the scalar loop).
  void (*panel_kernel_)(const float*, const float*, std::size_t, std::size_t, std::size_t,
                        std::size_t, float*, std::size_t) = nullptr;
  std::size_t width_ = 0;        // shared row length, for the vector kernel
  std::vector<float> packed_;    // rows in blocks of lanes, k-th components adjacent
  std::size_t stride_ = 0;       // floats per panel row
  std::size_t panel_rows_ = 0;   // rows per panel
  mutable std::vector<float> panel_;
};

// True when a vector kernel is chosen on this machine (the CPU has one and
// ZOVUDAVEVIV_SIMD=off was not set when it was first asked).
bool pairwise_vector_kernel_enabled();

// The pair kernel chosen on this machine, by name: "avx512", "avx2" or
// "scalar" (the same choice, so ZOVUDAVEVIV_SIMD narrows it likewise).  It
// is the widest one; batches of fewer rows than half its lanes use a
// narrower one or the scalar loop.
const char* pairwise_kernel_name();

}  // namespace zovudaveviv
