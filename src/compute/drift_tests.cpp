// Two-sample tests between two batches: see drift_tests.h.
//
// The MMD pass never holds the N x N kernel matrix.  One task takes a block
// of kMmdBlockRows rows i and every later row j, computes those kernel
// values (each a binary64 sum over the components in index order), and
// multiplies them by the +-1 label matrix of every permutation at once:
// v[i][p] = sum over j > i of k_ij s_jp, the terms in ascending j.  Each
// lane of the vector unit owns one (row, permutation) sum, so the bits do
// not depend on the instruction set, and each task owns whole rows, so
// they do not depend on the thread count either.  The blocks' sums are
// then added in block order on one thread.
//
// The Kolmogorov-Smirnov p-values follow the exact two-sample recursions
// (Hodges' inside method for unequal sizes, the alternating series outside
// the square for equal ones) term by term in the order SciPy evaluates
// them; above kKsExactRows rows they use Kolmogorov's limiting
// distribution at sqrt(round(m n / (m + n))) D.
#include "drift_tests.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace zovudaveviv {
namespace {

// Squared Euclidean distance in binary64, terms in index order.
double squared_distance(const float* a, const float* b, std::size_t width) {
  double sum = 0.0;
  for (std::size_t k = 0; k < width; ++k) {
    const double d = static_cast<double>(a[k]) - static_cast<double>(b[k]);
    sum += d * d;
  }
  return sum;
}

double squared_norm(const float* a, std::size_t width) {
  double sum = 0.0;
  for (std::size_t k = 0; k < width; ++k) {
    const double v = static_cast<double>(a[k]);
    sum += v * v;
  }
  return sum;
}

// Permutations whose label sums one pass over the columns carries: a block
// of v stays in the first-level cache.
constexpr std::size_t kLabelChunk = 128;

constexpr std::size_t B = kMmdBlockRows;

struct Scratch {
  std::vector<double> transposed;  // width x B, the block's rows
  std::vector<double> kernel;      // B x (N - first - 1)
  std::vector<double> v;           // B x kLabelChunk
  std::vector<double> labels;      // kLabelChunk
};

// k_ij for the block's rows i and every j > first, kernel[r * later + (j -
// first - 1)]; row_sums[r] = sum over j > i of k_ij in ascending j.
void block_kernel(const MmdSetup& setup, const std::vector<double>& norms, std::size_t first,
                  std::size_t count, Scratch* s, double* row_sums) {
  const PooledRows& rows = setup.rows;
  const std::size_t width = rows.width;
  const std::size_t total = rows.size();
  const std::size_t later = total - first - 1;
  s->transposed.assign(width * B, 0.0);
  for (std::size_t r = 0; r < count; ++r) {
    const float* x = rows.row(first + r);
    for (std::size_t k = 0; k < width; ++k) s->transposed[k * B + r] = static_cast<double>(x[k]);
  }
  s->kernel.resize(count * later);
  const double denominator = 2.0 * (setup.bandwidth * setup.bandwidth);
  const bool gaussian = setup.kernel == MmdKernel::kGaussian;
  for (std::size_t j = first + 1; j < total; ++j) {
    const float* y = rows.row(j);
    double acc[B] = {};
    const double* t = s->transposed.data();
    if (gaussian) {
      for (std::size_t k = 0; k < width; ++k) {
        const double yk = static_cast<double>(y[k]);
        for (std::size_t r = 0; r < B; ++r) {
          const double d = t[k * B + r] - yk;
          acc[r] += d * d;
        }
      }
    } else {
      for (std::size_t k = 0; k < width; ++k) {
        const double yk = static_cast<double>(y[k]);
        for (std::size_t r = 0; r < B; ++r) acc[r] += t[k * B + r] * yk;
      }
    }
    const std::size_t column = j - first - 1;
    for (std::size_t r = 0; r < count; ++r) {
      double value = 0.0;
      if (first + r < j) {
        if (gaussian) {
          value = std::exp(-(acc[r] / denominator));
        } else {
          const double scale = std::sqrt(norms[first + r]) * std::sqrt(norms[j]);
          value = scale == 0.0 ? 0.0 : acc[r] / scale;
        }
      }
      s->kernel[r * later + column] = value;
    }
  }
  for (std::size_t r = 0; r < count; ++r) {
    double sum = 0.0;
    for (std::size_t j = first + r + 1; j < total; ++j)
      sum += s->kernel[r * later + (j - first - 1)];
    row_sums[r] = sum;
  }
}

void one_block(const MmdSetup& setup, const std::vector<double>& norms, std::size_t block,
               Scratch* s, double* out) {
  const std::size_t total = setup.rows.size();
  const std::size_t columns = setup.permutations + 1;
  const std::size_t first = block * B;
  const std::size_t count = std::min(B, total - first);
  const std::size_t later = total - first - 1;
  double row_sums[B] = {};
  block_kernel(setup, norms, first, count, s, row_sums);
  double* a = out;
  double* b = out + columns;
  double* c = out + 2 * columns;
  std::fill(out, out + 3 * columns, 0.0);
  s->v.resize(B * kLabelChunk);
  s->labels.resize(kLabelChunk);
  for (std::size_t p0 = 0; p0 < columns; p0 += kLabelChunk) {
    const std::size_t width = std::min(kLabelChunk, columns - p0);
    std::fill(s->v.begin(), s->v.end(), 0.0);
    for (std::size_t j = first + 1; j < total; ++j) {
      const std::int8_t* labels = setup.labels + j * columns + p0;
      double* sj = s->labels.data();
      for (std::size_t q = 0; q < width; ++q) sj[q] = static_cast<double>(labels[q]);
      // Rows i >= j have no pair with j in this pass.
      const std::size_t rows = std::min(count, j - first);
      for (std::size_t r = 0; r < rows; ++r) {
        const double k = s->kernel[r * later + (j - first - 1)];
        double* v = s->v.data() + r * kLabelChunk;
        for (std::size_t q = 0; q < width; ++q) v[q] += k * sj[q];
      }
    }
    for (std::size_t r = 0; r < count; ++r) {
      const std::int8_t* own = setup.labels + (first + r) * columns + p0;
      const double* v = s->v.data() + r * kLabelChunk;
      for (std::size_t q = 0; q < width; ++q) {
        a[p0 + q] += static_cast<double>(own[q]) * v[q];
        c[p0 + q] += v[q];
        if (own[q] > 0) b[p0 + q] += row_sums[r];
      }
    }
    if (stop_requested()) return;
  }
  double all = 0.0;
  for (std::size_t r = 0; r < count; ++r) all += row_sums[r];
  out[3 * columns] = all;
}

}  // namespace

