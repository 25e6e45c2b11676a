// Exact nearest-neighbour search: the prepared corpus (SearchIndex), the
// search's own copies of its queries, the walk of query blocks against
// corpus tiles, the bounded lists and their merge.
//
// Numeric contract: see search.h.  The vector kernel is the pair kernel of
// pairwise.h, given a tile of corpus rows packed behind one block and at
// most one block's worth of queries, so that every tile column stands above
// every query row of the kernel's window (only the block before the tile is
// computed in vain); each of its values is dot_product of the pair.  A
// float corpus is packed once, as it is copied (the block before the first
// tile empty), and its tiles are read in place; the tiles of an int8 corpus
// are dequantized and packed by each task behind an empty block.
//
// Work: a task is a block of queries against one segment of the corpus.
// The segment's tiles are each used by every query of the block while they
// are in cache, so the corpus streams from memory once per query block.  When there are too few
// query blocks for the workers, the corpus is cut into segments too, each task keeping its own best
// k per query, and the lists are merged afterwards; the merge keeps the best k of their union,
// which is the best k of the whole corpus.
#include "search.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "code_dots.h"
#include "metrics.h"
#include "pairwise.h"
#include "quantization.h"
#include "thread_pool.h"
#include "vector_ops.h"

static_assert(FLT_EVAL_METHOD == 0, "binary32 arithmetic must not be widened");

namespace zovudaveviv {

// A candidate: its ordering key (the score; the negated score for "l2",
// so that larger is always better) and its corpus row.
struct SearchHit {
  float key;
  std::int64_t id;
};

namespace {

using Hit = SearchHit;

// Queries per task at most: the corpus streams from memory once per block.
constexpr std::size_t kQueryBlock = 256;
// Bytes of one packed corpus tile: it stays in the second-level cache
// while every query of the block passes over it.
constexpr std::size_t kTileBytes = std::size_t{768} << 10;
// Rows per task of the preparation of the copies (a multiple of
// kCodeLanes and of every vector kernel's lanes, so that tasks pack whole
// blocks of codes or rows).
constexpr std::size_t kCopyRows = 512;
static_assert(kCopyRows % kCodeLanes == 0 && kCopyRows % 16 == 0);
// Queries whose integer dots against a tile are computed at once: the tile
// streams from the second-level cache once per such group.
constexpr std::size_t kCodeQueries = 8;

// a before b: larger key, then lower id; NaN after every number.
inline bool better(const Hit& a, const Hit& b) {
  if (a.key == b.key) return a.id < b.id;
  if (a.key > b.key) return true;
  if (a.key < b.key) return false;
  const bool a_nan = std::isnan(a.key);
  const bool b_nan = std::isnan(b.key);
  if (a_nan && b_nan) return a.id < b.id;
  return b_nan;
}

// The best k of the hits offered so far, as a heap whose top is the worst.
class Best {
 public:
  Best(Hit* hits, std::size_t k) : hits_(hits), k_(k) {}

  // Keys above this enter; NaN when any key must be looked at (the list is
  // not full, or its worst is NaN).
  float threshold() const {
    return count_ == k_ ? hits_[0].key : std::numeric_limits<float>::quiet_NaN();
  }
  void offer(const Hit& hit) {
    if (count_ < k_) {
      hits_[count_++] = hit;
      std::push_heap(hits_, hits_ + count_, better);
    } else if (better(hit, hits_[0])) {
      std::pop_heap(hits_, hits_ + k_, better);
      hits_[k_ - 1] = hit;
      std::push_heap(hits_, hits_ + k_, better);
    }
  }
  // Sorted best first; returns how many.
  std::size_t finish() {
    std::sort_heap(hits_, hits_ + count_, better);
    return count_;
  }

