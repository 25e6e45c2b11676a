// The long sums of the batch metrics, taken by blocks and on worker threads,
// and the steps that turn their totals into the metrics.
//
// Owns: the binary64 row sums of the pair similarities (absolute, signed,
// squared deviations from the mean), the binary64 column sums of coverage,
// their computation by blocks of rows against blocks of columns (for
// callers that split a batch across processes or machines) and by row
// panels on worker threads, and the finishing steps of isotropy, coverage,
// distinctiveness, the quality score and drift.  This is the one
// computation of the batch metrics: metrics.h runs it with one worker on
// the calling thread.  May not touch: Python.
//
// Numeric contract (the "long sums in binary64" of the metrics):
// - Pair sums: for each row i, a binary64 sum from +0.0 over the columns
//   j > i in ascending j of one binary32 term per pair, widened exactly:
//   |s|, s, or (s - mean) * (s - mean) with both operations in binary32,
//   where s is the binary32 similarity dot_product(U[i], U[j]) of the
//   normalised rows.  The total is the binary64 sum of the row sums from
//   +0.0 in ascending i.  Splitting the columns into blocks and continuing
//   each row's sum over the blocks in ascending order gives the same row
//   sums; rows are independent, so any number of threads or machines may
//   compute them, and the total is then taken in row order on one thread.
// - Column sums (coverage): for each component k, a binary64 sum from +0.0
//   over the rows in batch order of row[k] (then of (row[k] - c[k])
//   squared, in binary32, with the binary32 mean c[k]).
// - Finishing: each total divided by the exact count in binary64 and
//   rounded once to binary32; everything after that in binary32, as each
//   metric defines it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "embedding.h"
#include "pairwise.h"
#include "thread_pool.h"