double median_bandwidth(const PooledRows& rows) {
  const std::size_t total = rows.size();
  const std::size_t count = std::min(total, kMedianRows);
  std::vector<std::size_t> picked(count);
  for (std::size_t t = 0; t < count; ++t) {
    picked[t] = static_cast<std::size_t>((static_cast<unsigned __int128>(t) * total) / count);
  }
  std::vector<double> distances;
  distances.reserve(count * (count - 1) / 2);
  for (std::size_t a = 0; a < count; ++a) {
    for (std::size_t b = a + 1; b < count; ++b) {
      distances.push_back(squared_distance(rows.row(picked[a]), rows.row(picked[b]), rows.width));
    }
  }
  if (distances.empty()) return 0.0;
  const std::size_t half = distances.size() / 2;
  std::nth_element(distances.begin(), distances.begin() + half, distances.end());
  double median = distances[half];
  if (distances.size() % 2 == 0) {
    const double below = *std::max_element(distances.begin(), distances.begin() + half);
    median = (below + median) / 2.0;
  }
  return std::sqrt(median / 2.0);
}

std::vector<std::int8_t> permutation_labels(std::size_t m, std::size_t n, std::size_t permutations,
                                            std::uint64_t seed) {
  const std::size_t total = m + n;
  const std::size_t columns = permutations + 1;
  std::vector<std::int8_t> labels(total * columns, -1);
  for (std::size_t r = 0; r < m; ++r) labels[r * columns] = 1;
  SplitMix64 random(seed);
  std::vector<std::size_t> order(total);
  for (std::size_t p = 1; p < columns; ++p) {
    std::iota(order.begin(), order.end(), std::size_t{0});
    for (std::size_t i = total; i-- > 1;) std::swap(order[i], order[random.below(i + 1)]);
    for (std::size_t t = 0; t < m; ++t) labels[order[t] * columns + p] = 1;
  }
  return labels;
}

std::size_t mmd_block_size(std::size_t permutations) { return 3 * (permutations + 1) + 1; }