 private:
  Hit* hits_;
  std::size_t k_;
  std::size_t count_ = 0;
};

// Offers one query's keys for corpus rows first .. first + count - 1.
inline void offer_all(Best& best, const float* keys, std::size_t count, std::int64_t first) {
  // Most keys of a long scan fall below a full list's worst: a run of them
  // is passed over by one comparison of the whole run (NaN keys never
  // enter a list whose worst is a number, so they may be passed over too).
  constexpr std::size_t kRun = 64;
  float limit = best.threshold();
  for (std::size_t j0 = 0; j0 < count; j0 += kRun) {
    const std::size_t j1 = std::min(count, j0 + kRun);
    if (!std::isnan(limit)) {
      unsigned above = 0;
      for (std::size_t j = j0; j < j1; ++j) above += keys[j] > limit ? 1u : 0u;
      if (above == 0) continue;
    }
    for (std::size_t j = j0; j < j1; ++j) {
      const float key = keys[j];
      // Equal keys never enter a full list: their ids are higher.
      if (key > limit || std::isnan(limit)) {
        best.offer({key, first + static_cast<std::int64_t>(j)});
        limit = best.threshold();
      }
    }
  }
}

// Runs body(begin, end) over ranges of kCopyRows rows of [0, rows) on the
// workers; the copies read the caller's memory, which does not change
// while this runs.
void for_copy_ranges(std::size_t rows, std::size_t threads,
                     const std::function<void(std::size_t, std::size_t)>& body) {
  const std::size_t tasks = (rows + kCopyRows - 1) / kCopyRows;
  const TaskBody task = [&](std::size_t t, std::size_t) {
    body(t * kCopyRows, std::min(rows, (t + 1) * kCopyRows));
  };
  run_tasks(workers_for(threads, tasks), tasks, task, [] { return true; }, kLookInInterval);
}

// Copies `rows` rows of width d row after row (normalised when `cosine`),
// with each source row's dot(x, x) in squares when not null.
void copy_rows(const float* from, std::size_t rows, std::size_t d, bool cosine, float* to,
               float* squares, std::size_t threads) {
  for_copy_ranges(rows, threads, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      const std::span<const float> row(from + r * d, d);
      float* out = to + r * d;
      if (cosine) {
        normalize_into(row, out);
      } else {
        std::copy(row.begin(), row.end(), out);
      }
      if (squares != nullptr) squares[r] = dot_product(row, row);
    }
  });
}

}  // namespace

// One worker's memory: its lists, the tile of corpus rows as scored, the
// packed tile and the kernel's output panel.
struct Search::Scratch {
  std::vector<Hit> hits;
  std::vector<float> tile;
  std::vector<float> packed;
  std::vector<float> panel;
  std::vector<float> keys;
  std::vector<Hit> results;  // this task's lists, for the merge
  std::vector<Hit> merged;
  std::vector<std::int8_t> packed_codes;
  std::vector<std::uint16_t> masks;
  std::vector<float> row;

  // One empty list of `length` hits for each of `block` queries.
  std::vector<Best> open_lists(std::size_t block, std::size_t length) {
    hits.resize(block * length);
    std::vector<Best> lists;
    lists.reserve(block);
    for (std::size_t q = 0; q < block; ++q) lists.emplace_back(hits.data() + q * length, length);
    return lists;
  }
  // The lists sorted, best first, into results; places a list left empty
  // hold id -1.
  void close_lists(std::vector<Best>& lists, std::size_t length) {
    results.assign(lists.size() * length, Hit{std::numeric_limits<float>::quiet_NaN(), -1});
    for (std::size_t q = 0; q < lists.size(); ++q) {
      const std::size_t found = lists[q].finish();
      std::copy(hits.data() + q * length, hits.data() + q * length + found,
                results.data() + q * length);
    }
  }
};

SearchIndex::SearchIndex(const SearchCorpus& corpus, SearchMetric metric, std::size_t threads,
                         SearchPasses passes)
    : metric_(metric),
      width_(corpus.width),
      size_(corpus.size),
      codes_held_(corpus.codes != nullptr),
      two_pass_ready_(corpus.codes != nullptr && passes != SearchPasses::kExact),
      kernel_(panel_kernel_for(corpus.size)) {
  const std::size_t d = width_;
  const std::size_t n = size_;
  const bool cosine = metric == SearchMetric::kCosine;
  const bool l2 = metric == SearchMetric::kSquaredL2;
  if (n == 0) return;
  if (corpus.rows != nullptr) {
    if (l2) row_squares_.resize(n);
    if (kernel_.panel != nullptr && kernel_.pack != nullptr) {
      // The copy is the packing: one pass over the caller's rows, each
      // range of rows whole blocks (kCopyRows is a multiple of the lanes).
      const std::size_t lanes = kernel_.lanes;
      const std::size_t block = d * lanes;
      packed_ = true;
      rows_.resize((1 + (n + lanes - 1) / lanes) * block);
      std::fill(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(block), 0.0f);
      for_copy_ranges(n, threads, [&](std::size_t begin, std::size_t end) {
        kernel_.pack(corpus.rows + begin * d, end - begin, d, cosine,
                     rows_.data() + (1 + begin / lanes) * block,
                     l2 ? row_squares_.data() + begin : nullptr);
      });
      return;
    }
    rows_.resize(n * d);
    copy_rows(corpus.rows, n, d, cosine, rows_.data(), l2 ? row_squares_.data() : nullptr, threads);
    return;
  }
  scales_.assign(corpus.scales, corpus.scales + n);
  offsets_.assign(corpus.offsets, corpus.offsets + n);
  prepare_codes(corpus, threads, passes != SearchPasses::kTwoPass, two_pass_ready_);
}

