// Exact nearest-neighbour search: a block of queries against a block of
// corpus rows at a time, a bounded list of the best k per query, on worker
// threads.
//
// Owns: the search's scores, its order of results, its walk over the corpus
// and the merge of the workers' lists.  May not touch: Python, the pair
// kernels themselves (reached through pairwise.h) and the batch metrics.
//
// Numeric contract: every score is a binary32 value of the package's own dot
// product (dot_product: from -0.0, one rounded product added at a time in
// index order), whichever kernel computes it:
// - "ip": dot(q, x) of the raw rows;
// - "cosine": dot of the rows normalised as the batch metrics normalise
//   them (normalize_into);
// - "l2": (dot(q, q) + dot(x, x)) - (dot(q, x) + dot(q, x)), each step
//   rounded on its own (so it can come out slightly negative, and 0.0 for
//   a row against itself only when the rounding allows).
// A row of int8 codes scores as its dequantized row (dequantize_rows) would.
// The best k of a query are ordered by score (largest first; smallest first
// for "l2"), ties to the lower corpus index, NaN after every number; the
// set is a property of the scores alone, so any split of the work over
// workers, and any instruction set, gives the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pair_sums.h"

namespace zovudaveviv {

enum class SearchMetric { kInnerProduct, kCosine, kSquaredL2 };

// The corpus as the caller holds it: float rows, or int8 codes with one
// scale and offset per row (rows is then null).  All of `size` rows of
// `width` values, back to back.
struct SearchCorpus {
  const float* rows = nullptr;
  const std::int8_t* codes = nullptr;
  const float* scales = nullptr;
  const float* offsets = nullptr;
  std::size_t size = 0;
  std::size_t width = 0;
};

// One search, in two phases: the constructor reads the caller's queries and
// corpus into the search's own copies (normalised for "cosine"), sharing the
// rows out over `threads` workers; run() then reads only those copies, so
// the caller may let its own memory change meanwhile.
class Search {
 public:
  Search(const float* queries, std::size_t query_count, const SearchCorpus& corpus, std::size_t k,
         SearchMetric metric, std::size_t threads);

  // Query-corpus pairs the search scores, for progress reports.
  std::uint64_t pairs() const;

  // Writes the best k of query q to ids[q * k ..] and scores[q * k ..],
  // best first, then id -1 and a NaN score where the corpus has fewer than
  // k rows.  workers.pairs_done advances by the pairs scored; false when
  // the look-in stopped the work (the outputs are then unspecified).
  bool run(const Workers& workers, std::int64_t* ids, float* scores) const;

 private:
  struct Scratch;
  void score_task(std::size_t query_begin, std::size_t query_end, std::size_t corpus_begin,
                  std::size_t corpus_end, Scratch& scratch, const Workers& workers) const;
  // Fills scratch's rows with corpus rows [c, c_end), as scored.
  const float* corpus_tile(std::size_t c, std::size_t c_end, Scratch& scratch) const;

  SearchMetric metric_;
  std::size_t k_;
  std::size_t kept_;  // the length of the lists: k, or the corpus's size when smaller
  std::size_t width_;
  std::size_t query_count_;
  std::size_t corpus_size_;
  std::vector<float> queries_;        // as scored
  std::vector<float> query_squares_;  // dot(q, q), for "l2"
  std::vector<float> rows_;           // float corpus as scored (empty for codes)
  std::vector<std::int8_t> codes_;    // int8 corpus
  std::vector<float> scales_;
  std::vector<float> offsets_;
  std::vector<float> row_squares_;  // dot(x, x), for "l2"
};

}  // namespace zovudaveviv
