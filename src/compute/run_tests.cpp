// The sign-flip and bootstrap tests of paired per-query differences.
//
// The sign-flip pass takes eight permutations at once over one series: the
// eight sums are independent, each over the queries in order, so the
// compiler may keep them in vector lanes without changing a bit.  A flip is
// the exact negation of the difference: its sign bit toggled.
#include "run_tests.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "drift_tests.h"

namespace zovudaveviv {
namespace {

constexpr std::size_t kLanes = 8;

std::size_t words_per_permutation(std::size_t queries) { return (queries + 63) / 64; }

double observed_sum(const double* row, std::size_t queries) {
  double sum = 0.0;
  for (std::size_t i = 0; i < queries; ++i) sum += row[i];
  return sum;
}

// Permutations [first, first + lanes) of one series, given their sign
// words (lane after lane, `words` each); adds to *count those at least as
// extreme as `observed`.
std::uint64_t extreme_in_lanes(const double* row, std::size_t queries, const std::uint64_t* bits,
                               std::size_t words, std::size_t lanes, double observed) {
  double sums[kLanes] = {};
  for (std::size_t w = 0; w < words; ++w) {
    std::uint64_t word[kLanes] = {};
    for (std::size_t j = 0; j < lanes; ++j) word[j] = bits[j * words + w];
    const std::size_t end = std::min(queries, (w + 1) * 64);
    for (std::size_t i = w * 64; i < end; ++i) {
      const std::uint64_t d = std::bit_cast<std::uint64_t>(row[i]);
      const unsigned shift = static_cast<unsigned>(i - w * 64);
      for (std::size_t j = 0; j < kLanes; ++j) {
        // The flip sets the sign bit: exactly -d, and no branch on random bits.
        sums[j] += std::bit_cast<double>(d ^ ((word[j] >> shift) << 63));
      }
    }
  }
  const double limit = std::fabs(observed);
  std::uint64_t extreme = 0;
  for (std::size_t j = 0; j < lanes; ++j) extreme += std::fabs(sums[j]) >= limit ? 1 : 0;
  return extreme;
}

}  // namespace

bool sign_flip_counts(const PairedSeries& data, std::size_t permutations, std::uint64_t seed,
                      std::size_t threads, const LookIn& look_in, std::atomic<std::uint64_t>* done,
                      std::vector<std::uint64_t>* counts) {
  const std::size_t words = words_per_permutation(data.queries);
  const std::size_t tasks = (permutations + kFlipBlock - 1) / kFlipBlock;
  std::vector<double> observed(data.series);
  for (std::size_t s = 0; s < data.series; ++s)
    observed[s] = observed_sum(data.row(s), data.queries);
  // One row of counts per task, added in task order at the end (integers,
  // so any order would do; this one keeps the workers apart).
  std::vector<std::uint64_t> task_counts(tasks * data.series, 0);
  const TaskBody body = [&](std::size_t task, std::size_t) {
    std::vector<std::uint64_t> bits(kLanes * words);
    const std::size_t first = task * kFlipBlock;
    const std::size_t last = std::min(permutations, first + kFlipBlock);
    for (std::size_t p = first; p < last; p += kLanes) {
      if (stop_requested()) return;
      const std::size_t lanes = std::min(kLanes, last - p);
      SplitMix64 stream(seed);
      stream.skip(static_cast<std::uint64_t>(p) * words);
      for (std::size_t k = 0; k < lanes * words; ++k) bits[k] = stream.next();
      for (std::size_t s = 0; s < data.series; ++s) {
        task_counts[task * data.series + s] +=
            extreme_in_lanes(data.row(s), data.queries, bits.data(), words, lanes, observed[s]);
      }
      done->fetch_add(lanes, std::memory_order_relaxed);
    }
  };
  if (!run_tasks(threads, tasks, body, look_in)) return false;
  counts->assign(data.series, 0);
  for (std::size_t t = 0; t < tasks; ++t) {
    for (std::size_t s = 0; s < data.series; ++s) (*counts)[s] += task_counts[t * data.series + s];
  }
  return true;
}

bool bootstrap_means(const PairedSeries& data, std::size_t resamples, std::uint64_t seed,
                     std::size_t threads, const LookIn& look_in, std::atomic<std::uint64_t>* done,
                     std::vector<double>* means) {
  const std::size_t queries = data.queries;
  const std::size_t tasks = (resamples + kBootstrapBlock - 1) / kBootstrapBlock;
  means->assign(data.series * resamples, 0.0);
  double* out = means->data();
  const auto count = static_cast<double>(queries);
  const TaskBody body = [&](std::size_t task, std::size_t) {
    std::vector<std::uint32_t> drawn(queries);
    const std::size_t first = task * kBootstrapBlock;
    const std::size_t last = std::min(resamples, first + kBootstrapBlock);
    for (std::size_t b = first; b < last; ++b) {
      if (stop_requested()) return;
      SplitMix64 stream(seed);
      stream.skip(static_cast<std::uint64_t>(b) * queries);
      for (std::size_t k = 0; k < queries; ++k) {
        drawn[k] = static_cast<std::uint32_t>(stream.below(queries));
      }
      for (std::size_t s = 0; s < data.series; ++s) {
        const double* row = data.row(s);
        double sum = 0.0;
        for (std::size_t k = 0; k < queries; ++k) sum += row[drawn[k]];
        out[s * resamples + b] = sum / count;
      }
      done->fetch_add(1, std::memory_order_relaxed);
    }
  };
  return run_tasks(threads, tasks, body, look_in);
}

}  // namespace zovudaveviv