void SearchIndex::prepare_codes(const SearchCorpus& corpus, std::size_t threads, bool exact,
                                bool two_pass) {
  const std::size_t d = width_;
  const std::size_t n = size_;
  const bool cosine = metric_ == SearchMetric::kCosine;
  const bool l2 = metric_ == SearchMetric::kSquaredL2;
  codes_.resize(n * d);
  if (exact && l2) row_squares_.resize(n);
  if (two_pass) {
    code_sums_.resize(n);
    row_scales_.resize(n);
    row_offsets_.resize(n);
    if (l2) code_squares_.resize(n);
  }
  // Only the rows' integer sums are computed for the two-pass search: its
  // approximate score needs no dequantized row, and the exact one computes
  // its own.
  for_copy_ranges(n, threads, [&](std::size_t begin, std::size_t end) {
    std::memcpy(codes_.data() + begin * d, corpus.codes + begin * d, (end - begin) * d);
    if (exact && l2) {
      std::vector<float> row(d);
      for (std::size_t r = begin; r < end; ++r) {
        dequantize_rows(codes_.data() + r * d, d, scales_.data() + r, offsets_.data() + r, 0, 1,
                        row.data());
        row_squares_[r] = dot_product(row, row);
      }
    }
    if (!two_pass) return;
    for (std::size_t r = begin; r < end; ++r) {
      const std::int8_t* codes = codes_.data() + r * d;
      std::int32_t sum = 0;
      std::int64_t squares = 0;
      for (std::size_t i = 0; i < d; ++i) {
        sum += codes[i];
        squares += codes[i] * codes[i];
      }
      code_sums_[r] = sum;
      const float scale = scales_[r];
      const float offset = offsets_[r];
      float weight = scale;
      float shift = offset;
      if (cosine || l2) {
        // The row's squared norm from its codes: width o^2 + 2 o s sum(b)
        // + s^2 sum(b^2), approximate like the score it serves.
        const float square = static_cast<float>(d) * offset * offset +
                             2.0f * offset * scale * static_cast<float>(sum) +
                             scale * scale * static_cast<float>(squares);
        if (l2) code_squares_[r] = square;
        if (cosine) {
          const float norm = square > 0.0f ? std::sqrt(square) : 0.0f;
          weight = norm > 0.0f ? scale / norm : 0.0f;
          shift = norm > 0.0f ? offset / norm : 0.0f;
        }
      }
      row_scales_[r] = weight;
      row_offsets_[r] = shift;
    }
  });
}

std::size_t SearchIndex::bytes() const {
  return rows_.size() * sizeof(float) + codes_.size() +
         (scales_.size() + offsets_.size() + row_squares_.size() + row_scales_.size() +
          row_offsets_.size() + code_squares_.size()) *
             sizeof(float) +
         code_sums_.size() * sizeof(std::int32_t);
}

Search::Search(const float* queries, std::size_t query_count, const SearchIndex& index,
               std::size_t k, std::size_t threads, std::size_t rerank)
    : index_(index),
      metric_(index.metric()),
      k_(k),
      kept_(std::min(k, index.size())),
      listed_(rerank > 0 && index.two_pass() ? std::min(rerank, index.size()) : kept_),
      two_pass_(rerank > 0 && index.two_pass()),
      width_(index.width()),
      query_count_(query_count),
      corpus_size_(index.size()) {
  const std::size_t d = width_;
  const bool cosine = metric_ == SearchMetric::kCosine;
  const bool l2 = metric_ == SearchMetric::kSquaredL2;
  if (k == 0 || query_count == 0 || corpus_size_ == 0) return;
  queries_.resize(query_count * d);
  if (l2) query_squares_.resize(query_count);
  copy_rows(queries, query_count, d, cosine, queries_.data(), l2 ? query_squares_.data() : nullptr,
            threads);
  if (two_pass_) prepare_query_codes(threads);
}

