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
//
// Over int8 codes a search may also rank in two passes (`rerank`, the
// length of a candidate list): the queries are quantized as the corpus
// was (quantize_rows, after normalising them for "cosine"), every pair is
// given an approximate score from the exact integer dot product of the two
// rows of codes, s_q s_x (codes_q . codes_x) + s_q o_x sum(codes_q) +
// o_q s_x sum(codes_x) + width o_q o_x in binary32 (over the norm of the
// dequantized row for "cosine"), and the best `rerank` of each query by
// that score are scored again exactly as above; the best k of those are
// the result.  Every score returned is then exact, and the candidates (so
// the result) are the same on every path and thread count, but a row whose
// approximate score misses the list is not found: the result is the exact
// one whenever the list holds the exact best k.
// The best k of a query are ordered by score (largest first; smallest first
// for "l2"), ties to the lower corpus index, NaN after every number; the
// set is a property of the scores alone, so any split of the work over
// workers, and any instruction set, gives the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pair_sums.h"
#include "pairwise.h"
#include "scratch.h"

namespace zovudaveviv {

enum class SearchMetric { kInnerProduct, kCosine, kSquaredL2 };

struct SearchHit;  // a candidate of one query, in search.cpp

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

// What a prepared int8 corpus serves: the exact search, the two-pass one
// (rerank), or both.  A float corpus serves the exact search alone.
enum class SearchPasses { kExact, kTwoPass, kBoth };

// The corpus prepared once for any number of searches: the caller's rows
// copied (normalised for "cosine"; a float corpus packed for the vector
// kernel) with the per-row terms the metric needs, the rows shared out over
// `threads` workers.  It is never changed afterwards, so searches on many
// threads may read it at once, and the caller's memory may change.
class SearchIndex {
 public:
  // passes: for int8 codes, what the index is to serve (the two-pass
  // terms only for rows at most kMaxCodeWidth long); ignored for floats.
  SearchIndex(const SearchCorpus& corpus, SearchMetric metric, std::size_t threads,
              SearchPasses passes = SearchPasses::kBoth);

  std::size_t size() const { return size_; }
  std::size_t width() const { return width_; }
  SearchMetric metric() const { return metric_; }
  bool codes() const { return codes_held_; }
  // Whether a search over it may take two passes (rerank).
  bool two_pass() const { return two_pass_ready_; }
  // Bytes of the prepared copies.
  std::size_t bytes() const;

 private:
  friend class Search;
  void prepare_codes(const SearchCorpus& corpus, std::size_t threads, bool exact, bool two_pass);

  SearchMetric metric_;
  std::size_t width_;
  std::size_t size_;
  bool codes_held_;
  bool two_pass_ready_ = false;
  // The float corpus as scored (empty for codes): with a vector kernel,
  // packed as its panels read it behind one empty block, so that no task
  // packs a tile again; else row after row.
  std::vector<float, LargeAllocator<float>> rows_;
  bool packed_ = false;
  PanelKernelChoice kernel_;  // the pair kernel of the tiles, chosen once
  std::vector<std::int8_t, LargeAllocator<std::int8_t>> codes_;  // int8 corpus
  std::vector<float> scales_;
  std::vector<float> offsets_;
  std::vector<float> row_squares_;  // dot(x, x), for "l2"
  // The two-pass search: each row's sum of codes, its scale and offset as
  // the approximate score weighs them, and its squared norm from the codes
  // alone (for "l2"; see Search::approximate_task).
  std::vector<std::int32_t> code_sums_;
  std::vector<float> row_scales_;
  std::vector<float> row_offsets_;
  std::vector<float> code_squares_;
};

// One search of a prepared corpus, in two phases: the constructor reads
// the caller's queries into the search's own copies (normalised for
// "cosine"), sharing the rows out over `threads` workers; run() then reads
// only those copies and the index, which must outlive the search.
class Search {
 public:
  // rerank: 0 for the exact search; else the length of the candidate
  // lists of the two-pass search over codes (at least k; the index must
  // serve it, SearchIndex::two_pass()).
  Search(const float* queries, std::size_t query_count, const SearchIndex& index, std::size_t k,
         std::size_t threads, std::size_t rerank = 0);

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
  void approximate_task(std::size_t query_begin, std::size_t query_end, std::size_t corpus_begin,
                        std::size_t corpus_end, Scratch& scratch, const Workers& workers) const;
  // Fills scratch's rows with corpus rows [c, c_end), as scored.
  const float* corpus_tile(std::size_t c, std::size_t c_end, Scratch& scratch) const;
  // The exact key (the score; negated for "l2") of query q and row id.
  float exact_key(std::size_t q, std::size_t id, Scratch& scratch) const;
  // Sorts a query's candidates by their exact scores into its first kept_.
  void rescore(std::size_t q, SearchHit* hits, std::size_t count, Scratch& scratch) const;
  void prepare_query_codes(std::size_t threads);

  const SearchIndex& index_;
  SearchMetric metric_;
  std::size_t k_;
  std::size_t kept_;    // the length of the results: k, or the corpus's size when smaller
  std::size_t listed_;  // the length of the lists: kept_, or the candidates when reranking
  bool two_pass_;
  std::size_t width_;
  std::size_t query_count_;
  std::size_t corpus_size_;
  std::vector<float> queries_;        // as scored
  std::vector<float> query_squares_;  // dot(q, q), for "l2"
  // The two-pass search: each query's biased codes and its two terms (see
  // approximate_task).
  std::vector<std::uint8_t> query_codes_;
  std::vector<float> query_scales_;
  std::vector<float> query_sum_terms_;   // s_q sum(codes_q) + width o_q
  std::vector<float> query_code_terms_;  // o_q - 128 s_q
};

}  // namespace zovudaveviv
