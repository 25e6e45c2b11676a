// Paired significance tests between retrieval runs: the sign-flip
// (Fisher randomization) test and the bootstrap of the mean difference,
// over per-query differences to a baseline run.
//
// Numeric contract: every value and every sum is binary64, each operation
// rounded on its own (no fused multiply-add, built with -ffp-contract=off);
// every sum runs over the queries in their order from +0.0, one sum per
// (series, permutation) or (series, resample), so the results are the same
// bits on any number of threads.  Nothing here knows about Python.
//
// Both tests read one SplitMix64 stream (drift_tests.h) seeded with the
// seed; its values are numbered from 0 in drawing order.
// - Sign flips: permutation p (from 0) reads values p * W .. p * W + W - 1,
//   W = ceil(queries / 64); query i is flipped when bit i % 64 (from the
//   least significant) of value p * W + i / 64 is set.
// - Bootstrap: resample b (from 0) draws queries b * Q .. b * Q + Q - 1 of
//   the stream, Q = queries, value k giving query below(Q) of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "thread_pool.h"

namespace zovudaveviv {

// `series` rows of `queries` differences each, stored back to back.
struct PairedSeries {
  const double* values = nullptr;
  std::size_t series = 0;
  std::size_t queries = 0;
  const double* row(std::size_t s) const { return values + s * queries; }
};

// The permutations one task of the sign-flip test covers, whatever the
// thread count.
inline constexpr std::size_t kFlipBlock = 64;

// For every series s, counts[s] = the number of permutations whose sum of
// signed differences is at least the observed sum in magnitude.  `done`
// counts the permutations finished; false when look_in stopped the workers.
bool sign_flip_counts(const PairedSeries& data, std::size_t permutations, std::uint64_t seed,
                      std::size_t threads, const LookIn& look_in, std::atomic<std::uint64_t>* done,
                      std::vector<std::uint64_t>* counts);

// The resamples one task of the bootstrap covers.
inline constexpr std::size_t kBootstrapBlock = 16;

// means[s * resamples + b] = the mean difference of series s over resample
// b (its sum divided once by the number of queries).
bool bootstrap_means(const PairedSeries& data, std::size_t resamples, std::uint64_t seed,
                     std::size_t threads, const LookIn& look_in, std::atomic<std::uint64_t>* done,
                     std::vector<double>* means);

}  // namespace zovudaveviv