void Search::prepare_query_codes(std::size_t threads) {
  const std::size_t d = width_;
  const std::size_t nq = query_count_;
  const std::size_t groups = code_groups(d);
  // The queries as scored (normalised for "cosine"), quantized as the
  // corpus was, with the terms of the approximate score that are theirs.
  const std::size_t query_bytes = groups * 4;
  query_codes_.assign(nq * query_bytes, 0);
  query_scales_.resize(nq);
  query_sum_terms_.resize(nq);
  query_code_terms_.resize(nq);
  for_copy_ranges(nq, threads, [&](std::size_t begin, std::size_t end) {
    std::vector<std::int8_t> codes(d);
    for (std::size_t q = begin; q < end; ++q) {
      float scale = 0.0f;
      float offset = 0.0f;
      quantize_rows(queries_.data() + q * d, d, 0, 1, codes.data(), &scale, &offset);
      std::int32_t sum = 0;
      std::uint8_t* biased = query_codes_.data() + q * query_bytes;
      for (std::size_t i = 0; i < d; ++i) {
        sum += codes[i];
        biased[i] = static_cast<std::uint8_t>(codes[i] + 128);
      }
      query_scales_[q] = scale;
      query_sum_terms_[q] = scale * static_cast<float>(sum) + static_cast<float>(d) * offset;
      query_code_terms_[q] = offset - 128.0f * scale;
    }
  });
}

std::uint64_t Search::pairs() const {
  return static_cast<std::uint64_t>(query_count_) * corpus_size_;
}

const float* Search::corpus_tile(std::size_t c, std::size_t c_end, Scratch& scratch) const {
  const std::size_t d = width_;
  if (index_.codes_.empty()) return index_.rows_.data() + c * d;
  float* tile = scratch.tile.data();
  dequantize_rows(index_.codes_.data() + c * d, d, index_.scales_.data() + c,
                  index_.offsets_.data() + c, 0, c_end - c, tile);
  if (metric_ == SearchMetric::kCosine) {
    for (std::size_t r = 0; r < c_end - c; ++r) {
      float* row = tile + r * d;
      normalize_into(std::span<const float>(row, d), row);
    }
  }
  return tile;
}

void Search::score_task(std::size_t query_begin, std::size_t query_end, std::size_t corpus_begin,
                        std::size_t corpus_end, Scratch& scratch, const Workers& workers) const {
  const std::size_t d = width_;
  const std::size_t block = query_end - query_begin;
  const PanelKernelChoice& kernel = index_.kernel_;
  const std::size_t lanes = kernel.panel != nullptr ? kernel.lanes : 1;
  std::size_t tile_rows = std::max<std::size_t>(4 * lanes, kTileBytes / (sizeof(float) * d));
  tile_rows = std::min<std::size_t>(tile_rows, 4096) / lanes * lanes;
  const std::size_t stride = lanes + tile_rows;
  // A packed corpus is read in place, behind the block before the tile.
  const bool packed_corpus = index_.packed_;
  scratch.keys.resize(tile_rows);
  if (!index_.codes_.empty()) scratch.tile.resize(tile_rows * d);
  if (kernel.panel != nullptr && !packed_corpus) {
    // Block 0 stays empty: the rows before every column.
    scratch.packed.assign(stride * d, 0.0f);
  }
  if (kernel.panel != nullptr) scratch.panel.resize(lanes * stride);
  std::vector<Best> best = scratch.open_lists(block, kept_);
  const bool l2 = metric_ == SearchMetric::kSquaredL2;
  float* keys = scratch.keys.data();

  for (std::size_t c = corpus_begin; c < corpus_end; c += tile_rows) {
    if (stop_requested()) return;
    const std::size_t c_end = std::min(corpus_end, c + tile_rows);
    const std::size_t count = c_end - c;
    const float* tile = packed_corpus ? nullptr : corpus_tile(c, c_end, scratch);
    const float* packed =
        packed_corpus ? index_.rows_.data() + c / lanes * d * lanes : scratch.packed.data();
    if (kernel.panel != nullptr && !packed_corpus) {
      float* packed_tile = scratch.packed.data();
      const std::size_t blocks = (count + lanes - 1) / lanes;
      // The last block's rows past the tile must be zero for the kernel.
      std::fill(packed_tile + blocks * d * lanes, packed_tile + (blocks + 1) * d * lanes, 0.0f);
      for (std::size_t r = 0; r < count; ++r) {
        const std::size_t slot = lanes + r;
        float* to = packed_tile + (slot / lanes) * d * lanes + slot % lanes;
        const float* row = tile + r * d;
        for (std::size_t x = 0; x < d; ++x) to[x * lanes] = row[x];
      }
    }
    for (std::size_t q0 = query_begin; q0 < query_end; q0 += lanes) {
      const std::size_t q1 = std::min(query_end, q0 + lanes);
      const float* values = nullptr;
      std::size_t value_stride = 0;
      if (kernel.panel != nullptr) {
        kernel.panel(queries_.data() + q0 * d, packed, lanes + count, d, 0, q1 - q0,
                     scratch.panel.data(), stride);
        values = scratch.panel.data() + lanes;
        value_stride = stride;
      }
      for (std::size_t q = q0; q < q1; ++q) {
        const float* dots = values + (q - q0) * value_stride;
        if (kernel.panel == nullptr) {
          const std::span<const float> query(queries_.data() + q * d, d);
          for (std::size_t j = 0; j < count; ++j) {
            keys[j] = dot_product(query, std::span<const float>(tile + j * d, d));
          }
          dots = keys;
        }
        if (l2) {
          const float qq = query_squares_[q];
          for (std::size_t j = 0; j < count; ++j) {
            const float s = dots[j];
            keys[j] = -((qq + index_.row_squares_[c + j]) - (s + s));
          }
          dots = keys;
        }
        offer_all(best[q - query_begin], dots, count, static_cast<std::int64_t>(c));
      }
    }
    if (workers.pairs_done != nullptr) {
      workers.pairs_done->fetch_add(static_cast<std::uint64_t>(block) * count,
                                    std::memory_order_relaxed);
    }
  }
  scratch.close_lists(best, kept_);
}

