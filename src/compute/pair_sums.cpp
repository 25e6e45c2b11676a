// The long sums of the batch metrics by blocks and on worker threads; see
// pair_sums.h for the numeric contract.
//
// Built with -ffp-contract=off and without fast-math, like every file here:
// each binary32 operation is rounded on its own, each binary64 addition
// too, and no sum is ever reordered.  Where several rows are folded at once
// (fold_piece, on the row fold's vector lanes or interleaved), each row
// keeps its own accumulators and its own order; only independent sums are
// interleaved.
#include "pair_sums.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "fault.h"
#include "metrics.h"
#include "row_lanes.h"
#include "row_ranges.h"
#include "scratch.h"
#include "thresholds.h"

static_assert(FLT_EVAL_METHOD == 0, "binary32 arithmetic must not be widened");

namespace zovudaveviv {

// ---------------------------------------------------------------------------
// Finishing steps

std::uint64_t pair_count_exact(std::size_t n) {
  const std::uint64_t rows = n;
  return (rows % 2 == 0) ? (rows / 2) * (rows - 1) : rows * ((rows - 1) / 2);
}

namespace {

// total / (n(n-1)/2), the count exact in binary64, rounded once to binary32.
float pair_mean(double total, std::size_t n) {
  // n(n-1)/2 is exact in binary64 for any batch that fits in memory.
  return static_cast<float>(total / static_cast<double>(pair_count_exact(n)));
}

}  // namespace

float finish_isotropy(double absolute_total, std::size_t n) {
  // fmin/fmax return the non-NaN operand, so a NaN mean caps to 1.0.
  const float capped = std::fmin(pair_mean(absolute_total, n), 1.0f);
  return std::fmax(1.0f - capped, 0.0f);
}

float finish_mean(double signed_total, std::size_t n) { return pair_mean(signed_total, n); }

float finish_distinctiveness(float mean, double squares_total, std::size_t n) {
  const float spread = std::sqrt(pair_mean(squares_total, n));
  const float raw = (1.0f - std::fabs(mean)) * (spread + 1.0f);
  // Plain comparisons, so a NaN raw value is returned as NaN.
  if (raw < 0.0f) return 0.0f;
  if (raw > 1.0f) return 1.0f;
  return raw;
}

void coverage_means(std::span<const double> sums, std::size_t n, float* means) {
  const double count = static_cast<double>(n);
  for (std::size_t k = 0; k < sums.size(); ++k) means[k] = static_cast<float>(sums[k] / count);
}

namespace {

// Continues finish_coverage's binary32 total of the variances, in ascending
// component order, over the components whose column sums of squared
// deviations are `squares`.
float add_variances(float total, std::span<const double> squares, std::size_t n) {
  const double count = static_cast<double>(n);
  for (double v : squares) total = total + static_cast<float>(v / count);
  return total;
}

// Coverage from the total of the variances of d components.
float coverage_of_variances(float total, std::size_t d) {
  const float mean_variance = total / static_cast<float>(d);
  const float coverage = mean_variance / (mean_variance + 1.0f);
  return std::fmin(coverage, 1.0f);
}

}  // namespace

float finish_coverage(std::span<const double> squares, std::size_t n) {
  return coverage_of_variances(add_variances(-0.0f, squares, n), squares.size());
}

float finish_quality_score(const BatchQuality& q) {
  const float score = ((q.isotropy * 0.4f) + (q.coverage * 0.3f)) + (q.distinctiveness * 0.3f);
  if (score < 0.0f) return 0.0f;
  if (score > 1.0f) return 1.0f;
  return score;
}

float finish_drift(const BatchQuality& b, const BatchQuality& c) {
  // Each change is relative to the baseline value plus one, so drift is not
  // symmetric in its two batches.
  const float d_isotropy = std::fabs(b.isotropy - c.isotropy) / (b.isotropy + 1.0f);
  const float d_coverage = std::fabs(b.coverage - c.coverage) / (b.coverage + 1.0f);
  const float d_distinct =
      std::fabs(b.distinctiveness - c.distinctiveness) / (b.distinctiveness + 1.0f);
  return ((d_isotropy + d_coverage) + d_distinct) / 3.0f;
}

namespace {

// ---------------------------------------------------------------------------
// The terms of the pair sums, one accumulator each

// kFold names the same terms for the row fold (row_lanes.h), centre() the
// value its squares are taken from.
struct AbsoluteTerm {
  static constexpr std::size_t kSums = 1;
  static constexpr unsigned kFold = kFoldAbsolute;
  float centre() const { return 0.0f; }
  void operator()(float s, double* a) const { a[0] = a[0] + static_cast<double>(std::fabs(s)); }
};

struct SignedTerm {
  static constexpr std::size_t kSums = 1;
  static constexpr unsigned kFold = kFoldSigned;
  float centre() const { return 0.0f; }
  void operator()(float s, double* a) const { a[0] = a[0] + static_cast<double>(s); }
};

struct AbsoluteAndSignedTerms {
  static constexpr std::size_t kSums = 2;
  static constexpr unsigned kFold = kFoldAbsolute | kFoldSigned;
  float centre() const { return 0.0f; }
  void operator()(float s, double* a) const {
    const double x = s;  // exact, and so is its absolute value
    a[0] = a[0] + std::fabs(x);
    a[1] = a[1] + x;
  }
};

struct SquareTerm {
  static constexpr std::size_t kSums = 1;
  static constexpr unsigned kFold = kFoldSquare;
  float mean;
  float centre() const { return mean; }
  void operator()(float s, double* a) const {
    const float t = s - mean;
    a[0] = a[0] + static_cast<double>(t * t);
  }
};

// The first pass of distinctiveness with the squared deviations from a
// guessed mean taken along (see batch_quality).
struct SignedAndSquareTerms {
  static constexpr std::size_t kSums = 2;
  static constexpr unsigned kFold = kFoldSigned | kFoldSquare;
  float guess;
  float centre() const { return guess; }
  void operator()(float s, double* a) const {
    a[0] = a[0] + static_cast<double>(s);
    const float t = s - guess;
    a[1] = a[1] + static_cast<double>(t * t);
  }
};

struct AbsoluteSignedAndSquareTerms {
  static constexpr std::size_t kSums = 3;
  static constexpr unsigned kFold = kFoldAbsolute | kFoldSigned | kFoldSquare;
  float guess;
  float centre() const { return guess; }
  void operator()(float s, double* a) const {
    const double x = s;  // exact, and so is its absolute value
    a[0] = a[0] + std::fabs(x);
    a[1] = a[1] + x;
    const float t = s - guess;
    a[2] = a[2] + static_cast<double>(t * t);
  }
};

// Continues row i's sums acc[k][i] over values[t] for t in [from, to).
template <typename Terms>
void fold_row(const float* values, std::size_t from, std::size_t to, const Terms& terms,
              const std::array<double*, Terms::kSums>& acc, std::size_t i) {
  constexpr std::size_t K = Terms::kSums;
  if (from >= to) return;
  double a[K];
  for (std::size_t k = 0; k < K; ++k) a[k] = acc[k][i];
  for (std::size_t t = from; t < to; ++t) terms(values[t], a);
  for (std::size_t k = 0; k < K; ++k) acc[k][i] = a[k];
}

// Continues the sums of rows i .. i + 8 * groups - 1 over `count` columns
// each, row r's at rows[r][0 .. count), with the row fold and then, for the
// columns it leaves, the scalar terms: each row's terms in ascending order.
template <typename Terms>
void fold_group(RowFold fold, const float* const* rows, std::size_t groups, std::size_t count,
                const Terms& terms, const std::array<double*, Terms::kSums>& acc, std::size_t i) {
  double* sums[Terms::kSums];
  for (std::size_t k = 0; k < Terms::kSums; ++k) sums[k] = acc[k] + i;
  const std::size_t done = fold(rows, groups, count, Terms::kFold, terms.centre(), sums);
  for (std::size_t r = 0; r < 8 * groups; ++r) fold_row(rows[r], done, count, terms, acc, i + r);
}

// Folds a piece of rows [first, last) into acc[k][i]: row i's similarity
// with column j is values[(i - first) * stride + (j - column)], for j in
// [max(column, i + 1), column_end).  With the row fold, rows are taken
// sixteen (or eight) at a time, one vector lane each, over the columns
// above all of them; otherwise four at a time, their independent sums
// interleaved column by column, so that no one chain of dependent
// additions sets the pace.  Each row still adds its own terms in ascending
// j.
template <typename Terms>
void fold_piece(std::size_t first, std::size_t last, std::size_t column, std::size_t column_end,
                const float* values, std::size_t stride, const Terms& terms,
                const std::array<double*, Terms::kSums>& acc) {
  constexpr std::size_t K = Terms::kSums;
  constexpr std::size_t G = 4;
  std::size_t i = first;
  if (const RowFold fold = row_lane_kernels().fold; fold != nullptr) {
    while (i + 8 <= last) {
      const std::size_t groups = i + 16 <= last ? 2 : 1;
      const std::size_t count = 8 * groups;
      // Columns below i + count belong to some of the rows only.
      const std::size_t common = std::min(column_end, std::max(column, i + count));
      const float* rows[16];
      for (std::size_t r = 0; r < count; ++r) {
        const float* row = values + (i + r - first) * stride;
        fold_row(row, std::max(column, i + r + 1) - column, common - column, terms, acc, i + r);
        rows[r] = row + (common - column);
      }
      fold_group(fold, rows, groups, column_end - common, terms, acc, i);
      i += count;
    }
  }
  for (; i + G <= last; i += G) {
    double a[G][K];
    const float* row[G];
    for (std::size_t r = 0; r < G; ++r) {
      for (std::size_t k = 0; k < K; ++k) a[r][k] = acc[k][i + r];
      row[r] = values + (i + r - first) * stride;
    }
    // Columns below i + G belong to some of the rows only.
    const std::size_t common = std::min(column_end, std::max(column, i + G));
    for (std::size_t r = 0; r < G; ++r) {
      for (std::size_t j = std::max(column, i + r + 1); j < common; ++j) {
        terms(row[r][j - column], a[r]);
      }
    }
    for (std::size_t t = common - column; t < column_end - column; ++t) {
      terms(row[0][t], a[0]);
      terms(row[1][t], a[1]);
      terms(row[2][t], a[2]);
      terms(row[3][t], a[3]);
    }
    for (std::size_t r = 0; r < G; ++r) {
      for (std::size_t k = 0; k < K; ++k) acc[k][i + r] = a[r][k];
    }
  }
  for (; i < last; ++i) {
    double a[K];
    for (std::size_t k = 0; k < K; ++k) a[k] = acc[k][i];
    const float* row = values + (i - first) * stride;
    for (std::size_t j = std::max(column, i + 1); j < column_end; ++j) terms(row[j - column], a);
    for (std::size_t k = 0; k < K; ++k) acc[k][i] = a[k];
  }
}

// Whether a block is the batch's rows against themselves: the same place
// and the same values.
bool diagonal_block(const EmbeddingBatch& rows, const EmbeddingBatch& columns,
                    std::size_t row_offset, std::size_t column_offset) {
  std::size_t wr = 0;
  std::size_t wc = 0;
  if (row_offset != column_offset || rows.size() != columns.size() || !rows.uniform(&wr) ||
      !columns.uniform(&wc) || wr != wc) {
    return false;
  }
  const std::size_t bytes = rows.size() * wr * sizeof(float);
  return bytes == 0 || std::memcmp(rows.data(), columns.data(), bytes) == 0;
}

// A block's sums walked as the whole-batch passes walk theirs (fold_pairs):
// pieces of a few rows against a cache-sized tile of columns, four rows
// folded at once, each row's terms still in ascending column order, so the
// sums are those of the row-by-row walk, which is left for blocks whose
// rows stand among or after some of the columns.
template <typename Terms>
void fold_block(const EmbeddingBatch& unit_rows, const EmbeddingBatch& unit_columns,
                std::size_t row_offset, std::size_t column_offset, const Terms& terms,
                const std::array<double*, Terms::kSums>& acc) {
  constexpr std::size_t K = Terms::kSums;
  const std::size_t m = unit_rows.size();
  if (diagonal_block(unit_rows, unit_columns, row_offset, column_offset)) {
    const PairwiseDots pairs(unit_rows);
    Panel panel = pairs.make_piece_panel();
    pairs.for_each_piece(
        0, m, panel,
        [&](std::size_t first, std::size_t last, std::size_t column, std::size_t column_end,
            const float* values, std::size_t stride) {
          fold_piece(first, last, column, column_end, values, stride, terms, acc);
        },
        [] { return false; });
    return;
  }
  BlockDots dots(unit_rows, unit_columns, row_offset, column_offset);
  // Columns numbered from m on, so that fold_piece sees each above every row.
  const bool tiled =
      dots.for_each_tile([&](std::size_t first, std::size_t last, std::size_t column,
                             std::size_t column_end, const float* values, std::size_t stride) {
        fold_piece(first, last, m + column, m + column_end, values, stride, terms, acc);
      });
  if (tiled) return;
  dots.for_each_row([&](std::size_t r, std::size_t, std::span<const float> values) {
    double a[K];
    for (std::size_t k = 0; k < K; ++k) a[k] = acc[k][r];
    for (float s : values) terms(s, a);
    for (std::size_t k = 0; k < K; ++k) acc[k][r] = a[k];
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// Blocks

void pair_sums_block(const EmbeddingBatch& unit_rows, const EmbeddingBatch& unit_columns,
                     std::size_t row_offset, std::size_t column_offset, double* absolute,
                     double* signed_sums) {
  fold_block(unit_rows, unit_columns, row_offset, column_offset, AbsoluteAndSignedTerms{},
             {absolute, signed_sums});
}

void pair_absolute_block(const EmbeddingBatch& unit_rows, const EmbeddingBatch& unit_columns,
                         std::size_t row_offset, std::size_t column_offset, double* absolute) {
  fold_block(unit_rows, unit_columns, row_offset, column_offset, AbsoluteTerm{}, {absolute});
}

void pair_squares_block(const EmbeddingBatch& unit_rows, const EmbeddingBatch& unit_columns,
                        std::size_t row_offset, std::size_t column_offset, float mean,
                        double* squares) {
  fold_block(unit_rows, unit_columns, row_offset, column_offset, SquareTerm{mean}, {squares});
}

namespace {

[[noreturn]] void row_too_long(std::size_t d) {
  fault("index out of bounds: the len is " + std::to_string(d) + " but the index is " +
        std::to_string(d));
}

// Components [k0, k1) of the column sums, rows [r0, r1) in batch order,
// component k's sum at sums[k - k0]; the caller has checked that no row is
// longer than the sums.
void add_column_sums(const EmbeddingBatch& rows, std::size_t r0, std::size_t r1, std::size_t k0,
                     std::size_t k1, double* sums) {
  for (std::size_t r = r0; r < r1; ++r) {
    const std::span<const float> row = rows.row(r);
    if (row.size() > k0) add_widened(row.subspan(k0, std::min(k1, row.size()) - k0), sums);
  }
}

// The same for the squared deviations from means[k - k0].
void add_column_squares(const EmbeddingBatch& rows, std::size_t r0, std::size_t r1, std::size_t k0,
                        std::size_t k1, const float* means, double* squares) {
  for (std::size_t r = r0; r < r1; ++r) {
    const std::span<const float> row = rows.row(r);
    if (row.size() > k0) {
      add_squares(row.subspan(k0, std::min(k1, row.size()) - k0), means, squares);
    }
  }
}

void check_widths(const EmbeddingBatch& rows, std::size_t d) {
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (rows.row_size(r) > d) row_too_long(d);
  }
}

}  // namespace

void column_sums_block(const EmbeddingBatch& rows, std::span<double> sums) {
  check_widths(rows, sums.size());
  add_column_sums(rows, 0, rows.size(), 0, sums.size(), sums.data());
}

void column_squares_block(const EmbeddingBatch& rows, std::span<const float> means,
                          std::span<double> squares) {
  check_widths(rows, std::min(means.size(), squares.size()));
  add_column_squares(rows, 0, rows.size(), 0, squares.size(), means.data(), squares.data());
}

void check_coverage_rows(const EmbeddingBatch& raw) {
  if (raw.size() < 2 || raw.row_size(0) == 0) return;
  check_widths(raw, raw.row_size(0));
}

// ---------------------------------------------------------------------------
// Whole batches on worker threads

namespace {

// Similarities kept between distinctiveness's two passes (64 MiB at most);
// a larger batch computes them again for the second pass, which gives the
// same values.
constexpr std::uint64_t kMaxKeptSimilarities = std::uint64_t{1} << 24;

// Rows per task of a pair pass: small enough that every worker gets many
// tasks (row i costs n - 1 - i pairs, so the first tasks are the dearest
// and are handed out first), large enough that a task reuses each tile of
// columns it brings into cache many times.
std::size_t task_rows(const PairwiseDots& dots, std::size_t threads) {
  const std::size_t n = dots.size();
  const std::size_t wanted = n / (8 * std::max<std::size_t>(1, threads)) / 16 * 16;
  return std::clamp<std::size_t>(wanted, 16, 256);
}

// Where the similarities kept between distinctiveness's two passes lie:
// rows in groups of 16 (group q: rows 16q .. 16q+15), a row's columns below
// its group's end e = 16q + 16 in a 16 x 16 square of the group, and the
// columns from e on of a group whose rows all have them interleaved, one
// column's 16 values (one per row) after another, so that the second pass
// streams them a vector register per eight rows.  A float per pair, and
// 256 per group for the squares.
class KeptLayout {
 public:
  explicit KeptLayout(std::size_t n) : n_(n), groups_(n < 2 ? 0 : (n - 1 + 15) / 16) {}
  std::size_t size() const { return by_column(groups_); }
  static std::size_t end(std::size_t i) { return (i / 16 + 1) * 16; }
  // Row i's column j, for i < j < end(i).
  static std::size_t square(std::size_t i, std::size_t j) {
    return (i / 16) * 256 + (i % 16) * 16 + (j - i / 16 * 16);
  }
  // Column end(i) of row i's group; column j >= end(i) of row i is at
  // by_column(i / 16) + (j - end(i)) * 16 + i % 16.
  std::size_t by_column(std::size_t group) const {
    // Groups before this one with columns past their end: n - 16(q + 1)
    // columns each.
    const std::size_t m = std::min(group, n_ / 16);
    return 256 * groups_ + 16 * (m * n_ - 8 * m * (m + 1));
  }
  std::size_t groups() const { return groups_; }

 private:
  std::size_t n_;
  std::size_t groups_;
};

// Copies a piece of similarities (laid out as for fold_piece) to their
// places in the kept layout: the columns past a group's end of a whole
// group, or half of one, by the packing kernel's transposes.
void keep_piece(std::size_t first, std::size_t last, std::size_t column, std::size_t column_end,
                const float* values, std::size_t stride, const KeptLayout& layout, RowPack pack,
                float* kept) {
  std::size_t i = first;
  while (i < last) {
    const std::size_t e = KeptLayout::end(i);
    // Rows of this group in the piece that can go at once.
    std::size_t rows = 1;
    if (pack != nullptr && i % 8 == 0 && e <= column_end) {
      if (i % 16 == 0 && i + 16 <= last) {
        rows = 16;
      } else if (i + 8 <= last) {
        rows = 8;
      }
    }
    for (std::size_t r = i; r < i + rows; ++r) {
      const float* row = values + (r - first) * stride;
      for (std::size_t j = std::max(column, r + 1); j < std::min(e, column_end); ++j) {
        kept[KeptLayout::square(r, j)] = row[j - column];
      }
    }
    const std::size_t c0 = std::max(column, e);
    if (c0 < column_end) {
      float* to = kept + layout.by_column(i / 16) + (c0 - e) * 16 + i % 16;
      if (rows > 1) {
        const float* from[16];
        for (std::size_t r = 0; r < rows; ++r) {
          from[r] = values + (i + r - first) * stride + (c0 - column);
        }
        pack(from, rows, 0, column_end - c0, to, 16);
      } else {
        const float* row = values + (i - first) * stride + (c0 - column);
        for (std::size_t t = 0; t < column_end - c0; ++t) to[t * 16] = row[t];
      }
    }
    i += rows;
  }
}

// One pass over all pairs of a normalised batch, folding each row's terms
// into acc[k][i] (zeroed first) and, when `kept` is not null, writing every
// similarity to its place in KeptLayout(n).  False when stopped.
template <typename Terms>
bool fold_pairs(const PairwiseDots& dots, const Terms& terms,
                const std::array<double*, Terms::kSums>& acc, const Workers& workers,
                float* kept = nullptr) {
  const std::size_t n = dots.size();
  for (double* a : acc) std::fill(a, a + n, 0.0);
  if (n < 2) return true;
  const std::size_t rows = task_rows(dots, workers.threads);
  const std::size_t tasks = (n - 1 + rows - 1) / rows;
  const KeptLayout layout(n);
  const RowPack pack = row_lane_kernels().pack;
  const std::size_t count = workers_for(workers.threads, tasks);
  std::vector<Panel> panels;
  panels.reserve(count);
  for (std::size_t w = 0; w < count; ++w) panels.push_back(dots.make_piece_panel());
  const TaskBody body = [&](std::size_t task, std::size_t worker) {
    const std::size_t begin = task * rows;
    const std::size_t end = std::min(n - 1, begin + rows);
    dots.for_each_piece(
        begin, end, panels[worker],
        [&](std::size_t first, std::size_t last, std::size_t column, std::size_t column_end,
            const float* values, std::size_t stride) {
          fold_piece(first, last, column, column_end, values, stride, terms, acc);
          if (kept != nullptr) {
            keep_piece(first, last, column, column_end, values, stride, layout, pack, kept);
          }
        },
        stop_requested);
    if (workers.pairs_done != nullptr) {
      // Rows begin .. end-1 have n-1-i pairs each.
      const std::uint64_t pairs =
          static_cast<std::uint64_t>(end - begin) * (2 * n - 1 - begin - end) / 2;
      workers.pairs_done->fetch_add(pairs, std::memory_order_relaxed);
    }
  };
  return run_tasks(count, tasks, body, workers.look_in, kLookInInterval);
}

// The squared deviations of every row's kept similarities from `mean`,
// into squares[i]: the sums a second pass over the pairs would give.  A
// task takes groups of the layout (KeptLayout); each row adds its square's
// columns, then those past its group's end, in ascending order.
bool fold_kept_squares(const float* kept, std::size_t n, float mean, double* squares,
                       const Workers& workers) {
  constexpr std::size_t kGroups = 4;
  const KeptLayout layout(n);
  const std::size_t tasks = (layout.groups() + kGroups - 1) / kGroups;
  const SquareTerm term{mean};
  const RowFoldColumns fold = row_lane_kernels().fold_columns;
  const TaskBody body = [&](std::size_t task, std::size_t) {
    const std::size_t last = std::min(layout.groups(), (task + 1) * kGroups);
    for (std::size_t q = task * kGroups; q < last; ++q) {
      const std::size_t i0 = q * 16;
      const std::size_t rows = std::min<std::size_t>(16, n - 1 - i0);
      const std::size_t e = i0 + 16;
      std::fill(squares + i0, squares + i0 + rows, 0.0);
      for (std::size_t i = i0; i < i0 + rows; ++i) {
        // Indexed by column: row i's column j at square[j].
        const float* square = kept + KeptLayout::square(i, i0) - i0;
        fold_row(square, i + 1, std::min(e, n), term, {squares}, i);
      }
      if (e >= n) continue;
      const float* columns = kept + layout.by_column(q);
      const std::size_t count = n - e;
      double* sums[1] = {squares + i0};
      const std::size_t done = fold != nullptr ? fold(columns, count, kFoldSquare, mean, sums) : 0;
      for (std::size_t r = 0; r < 16; ++r) {
        double a = squares[i0 + r];
        for (std::size_t t = done; t < count; ++t) term(columns[t * 16 + r], &a);
        squares[i0 + r] = a;
      }
    }
  };
  squares[n - 1] = 0.0;
  if (!run_tasks(workers_for(workers.threads, tasks), tasks, body, workers.look_in,
                 kLookInInterval)) {
    return false;
  }
  if (workers.pairs_done != nullptr) {
    workers.pairs_done->fetch_add(pair_count_exact(n), std::memory_order_relaxed);
  }
  return true;
}

// The binary64 sum of the row sums in row order.
double total(const std::vector<double>& row_sums) {
  double t = 0.0;
  for (double r : row_sums) t = t + r;
  return t;
}

// Values a piece of a phase that reads every value once may take (about a
// millisecond): pieces bounded by work, so that a stop is seen soon at any
// shape.
constexpr std::size_t kPieceValues = std::size_t{1} << 20;

// Rows of `width` values per such piece, one at least.
std::size_t rows_per_piece(std::size_t width) {
  return std::max<std::size_t>(1, kPieceValues / std::max<std::size_t>(1, width));
}

// Components whose column sums coverage keeps at once (384 KiB of sums and
// means): a wider batch is taken a block of components at a time, so that
// its memory stays small beside the rows' (its sums would otherwise be
// twice their size).  Each component's sums are independent and the total
// of the variances runs in ascending component order across the blocks,
// so the result is the same bits.
constexpr std::size_t kCoverageBlock = std::size_t{1} << 15;

// Coverage of a batch with at least two rows and a non-empty first row,
// whose rows have been checked, into *coverage; false when the look-in,
// asked between pieces of rows, stopped it.  It stays on the calling
// thread: each pass streams the rows once in order, and sharing the
// components out among workers (each component's sum must run over all
// rows in order) made every worker stride across all the rows for a few
// lines of each, which measured several times slower than one thread
// streaming them.
bool coverage_of(const EmbeddingBatch& raw, const LookIn& look_in, float* coverage) {
  const std::size_t n = raw.size();
  const std::size_t d = raw.row_size(0);
  const std::size_t block = std::min(d, kCoverageBlock);
  const std::size_t step = rows_per_piece(block);
  std::vector<double> sums(block);
  std::vector<float> means(block);
  float total = -0.0f;
  for (std::size_t k0 = 0; k0 < d; k0 += block) {
    const std::size_t k1 = std::min(d, k0 + block);
    const std::span<double> block_sums(sums.data(), k1 - k0);
    std::fill(block_sums.begin(), block_sums.end(), 0.0);
    for (std::size_t r = 0; r < n; r += step) {
      if (!look_in()) return false;
      add_column_sums(raw, r, std::min(n, r + step), k0, k1, block_sums.data());
    }
    coverage_means(block_sums, n, means.data());
    std::fill(block_sums.begin(), block_sums.end(), 0.0);
    for (std::size_t r = 0; r < n; r += step) {
      if (!look_in()) return false;
      add_column_squares(raw, r, std::min(n, r + step), k0, k1, means.data(), block_sums.data());
    }
    total = add_variances(total, block_sums, n);
  }
  *coverage = coverage_of_variances(total, d);
  return true;
}

}  // namespace

std::uint64_t quality_pair_work(const EmbeddingBatch& raw, bool isotropy, bool distinctiveness) {
  if (!has_pairs(raw.size(), raw.empty() ? 0 : raw.row_size(0))) return 0;
  const std::uint64_t passes = distinctiveness ? 2 : (isotropy ? 1 : 0);
  return passes * pair_count_exact(raw.size());
}

namespace {

// Normalises the rows of `raw`, all `width` long, into data (row r at
// data + r * width, which may be where raw's own row r lies: each value is
// read before its place is written), a range of rows per task (bounded by
// work, several per worker: see rows_per_task); false when the look-in
// stopped it.
bool normalize_rows_parallel(const EmbeddingBatch& raw, std::size_t width, const Workers& workers,
                             float* data) {
  const std::size_t n = raw.size();
  const std::size_t threads =
      std::max<std::size_t>(1, std::min(workers.threads, n * width / kPassValuesPerWorker));
  const std::size_t rows = rows_per_task(n, width, threads);
  const std::size_t tasks = (n + rows - 1) / rows;
  const RowNormalize normalize = row_lane_kernels().normalize;
  const TaskBody body = [&](std::size_t task, std::size_t) {
    const std::size_t end = std::min(n, (task + 1) * rows);
    std::size_t r = task * rows;
    // Sixteen rows at a time, one vector lane each, where the kernel runs.
    for (; normalize != nullptr && r + 16 <= end; r += 16) {
      const float* from[16];
      float* to[16];
      for (std::size_t i = 0; i < 16; ++i) {
        from[i] = raw.row(r + i).data();
        to[i] = data + (r + i) * width;
      }
      if (normalize(from, 2, width, to) == 0) break;
    }
    for (; r < end; ++r) normalize_into(raw.row(r), data + r * width);
  };
  return run_tasks(workers_for(threads, tasks), tasks, body, workers.look_in, kLookInInterval);
}

}  // namespace

bool normalize_batch_parallel(const EmbeddingBatch& raw, const Workers& workers,
                              EmbeddingBatch* unit) {
  std::size_t width = 0;
  const std::size_t n = raw.size();
  if (!raw.uniform(&width)) {
    *unit = normalize_batch(raw);
    return true;
  }
  // Rows of one width: normalised in place of a copy, and the copy then
  // lent to the batch that owns it.  Left uninitialised: every value is
  // written by the tasks, which share the first touch of the pages too
  // (zeroing them first took the calling thread most of a second at a few
  // gigabytes, with no stop possible).
  const std::shared_ptr<float[]> values = scratch_floats(n * width);
  if (!normalize_rows_parallel(raw, width, workers, values.get())) return false;
  *unit = EmbeddingBatch::borrow(values.get(), n, width, values);
  return true;
}

bool normalize_owned_batch(EmbeddingBatch&& raw, const Workers& workers, EmbeddingBatch* unit) {
  std::size_t width = 0;
  const std::size_t n = raw.size();
  std::vector<float>& own = raw.values();
  if (n == 0 || own.size() != raw.value_count() || own.data() != raw.data() ||
      !raw.uniform(&width)) {
    return normalize_batch_parallel(raw, workers, unit);
  }
  const auto values = std::make_shared<std::vector<float>>(std::move(own));
  raw = EmbeddingBatch();
  const EmbeddingBatch rows = EmbeddingBatch::borrow(values->data(), n, width, values);
  if (!normalize_rows_parallel(rows, width, workers, values->data())) return false;
  *unit = rows;
  return true;
}

namespace {

// A guess at the binary32 mean similarity of a normalised batch of rows of
// one width, without the pairs: in exact arithmetic the sum over pairs of
// U[i] . U[j] is (|sum of U[i]|^2 - sum of |U[i]|^2) / 2, here taken in
// binary64.  The binary32 dot products differ from the exact ones by their
// rounding, so the guess is only that; it is used where that difference is
// far below the mean's last place.  NaN when there is nothing to guess;
// false when the look-in stopped it.
bool guess_mean(const EmbeddingBatch& unit, const Workers& workers, float* guess) {
  *guess = NAN;
  const std::size_t n = unit.size();
  std::size_t d = 0;
  if (!unit.uniform(&d) || d == 0) return true;
  const std::size_t kRows = rows_per_piece(d);
  const std::size_t tasks = (n + kRows - 1) / kRows;
  const std::size_t count = workers_for(workers.threads, tasks);
  // Per worker and component, so that every sum is one of d independent
  // ones (vectorised across components) rather than one long chain.
  std::vector<double> sums(count * d, 0.0);
  std::vector<double> squares(count * d, 0.0);
  const TaskBody body = [&](std::size_t task, std::size_t worker) {
    double* v = sums.data() + worker * d;
    double* q = squares.data() + worker * d;
    const std::size_t end = std::min(n, (task + 1) * kRows);
    for (std::size_t r = task * kRows; r < end; ++r) {
      const float* row = unit.row(r).data();
      for (std::size_t k = 0; k < d; ++k) {
        const double x = row[k];
        v[k] += x;
        q[k] += x * x;
      }
    }
  };
  if (!run_tasks(count, tasks, body, workers.look_in, kLookInInterval)) return false;
  double norm = 0.0;
  double q = 0.0;
  for (std::size_t k = 0; k < d; ++k) {
    double v = 0.0;
    for (std::size_t w = 0; w < count; ++w) {
      v += sums[w * d + k];
      q += squares[w * d + k];
    }
    norm += v * v;
  }
  const double mean = (norm - q) / 2.0 / static_cast<double>(pair_count_exact(n));
  // Near zero the rounding of the dot products is a fair part of the mean:
  // no guess then.
  if (!std::isfinite(mean) || std::fabs(mean) < 1e-3) return true;
  *guess = static_cast<float>(mean);
  return true;
}

}  // namespace

BatchQualityRun::BatchQualityRun(const EmbeddingBatch& raw, bool isotropy, bool coverage,
                                 bool distinctiveness, const Workers& workers)
    : isotropy_(isotropy), distinctiveness_(distinctiveness) {
  if (start(raw, coverage, workers) && !normalize_batch_parallel(raw, workers, &unit_)) {
    stopped_ = true;
  }
}

BatchQualityRun::BatchQualityRun(EmbeddingBatch&& raw, bool isotropy, bool coverage,
                                 bool distinctiveness, const Workers& workers)
    : isotropy_(isotropy), distinctiveness_(distinctiveness) {
  if (start(raw, coverage, workers) && !normalize_owned_batch(std::move(raw), workers, &unit_)) {
    stopped_ = true;
  }
}

bool BatchQualityRun::start(const EmbeddingBatch& raw, bool coverage, const Workers& workers) {
  const std::size_t n = raw.size();
  const LookIn look_in = workers.look_in ? workers.look_in : [] { return true; };
  if (coverage) {
    check_coverage_rows(raw);
    if (n >= 2 && raw.row_size(0) != 0 && !coverage_of(raw, look_in, &quality_.coverage)) {
      stopped_ = true;
      return false;
    }
  }
  pairs_ = (isotropy_ || distinctiveness_) && has_pairs(n, raw.empty() ? 0 : raw.row_size(0));
  return pairs_;
}

bool batch_quality(const EmbeddingBatch& raw, bool isotropy, bool coverage, bool distinctiveness,
                   const Workers& workers, BatchQuality* out) {
  BatchQualityRun run(raw, isotropy, coverage, distinctiveness, workers);
  return !run.stopped() && run.finish(workers, out);
}

bool BatchQualityRun::finish(const Workers& workers, BatchQuality* out) {
  *out = quality_;
  if (stopped_) return false;
  if (!pairs_) return true;
  const std::size_t n = unit_.size();
  bool packed = true;
  const ForTasks for_tasks = [&](std::size_t count, const std::function<void(std::size_t)>& body) {
    packed = packed && run_tasks(
                           workers_for(workers.threads, count), count,
                           [&](std::size_t task, std::size_t) { body(task); }, workers.look_in,
                           kLookInInterval);
  };
  const PairwiseDots dots(unit_, for_tasks);
  if (!packed) return false;
  std::vector<double> absolute(n);
  if (!distinctiveness_) {
    if (!fold_pairs(dots, AbsoluteTerm{}, {absolute.data()}, workers)) return false;
    out->isotropy = finish_isotropy(total(absolute), n);
    return true;
  }
  // The squared deviations need the binary32 mean of all pairs, known only
  // after a pass over them.  When the mean can be guessed from the rows,
  // the first pass sums the squared deviations from the guess as well; if
  // the mean comes out bit for bit the guess, those are the sums wanted and
  // no second pass is made.  Without a guess, a batch of few enough pairs
  // keeps its similarities from the first pass, so that the second reads
  // them back instead of computing them again.  Otherwise a second pass
  // takes them from the mean itself.  Either way the result is the same.
  //
  // Guessing reads every value once more and takes a binary64 column sum
  // per worker; keeping costs a float per pair.  So a batch with no more
  // pairs than values (a few very wide rows, say) keeps instead of
  // guessing, whose column sums could outgrow the batch itself.
  const bool keepable = pair_count_exact(n) <= kMaxKeptSimilarities;
  float guess = NAN;
  if (!(keepable && pair_count_exact(n) <= unit_.value_count()) &&
      !guess_mean(unit_, workers, &guess)) {
    return false;
  }
  const bool guessing = !std::isnan(guess);
  const bool keeping = !guessing && keepable;
  std::unique_ptr<float[]> kept(keeping ? new float[KeptLayout(n).size()] : nullptr);
  std::vector<double> signed_sums(n);
  std::vector<double> squares(guessing || keeping ? n : 0);
  bool done = false;
  if (isotropy_ && guessing) {
    done = fold_pairs(dots, AbsoluteSignedAndSquareTerms{guess},
                      {absolute.data(), signed_sums.data(), squares.data()}, workers);
  } else if (isotropy_) {
    done = fold_pairs(dots, AbsoluteAndSignedTerms{}, {absolute.data(), signed_sums.data()},
                      workers, kept.get());
  } else if (guessing) {
    done = fold_pairs(dots, SignedAndSquareTerms{guess}, {signed_sums.data(), squares.data()},
                      workers);
  } else {
    done = fold_pairs(dots, SignedTerm{}, {signed_sums.data()}, workers, kept.get());
  }
  if (!done) return false;
  if (isotropy_) out->isotropy = finish_isotropy(total(absolute), n);
  const float mean = finish_mean(total(signed_sums), n);
  if (guessing && std::bit_cast<std::uint32_t>(mean) == std::bit_cast<std::uint32_t>(guess)) {
    if (workers.pairs_done != nullptr) {
      workers.pairs_done->fetch_add(pair_count_exact(n), std::memory_order_relaxed);
    }
  } else if (keeping) {
    if (!fold_kept_squares(kept.get(), n, mean, squares.data(), workers)) return false;
  } else {
    squares.assign(n, 0.0);
    if (!fold_pairs(dots, SquareTerm{mean}, {squares.data()}, workers)) return false;
  }
  out->distinctiveness = finish_distinctiveness(mean, total(squares), n);
  return true;
}

}  // namespace zovudaveviv