bool mmd_block_sums(const MmdSetup& setup, std::size_t first, std::size_t last, std::size_t threads,
                    const LookIn& look_in, std::atomic<std::uint64_t>* pairs_done, double* out) {
  const PooledRows& rows = setup.rows;
  std::vector<double> norms;
  if (setup.kernel == MmdKernel::kCosine) {
    norms.resize(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) norms[r] = squared_norm(rows.row(r), rows.width);
  }
  const std::size_t tasks = last - first;
  const std::size_t workers = workers_for(threads, tasks);
  std::vector<Scratch> scratch(std::max<std::size_t>(workers, 1));
  const std::size_t size = mmd_block_size(setup.permutations);
  const std::size_t total = rows.size();
  auto body = [&](std::size_t task, std::size_t worker) {
    const std::size_t block = first + task;
    one_block(setup, norms, block, &scratch[worker], out + task * size);
    if (pairs_done != nullptr) {
      const std::size_t start = block * B;
      const std::size_t count = std::min(B, total - start);
      std::uint64_t pairs = 0;
      for (std::size_t r = 0; r < count; ++r) pairs += total - start - r - 1;
      pairs_done->fetch_add(pairs, std::memory_order_relaxed);
    }
  };
  return run_tasks(workers, tasks, body, look_in, std::chrono::milliseconds(50));
}

std::vector<double> mmd_statistics(const MmdSetup& setup, const double* block_sums,
                                   std::size_t blocks) {
  const std::size_t columns = setup.permutations + 1;
  const std::size_t size = mmd_block_size(setup.permutations);
  std::vector<double> a(columns, 0.0), b(columns, 0.0), c(columns, 0.0);
  double all = 0.0;
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    const double* sums = block_sums + blk * size;
    for (std::size_t p = 0; p < columns; ++p) {
      a[p] += sums[p];
      b[p] += sums[columns + p];
      c[p] += sums[2 * columns + p];
    }
    all += sums[3 * columns];
  }
  const double m = static_cast<double>(setup.rows.baseline);
  const double n = static_cast<double>(setup.rows.current);
  std::vector<double> statistics(columns);
  for (std::size_t p = 0; p < columns; ++p) {
    // Over the pairs i < j: all = Sxx + Syy + Sxy, a = Sxx + Syy - Sxy and
    // sum (a_i + a_j) k_ij = 2 Sxx + Sxy = b + (c + all) / 2.
    const double sxy = (all - a[p]) / 2.0;
    const double w = b[p] + (c[p] + all) / 2.0;
    const double sxx = (w - sxy) / 2.0;
    const double syy = all - sxx - sxy;
    statistics[p] =
        (2.0 * sxx) / (m * (m - 1.0)) + (2.0 * syy) / (n * (n - 1.0)) - (2.0 * sxy) / (m * n);
  }
  return statistics;
}

// ---------------------------------------------------------------------------
// Kolmogorov-Smirnov

namespace {

// Pr(D >= h / n) for two samples of n: 2 A0 (1 - A1 (1 - A2 (...))).
double outside_square(std::int64_t n, std::int64_t h) {
  double total = 0.0;
  for (std::int64_t k = n / h; k >= 0; --k) {
    double term = 1.0;
    for (std::int64_t j = 0; j < h; ++j) {
      term = static_cast<double>(n - k * h - j) * term / static_cast<double>(n + k * h + j + 1);
    }
    total = term * (1.0 - total);
  }
  return 2.0 * total;
}

// The share of lattice paths from (0, 0) to (m, n) that leave the band
// |x / m - y / n| < h / lcm(m, n), by Hodges' inside method carried as
// one minus the share inside.
double inside_method(std::int64_t m, std::int64_t n, std::int64_t g, std::int64_t h) {
  if (m < n) std::swap(m, n);
  const std::int64_t mg = m / g;
  const std::int64_t ng = n / g;
  std::int64_t minj = 0;
  std::int64_t maxj = std::min<std::int64_t>(
      static_cast<std::int64_t>(std::ceil(static_cast<double>(h) / static_cast<double>(mg))),
      n + 1);
  std::int64_t curlen = maxj - minj;
  const std::int64_t length = std::min<std::int64_t>(2 * maxj + 2, n + 1);
  std::vector<double> a(static_cast<std::size_t>(length), 1.0);
  for (std::int64_t j = minj; j < maxj; ++j) a[static_cast<std::size_t>(j)] = 0.0;
  for (std::int64_t i = 1; i <= m; ++i) {
    const std::int64_t lastminj = minj;
    const std::int64_t lastlen = curlen;
    minj = std::max<std::int64_t>(static_cast<std::int64_t>(std::floor(
                                      static_cast<double>(ng * i - h) / static_cast<double>(mg))) +
                                      1,
                                  0);
    minj = std::min(minj, n);
    maxj = std::min<std::int64_t>(static_cast<std::int64_t>(std::ceil(
                                      static_cast<double>(ng * i + h) / static_cast<double>(mg))),
                                  n + 1);
    if (maxj <= minj) return 1.0;
    double value = minj == 0 ? 0.0 : 1.0;
    for (std::int64_t jj = 0; jj < maxj - minj; ++jj) {
      const std::int64_t j = jj + minj;
      value = (a[static_cast<std::size_t>(jj + minj - lastminj)] * static_cast<double>(i) +
               value * static_cast<double>(j)) /
              static_cast<double>(i + j);
      a[static_cast<std::size_t>(jj)] = value;
    }
    curlen = maxj - minj;
    for (std::int64_t t = curlen; t < lastlen; ++t) a[static_cast<std::size_t>(t)] = 1.0;
  }
  return a[static_cast<std::size_t>(maxj - minj - 1)];
}

// Kolmogorov's limiting Pr(sqrt(n) D > z).
double kolmogorov_tail(double z) {
  if (z <= 0.0) return 1.0;
  constexpr double kPi = 3.14159265358979323846;
  if (z < 1.0) {
    // 1 - sqrt(2 pi) / z sum over odd k of exp(-k^2 pi^2 / (8 z^2)).
    double sum = 0.0;
    for (int k = 1; k < 40; k += 2) {
      sum += std::exp(-(static_cast<double>(k) * k * kPi * kPi) / (8.0 * z * z));
    }
    return 1.0 - std::sqrt(2.0 * kPi) / z * sum;
  }
  double sum = 0.0;
  double sign = 1.0;
  for (int k = 1; k < 100; ++k) {
    sum += sign * std::exp(-2.0 * static_cast<double>(k) * k * z * z);
    sign = -sign;
  }
  return 2.0 * sum;
}

double clip(double p) { return std::min(1.0, std::max(0.0, p)); }

}  // namespace