// The approximate pass of the two-pass search: each tile of codes packed
// for code_keys, which gives every pair's approximate key (code_dots.h)
// from its exact integer dot product, offered to the query's list.  With
// a = codes_q, b = codes_x and S = (a + 128) . b, the approximate dot
//   w_x (s_q S + U_q sum(b)) + o_x T_q,  U_q = o_q - 128 s_q,
//   T_q = s_q sum(a) + width o_q,
// is s_q s_x (a . b) + s_q o_x sum(a) + o_q s_x sum(b) + width o_q o_x
// rearranged (w_x = s_x, o_x; both over the row's norm for "cosine").
void Search::approximate_task(std::size_t query_begin, std::size_t query_end,
                              std::size_t corpus_begin, std::size_t corpus_end, Scratch& scratch,
                              const Workers& workers) const {
  const std::size_t groups = code_groups(width_);
  const std::size_t block = query_end - query_begin;
  const std::size_t row_bytes = groups * 4;
  std::size_t tile_rows = std::max(kCodeLanes, kTileBytes / row_bytes);
  tile_rows = std::min<std::size_t>(tile_rows, 4096) / kCodeLanes * kCodeLanes;
  scratch.keys.resize(kCodeQueries * tile_rows);
  const std::size_t tile_blocks = tile_rows / kCodeLanes;
  scratch.masks.resize(kCodeQueries * tile_blocks);
  float limits[kCodeQueries];
  // Each tile is packed once per block of queries, as the float search
  // packs its tiles; padding stays zero.
  scratch.packed_codes.assign(packed_code_bytes(tile_rows, width_), 0);
  std::vector<Best> best = scratch.open_lists(block, listed_);
  const bool l2 = metric_ == SearchMetric::kSquaredL2;
  float* keys = scratch.keys.data();
  for (std::size_t c = corpus_begin; c < corpus_end; c += tile_rows) {
    if (stop_requested()) return;
    const std::size_t c_end = std::min(corpus_end, c + tile_rows);
    const std::size_t count = c_end - c;
    std::int8_t* tile = scratch.packed_codes.data();
    const std::size_t tail = count / kCodeLanes * kCodeLanes;
    if (tail < count) std::memset(tile + tail * row_bytes, 0, kCodeLanes * row_bytes);
    pack_codes(index_.codes_.data() + c * width_, width_, 0, count, tile);
    for (std::size_t q0 = query_begin; q0 < query_end; q0 += kCodeQueries) {
      const std::size_t q1 = std::min(query_end, q0 + kCodeQueries);
      for (std::size_t q = q0; q < q1; ++q) limits[q - q0] = best[q - query_begin].threshold();
      CodeScoring scoring{};
      scoring.query_scales = query_scales_.data() + q0;
      scoring.query_code_terms = query_code_terms_.data() + q0;
      scoring.query_sum_terms = query_sum_terms_.data() + q0;
      scoring.query_squares = l2 ? query_squares_.data() + q0 : nullptr;
      scoring.row_sums = index_.code_sums_.data() + c;
      scoring.row_weights = index_.row_scales_.data() + c;
      scoring.row_offsets = index_.row_offsets_.data() + c;
      scoring.row_squares = l2 ? index_.code_squares_.data() + c : nullptr;
      scoring.limits = limits;
      scoring.masks = scratch.masks.data();
      scoring.mask_stride = tile_blocks;
      code_keys(query_codes_.data() + q0 * row_bytes, q1 - q0, groups, tile, count, scoring, keys,
                tile_rows);
      // Only the keys above the limit a list had before the tile can
      // enter it: its limit never falls.
      const std::size_t blocks = (count + kCodeLanes - 1) / kCodeLanes;
      for (std::size_t q = q0; q < q1; ++q) {
        Best& list = best[q - query_begin];
        const float* row_keys = keys + (q - q0) * tile_rows;
        const std::uint16_t* masks = scratch.masks.data() + (q - q0) * tile_blocks;
        for (std::size_t b = 0; b < blocks; ++b) {
          for (unsigned bits = masks[b]; bits != 0; bits &= bits - 1) {
            const std::size_t j = b * kCodeLanes + static_cast<std::size_t>(__builtin_ctz(bits));
            list.offer({row_keys[j], static_cast<std::int64_t>(c + j)});
          }
        }
      }
    }
    if (workers.pairs_done != nullptr) {
      workers.pairs_done->fetch_add(static_cast<std::uint64_t>(block) * count,
                                    std::memory_order_relaxed);
    }
  }
  scratch.close_lists(best, listed_);
}