namespace zovudaveviv {

// ---------------------------------------------------------------------------
// Finishing steps

// The number of unordered pairs of n rows.
std::uint64_t pair_count_exact(std::size_t n);

// True when a batch of n rows whose first row has `width` values has pairs
// to measure (isotropy and distinctiveness are 0.0 otherwise).
inline bool has_pairs(std::size_t n, std::size_t width) { return n >= 2 && width != 0; }

// Isotropy from the total of the absolute row sums of n >= 2 rows.
float finish_isotropy(double absolute_total, std::size_t n);

// The binary32 mean similarity from the total of the signed row sums.
float finish_mean(double signed_total, std::size_t n);

// Distinctiveness from the binary32 mean and the total of the squared
// deviations from it.
float finish_distinctiveness(float mean, double squares_total, std::size_t n);

// The binary32 centroid c[k] = sums[k] / n of coverage.
void coverage_means(std::span<const double> sums, std::size_t n, float* means);

// Coverage of n >= 2 rows from the column sums of squared deviations (one
// per component of the first row, which must have at least one).
float finish_coverage(std::span<const double> squares, std::size_t n);

struct BatchQuality {
  float isotropy = 0.0f;
  float coverage = 0.0f;
  float distinctiveness = 0.0f;
};

// The quality score of a non-empty batch from its three metrics.
float finish_quality_score(const BatchQuality& q);

// Drift between two non-empty batches from their metrics.
float finish_drift(const BatchQuality& baseline, const BatchQuality& current);

// ---------------------------------------------------------------------------
// Blocks (one thread)
//
// `unit_rows` and `unit_columns` are normalised rows; row r stands at index
// row_offset + r of the whole batch and column c at column_offset + c.  The
// accumulators hold one value per row and are continued, not reset.

void pair_sums_block(const EmbeddingBatch& unit_rows, const EmbeddingBatch& unit_columns,
                     std::size_t row_offset, std::size_t column_offset, double* absolute,
                     double* signed_sums);

// The absolute sums alone, as isotropy's whole-batch pass takes them: half
// the binary64 additions of pair_sums_block, the same bits in `absolute`.
void pair_absolute_block(const EmbeddingBatch& unit_rows, const EmbeddingBatch& unit_columns,
                         std::size_t row_offset, std::size_t column_offset, double* absolute);

void pair_squares_block(const EmbeddingBatch& unit_rows, const EmbeddingBatch& unit_columns,
                        std::size_t row_offset, std::size_t column_offset, float mean,
                        double* squares);

// Continues sums[k] over the rows of `rows` (raw, not normalised).  A row
// longer than sums.size() faults, as coverage does.
void column_sums_block(const EmbeddingBatch& rows, std::span<double> sums);

// Continues squares[k] with (row[k] - means[k]) squared.
void column_squares_block(const EmbeddingBatch& rows, std::span<const float> means,
                          std::span<double> squares);

// ---------------------------------------------------------------------------
// Whole batches on worker threads

// How a whole-batch computation runs: the number of worker threads, the
// calling thread's look-in (see run_tasks) and a counter of the pairs done,
// which the workers advance after every panel.
struct Workers {
  std::size_t threads = 1;
  LookIn look_in = [] { return true; };
  std::atomic<std::uint64_t>* pairs_done = nullptr;
};

// The pair similarities batch_quality evaluates for `raw`, for progress
// reports: one pass over the pairs for isotropy, two with distinctiveness
// (its squared deviations need the mean first).
std::uint64_t quality_pair_work(const EmbeddingBatch& raw, bool isotropy, bool distinctiveness);

// The normalised copy of a batch into *unit, rows normalised on the
// workers in pieces bounded by work; false when the look-in stopped it.
bool normalize_batch_parallel(const EmbeddingBatch& raw, const Workers& workers,
                              EmbeddingBatch* unit);

// The same for a batch the call owns, left empty: rows of one width that
// are its own are normalised where they lie and handed on, so that no
// second copy of them is made (the pages of a fresh copy cost a list
// input's call a fair part of its time).
bool normalize_owned_batch(EmbeddingBatch&& raw, const Workers& workers, EmbeddingBatch* unit);

// The metrics asked for of one batch (others are left 0.0), equal to
// compute_isotropy, compute_coverage and compute_distinctiveness, in two
// phases: the first reads the caller's rows (coverage, and the normalised
// copy), the second only the call's own copy (the passes over the pairs).
// So the caller may keep the rows from changing for the first phase only
// (a buffer it holds the interpreter lock over) and let the second run
// freely.
class BatchQualityRun {
 public:
  // The first phase; faults like compute_coverage when coverage is asked
  // for.  Its look-in is called between pieces of the work while the
  // caller's rows are read (so it must leave them be); when it says stop,
  // the phase ends there and stopped() holds.
  BatchQualityRun(const EmbeddingBatch& raw, bool isotropy, bool coverage, bool distinctiveness,
                  const Workers& workers);
  // The same for a batch the call owns, which it leaves empty: its rows are
  // normalised in place (normalize_owned_batch).
  BatchQualityRun(EmbeddingBatch&& raw, bool isotropy, bool coverage, bool distinctiveness,
                  const Workers& workers);
  bool stopped() const { return stopped_; }
  // The second phase; false when the look-in stopped the work (or the
  // first phase was stopped).
  bool finish(const Workers& workers, BatchQuality* out);

 private:
  // Coverage, when asked for; true when there are pairs to measure next.
  bool start(const EmbeddingBatch& raw, bool coverage, const Workers& workers);

  bool isotropy_;
  bool distinctiveness_;
  bool pairs_ = false;  // there are pairs to measure
  bool stopped_ = false;
  BatchQuality quality_;
  EmbeddingBatch unit_;
};

// Both phases at once, for rows that cannot change meanwhile.
bool batch_quality(const EmbeddingBatch& raw, bool isotropy, bool coverage, bool distinctiveness,
                   const Workers& workers, BatchQuality* out);

// Faults, as coverage does, when a row is longer than the first row.
void check_coverage_rows(const EmbeddingBatch& raw);

}  // namespace zovudaveviv