double ks_p_value(double* d, std::size_t m, std::size_t n) {
  const auto mi = static_cast<std::int64_t>(m);
  const auto ni = static_cast<std::int64_t>(n);
  if (std::max(m, n) <= kKsExactRows) {
    const std::int64_t g = std::gcd(mi, ni);
    const std::int64_t lcm = (mi / g) * ni;
    const auto h = static_cast<std::int64_t>(std::nearbyint(*d * static_cast<double>(lcm)));
    const double snapped = static_cast<double>(h) * 1.0 / static_cast<double>(lcm);
    if (h == 0) {
      *d = snapped;
      return 1.0;
    }
    const double p = m == n ? outside_square(mi, h) : inside_method(mi, ni, g, h);
    if (std::isfinite(p) && p >= 0.0 && p <= 1.0) {
      *d = snapped;
      return p;
    }
    *d = snapped;
  }
  const double big = static_cast<double>(std::max(m, n));
  const double small = static_cast<double>(std::min(m, n));
  const double en = std::nearbyint(big * small / (big + small));
  return clip(kolmogorov_tail(std::sqrt(en) * *d));
}

bool ks_columns(const PooledRows& rows, std::size_t threads, const LookIn& look_in, KsResult* out) {
  const std::size_t width = rows.width;
  const std::size_t m = rows.baseline;
  const std::size_t n = rows.current;
  out->statistic.assign(width, 0.0);
  out->p_value.assign(width, 1.0);
  auto body = [&](std::size_t column, std::size_t) {
    std::vector<double> x(m), y(n);
    for (std::size_t r = 0; r < m; ++r) x[r] = static_cast<double>(rows.row(r)[column]);
    for (std::size_t r = 0; r < n; ++r) y[r] = static_cast<double>(rows.row(m + r)[column]);
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    double low = 0.0;
    double high = 0.0;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < m || j < n) {
      const double value = j == n || (i < m && x[i] <= y[j]) ? x[i] : y[j];
      while (i < m && x[i] == value) ++i;
      while (j < n && y[j] == value) ++j;
      const double diff = static_cast<double>(i) / static_cast<double>(m) -
                          static_cast<double>(j) / static_cast<double>(n);
      low = std::min(low, diff);
      high = std::max(high, diff);
    }
    const double below = std::min(1.0, std::max(0.0, -low));
    double d = below > high ? below : high;
    const double p = ks_p_value(&d, m, n);
    out->statistic[column] = d;
    out->p_value[column] = p;
  };
  return run_tasks(workers_for(threads, width), width, body, look_in,
                   std::chrono::milliseconds(50));
}

}  // namespace zovudaveviv