float Search::exact_key(std::size_t q, std::size_t id, Scratch& scratch) const {
  const std::size_t d = width_;
  scratch.row.resize(d);
  dequantize_rows(index_.codes_.data() + id * d, d, index_.scales_.data() + id,
                  index_.offsets_.data() + id, 0, 1, scratch.row.data());
  const std::span<const float> row(scratch.row.data(), d);
  if (metric_ == SearchMetric::kCosine) normalize_into(row, scratch.row.data());
  const float s = dot_product(std::span<const float>(queries_.data() + q * d, d), row);
  if (metric_ != SearchMetric::kSquaredL2) return s;
  // The exact squared norm is the dequantized row's own, not the
  // approximate pass's code_squares_.
  return -((query_squares_[q] + dot_product(row, row)) - (s + s));
}

void Search::rescore(std::size_t q, Hit* hits, std::size_t count, Scratch& scratch) const {
  for (std::size_t t = 0; t < count; ++t) {
    hits[t].key = exact_key(q, static_cast<std::size_t>(hits[t].id), scratch);
  }
  std::sort(hits, hits + count, better);
}

bool Search::run(const Workers& workers, std::int64_t* ids, float* scores) const {
  const std::size_t k = k_;
  const std::size_t kept = kept_;
  const std::size_t nq = query_count_;
  const std::size_t n = corpus_size_;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  if (k == 0 || nq == 0) return true;
  std::fill(ids, ids + nq * k, std::int64_t{-1});
  std::fill(scores, scores + nq * k, nan);
  if (n == 0) return true;
  const std::size_t threads = std::max<std::size_t>(1, workers.threads);
  const std::size_t query_blocks = (nq + kQueryBlock - 1) / kQueryBlock;
  const std::size_t query_block = (nq + query_blocks - 1) / query_blocks;
  // Segments of the corpus when the query blocks alone leave workers idle;
  // each at least a few tiles long, so that the lists stay few.
  constexpr std::size_t kLeastSegment = 4096;
  std::size_t segments = 1;
  if (query_blocks < 2 * threads) {
    segments = std::min((2 * threads + query_blocks - 1) / query_blocks,
                        std::max<std::size_t>(1, n / kLeastSegment));
  }
  std::size_t segment = (n + segments - 1) / segments;
  // The two-pass search reads its corpus in whole blocks of codes, a
  // packed one in whole blocks of rows.
  if (two_pass_) segment = (segment + kCodeLanes - 1) / kCodeLanes * kCodeLanes;
  if (index_.packed_)
    segment = (segment + index_.kernel_.lanes - 1) / index_.kernel_.lanes * index_.kernel_.lanes;
  segments = (n + segment - 1) / segment;
  const std::size_t listed = listed_;
  const bool merged = segments > 1 || two_pass_;
  const std::size_t tasks = query_blocks * segments;
  const std::size_t worker_count = workers_for(threads, tasks);
  std::vector<std::unique_ptr<Scratch>> scratch(worker_count);
  // Each task's lists, in task order: [segment][query][listed].
  std::vector<Hit> lists(merged ? segments * nq * listed : 0);
  // Negation flips the sign bit alone (NaN's too), so the "l2" score comes
  // back with the bits it was computed with.
  const bool negated = metric_ == SearchMetric::kSquaredL2;
  auto write = [&](std::size_t q, const Hit* hits) {
    for (std::size_t t = 0; t < kept && hits[t].id >= 0; ++t) {
      ids[q * k + t] = hits[t].id;
      scores[q * k + t] = negated ? -hits[t].key : hits[t].key;
    }
  };
  const TaskBody body = [&](std::size_t task, std::size_t worker) {
    if (!scratch[worker]) scratch[worker] = std::make_unique<Scratch>();
    Scratch& mine = *scratch[worker];
    const std::size_t b = task / segments;
    const std::size_t s = task % segments;
    const std::size_t q0 = b * query_block;
    const std::size_t q1 = std::min(nq, q0 + query_block);
    const std::size_t c0 = s * segment;
    const std::size_t c1 = std::min(n, (s + 1) * segment);
    if (two_pass_) {
      approximate_task(q0, q1, c0, c1, mine, workers);
    } else {
      score_task(q0, q1, c0, c1, mine, workers);
    }
    if (!merged) {
      for (std::size_t q = q0; q < q1; ++q) write(q, mine.results.data() + (q - q0) * kept);
    } else {
      std::copy(mine.results.begin(), mine.results.end(), lists.begin() + (s * nq + q0) * listed);
    }
  };
  if (!run_tasks(worker_count, tasks, body, workers.look_in, kLookInInterval)) return false;
  if (two_pass_) {
    // The candidates of each query: the best `listed` of the segments'
    // lists by approximate score, then scored exactly.
    const TaskBody second = [&](std::size_t b, std::size_t worker) {
      if (!scratch[worker]) scratch[worker] = std::make_unique<Scratch>();
      Scratch& mine = *scratch[worker];
      mine.merged.resize(segments * listed);
      Hit* all = mine.merged.data();
      const std::size_t q1 = std::min(nq, (b + 1) * query_block);
      for (std::size_t q = b * query_block; q < q1; ++q) {
        if (stop_requested()) return;
        std::size_t found = 0;
        for (std::size_t s = 0; s < segments; ++s) {
          const Hit* list = lists.data() + (s * nq + q) * listed;
          for (std::size_t t = 0; t < listed && list[t].id >= 0; ++t) all[found++] = list[t];
        }
        const std::size_t keep = std::min(listed, found);
        std::partial_sort(all, all + keep, all + found, better);
        rescore(q, all, keep, mine);
        if (keep < kept) all[keep].id = -1;
        write(q, all);
      }
    };
    const std::size_t second_workers = workers_for(threads, query_blocks);
    if (scratch.size() < second_workers) scratch.resize(second_workers);
    return run_tasks(second_workers, query_blocks, second, workers.look_in, kLookInInterval);
  }
  if (segments > 1) {
    std::vector<Hit> all(segments * kept);
    for (std::size_t q = 0; q < nq; ++q) {
      std::size_t found = 0;
      for (std::size_t s = 0; s < segments; ++s) {
        const Hit* list = lists.data() + (s * nq + q) * kept;
        for (std::size_t t = 0; t < kept && list[t].id >= 0; ++t) all[found++] = list[t];
      }
      const std::size_t keep = std::min(kept, found);
      std::partial_sort(all.begin(), all.begin() + keep, all.begin() + found, better);
      if (keep < kept) all[keep].id = -1;
      write(q, all.data());
    }
  }
  return true;
}

}  // namespace zovudaveviv
