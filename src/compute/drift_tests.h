// Two-sample tests between a baseline batch and a current batch: the
// maximum mean discrepancy with a permutation test, and a Kolmogorov-Smirnov
// test on every dimension.
//
// Numeric contract: the inputs are binary32; every kernel value, every sum
// and every probability is binary64, each operation rounded on its own (no
// fused multiply-add, built with -ffp-contract=off), every sum taken in a
// fixed order that does not depend on the number of threads.  Nothing here
// knows about Python.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "thread_pool.h"

namespace zovudaveviv {

// SplitMix64 (Steele, Lea and Flood): the generator of the permutations, so
// that any implementation can draw the same ones from the same seed.
class SplitMix64 {
 public:
  static constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ULL;
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    state_ += kGamma;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Moves the stream on by `calls` values at once, as that many next()
  // calls would: the state only ever grows by the constant, so a worker
  // can start at any point of one shared stream.
  void skip(std::uint64_t calls) { state_ += calls * kGamma; }
  // A value in [0, bound): the high 64 bits of next() * bound.
  std::uint64_t below(std::uint64_t bound) {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(next()) * bound) >> 64);
  }

 private:
  std::uint64_t state_;
};

enum class MmdKernel { kGaussian, kCosine };

// Rows of one width stored back to back: the baseline's m rows, then the
// current batch's n rows.
struct PooledRows {
  const float* values = nullptr;
  std::size_t baseline = 0;  // m
  std::size_t current = 0;   // n
  std::size_t width = 0;
  std::size_t size() const { return baseline + current; }
  const float* row(std::size_t r) const { return values + r * width; }
};

// The Gaussian bandwidth by the median heuristic: sqrt(median / 2), the
// median taken over the squared distances of all distinct pairs of at most
// kMedianRows pooled rows (rows floor(t * N / S) for t < S when there are
// more), the mean of the two middle values when their count is even.
inline constexpr std::size_t kMedianRows = 1000;
double median_bandwidth(const PooledRows& rows);

// The labels of the permutation test: column 0 is the observed split (the
// first m pooled rows are the baseline), column p >= 1 the split of the
// p-th Fisher-Yates shuffle of 0..N-1 (for i from N-1 down to 1, swap
// positions i and below(i + 1); every shuffle starts again from the
// identity, the generator runs on), whose first m entries are the baseline.
// labels[r * (permutations + 1) + p] is +1 for a baseline row, -1 else.
std::vector<std::int8_t> permutation_labels(std::size_t m, std::size_t n, std::size_t permutations,
                                            std::uint64_t seed);

// The rows one task of the MMD pass covers: a fixed number, whatever the
// thread count, so the sums combine in the same order everywhere.
inline constexpr std::size_t kMmdBlockRows = 16;
inline std::size_t mmd_blocks(std::size_t rows) {
  return (rows + kMmdBlockRows - 1) / kMmdBlockRows;
}

// The sums of one block of rows over the pairs (i, j), i in the block,
// j > i: for every label column p, A = sum s_i s_j k_ij, B = sum over
// baseline rows i of sum_j k_ij, C = sum s_j k_ij, and R = sum k_ij; laid
// out as A[0..L) B[0..L) C[0..L) R, with L = permutations + 1.
std::size_t mmd_block_size(std::size_t permutations);

struct MmdSetup {
  PooledRows rows;
  MmdKernel kernel = MmdKernel::kGaussian;
  double bandwidth = 1.0;
  std::size_t permutations = 0;
  const std::int8_t* labels = nullptr;  // permutation_labels(...)
};

// The sums of blocks [first, last) into out (mmd_block_size values per
// block, block after block), on up to `threads` workers; false when
// look_in stopped them.  `pairs_done` counts the pairs summed.
bool mmd_block_sums(const MmdSetup& setup, std::size_t first, std::size_t last, std::size_t threads,
                    const LookIn& look_in, std::atomic<std::uint64_t>* pairs_done, double* out);

// Unbiased squared MMD of every label column from the blocks' sums, added
// block after block in block order from +0.0.
std::vector<double> mmd_statistics(const MmdSetup& setup, const double* block_sums,
                                   std::size_t blocks);

// Kolmogorov-Smirnov on every dimension.
struct KsResult {
  std::vector<double> statistic;
  std::vector<double> p_value;
};

// The sample sizes up to which the p-value is the exact one.
inline constexpr std::size_t kKsExactRows = 10000;

// Two-sided two-sample statistic D and p-value for each column j of the
// baseline (m rows) and the current batch (n rows), on up to `threads`
// workers.  Values must not be NaN.
bool ks_columns(const PooledRows& rows, std::size_t threads, const LookIn& look_in, KsResult* out);

// The two-sided p-value of D for sample sizes m and n.  Where the exact
// recursion is used, *d is snapped to the multiple of 1 / lcm(m, n) it
// stands for.
double ks_p_value(double* d, std::size_t m, std::size_t n);

}  // namespace zovudaveviv
