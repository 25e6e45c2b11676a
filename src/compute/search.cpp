// Exact nearest-neighbour search: the search's own copies, the walk of
// query blocks against corpus tiles, the bounded lists and their merge.
//
// Numeric contract: see search.h.  The vector kernel is the pair kernel of
// pairwise.h, given a tile of corpus rows packed behind one empty block and
// at most one block's worth of queries, so that every tile column stands
// above every query row of the kernel's window (only the empty block is
// computed in vain); each of its values is dot_product of the pair.
//
// Work: a task is a block of queries against one segment of the corpus.
// The segment's tiles are each packed once and used by every query of the
// block while they are in cache, so the corpus streams from memory once per
// query block.  When there are too few query blocks for the workers, the
// corpus is cut into segments too, each task keeping its own best k per
// query, and the lists are merged afterwards; the merge keeps the best k of
// their union, which is the best k of the whole corpus.
#include "search.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "metrics.h"
#include "pairwise.h"
#include "quantization.h"
#include "thread_pool.h"
#include "vector_ops.h"

static_assert(FLT_EVAL_METHOD == 0, "binary32 arithmetic must not be widened");

namespace zovudaveviv {
namespace {

// Queries per task at most: the corpus streams from memory once per block.
constexpr std::size_t kQueryBlock = 256;
// Bytes of one packed corpus tile: it stays in the second-level cache
// while every query of the block passes over it.
constexpr std::size_t kTileBytes = std::size_t{768} << 10;
// Rows per task of the preparation of the copies.
constexpr std::size_t kCopyRows = 512;

// A candidate: its ordering key (the score; the negated score for "l2",
// so that larger is always better) and its corpus row.
struct Hit {
  float key;
  std::int64_t id;
};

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
  float limit = best.threshold();
  for (std::size_t j = 0; j < count; ++j) {
    const float key = keys[j];
    // Equal keys never enter a full list: their ids are higher.
    if (key > limit || std::isnan(limit)) {
      best.offer({key, first + static_cast<std::int64_t>(j)});
      limit = best.threshold();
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
};

Search::Search(const float* queries, std::size_t query_count, const SearchCorpus& corpus,
               std::size_t k, SearchMetric metric, std::size_t threads)
    : metric_(metric),
      k_(k),
      kept_(std::min(k, corpus.size)),
      width_(corpus.width),
      query_count_(query_count),
      corpus_size_(corpus.size) {
  const std::size_t d = width_;
  const bool cosine = metric == SearchMetric::kCosine;
  const bool l2 = metric == SearchMetric::kSquaredL2;
  if (k == 0 || query_count == 0 || corpus.size == 0) return;
  queries_.resize(query_count * d);
  if (l2) query_squares_.resize(query_count);
  for_copy_ranges(query_count, threads, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      const std::span<const float> row(queries + r * d, d);
      float* out = queries_.data() + r * d;
      if (cosine) {
        normalize_into(row, out);
      } else {
        std::copy(row.begin(), row.end(), out);
      }
      if (l2) query_squares_[r] = dot_product(row, row);
    }
  });
  const std::size_t n = corpus.size;
  if (l2) row_squares_.resize(n);
  if (corpus.rows != nullptr) {
    rows_.resize(n * d);
    for_copy_ranges(n, threads, [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) {
        const std::span<const float> row(corpus.rows + r * d, d);
        float* out = rows_.data() + r * d;
        if (cosine) {
          normalize_into(row, out);
        } else {
          std::copy(row.begin(), row.end(), out);
        }
        if (l2) row_squares_[r] = dot_product(row, row);
      }
    });
    return;
  }
  codes_.resize(n * d);
  scales_.assign(corpus.scales, corpus.scales + n);
  offsets_.assign(corpus.offsets, corpus.offsets + n);
  for_copy_ranges(n, threads, [&](std::size_t begin, std::size_t end) {
    std::memcpy(codes_.data() + begin * d, corpus.codes + begin * d, (end - begin) * d);
    if (!l2) return;
    std::vector<float> row(d);
    for (std::size_t r = begin; r < end; ++r) {
      dequantize_rows(codes_.data() + r * d, d, scales_.data() + r, offsets_.data() + r, 0, 1,
                      row.data());
      row_squares_[r] = dot_product(row, row);
    }
  });
}

std::uint64_t Search::pairs() const {
  return static_cast<std::uint64_t>(query_count_) * corpus_size_;
}

const float* Search::corpus_tile(std::size_t c, std::size_t c_end, Scratch& scratch) const {
  const std::size_t d = width_;
  if (codes_.empty()) return rows_.data() + c * d;
  float* tile = scratch.tile.data();
  dequantize_rows(codes_.data() + c * d, d, scales_.data() + c, offsets_.data() + c, 0, c_end - c,
                  tile);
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
  const PanelKernelChoice kernel = panel_kernel_for(corpus_size_);
  const std::size_t lanes = kernel.panel != nullptr ? kernel.lanes : 1;
  std::size_t tile_rows = std::max<std::size_t>(4 * lanes, kTileBytes / (sizeof(float) * d));
  tile_rows = std::min<std::size_t>(tile_rows, 4096) / lanes * lanes;
  const std::size_t stride = lanes + tile_rows;
  scratch.hits.resize(block * kept_);
  scratch.keys.resize(tile_rows);
  if (!codes_.empty()) scratch.tile.resize(tile_rows * d);
  if (kernel.panel != nullptr) {
    // Block 0 stays empty: the rows before every column.
    scratch.packed.assign(stride * d, 0.0f);
    scratch.panel.resize(lanes * stride);
  }
  std::vector<Best> best;
  best.reserve(block);
  for (std::size_t q = 0; q < block; ++q) {
    best.emplace_back(scratch.hits.data() + q * kept_, kept_);
  }
  const bool l2 = metric_ == SearchMetric::kSquaredL2;
  float* keys = scratch.keys.data();

  for (std::size_t c = corpus_begin; c < corpus_end; c += tile_rows) {
    if (stop_requested()) return;
    const std::size_t c_end = std::min(corpus_end, c + tile_rows);
    const std::size_t count = c_end - c;
    const float* tile = corpus_tile(c, c_end, scratch);
    if (kernel.panel != nullptr) {
      float* packed = scratch.packed.data();
      const std::size_t blocks = (count + lanes - 1) / lanes;
      // The last block's rows past the tile must be zero for the kernel.
      std::fill(packed + blocks * d * lanes, packed + (blocks + 1) * d * lanes, 0.0f);
      for (std::size_t r = 0; r < count; ++r) {
        const std::size_t slot = lanes + r;
        float* to = packed + (slot / lanes) * d * lanes + slot % lanes;
        const float* row = tile + r * d;
        for (std::size_t x = 0; x < d; ++x) to[x * lanes] = row[x];
      }
    }
    for (std::size_t q0 = query_begin; q0 < query_end; q0 += lanes) {
      const std::size_t q1 = std::min(query_end, q0 + lanes);
      const float* values = nullptr;
      std::size_t value_stride = 0;
      if (kernel.panel != nullptr) {
        kernel.panel(queries_.data() + q0 * d, scratch.packed.data(), lanes + count, d, 0, q1 - q0,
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
            keys[j] = -((qq + row_squares_[c + j]) - (s + s));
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
  scratch.results.assign(block * kept_, Hit{std::numeric_limits<float>::quiet_NaN(), -1});
  for (std::size_t q = 0; q < block; ++q) {
    const std::size_t found = best[q].finish();
    std::copy(scratch.hits.data() + q * kept_, scratch.hits.data() + q * kept_ + found,
              scratch.results.data() + q * kept_);
  }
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
  const std::size_t segment = (n + segments - 1) / segments;
  segments = (n + segment - 1) / segment;
  const std::size_t tasks = query_blocks * segments;
  const std::size_t worker_count = workers_for(threads, tasks);
  std::vector<std::unique_ptr<Scratch>> scratch(worker_count);
  // Each task's lists, in task order: [segment][query][k].
  std::vector<Hit> lists(segments > 1 ? segments * nq * kept : 0);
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
    score_task(q0, q1, s * segment, std::min(n, (s + 1) * segment), mine, workers);
    if (segments == 1) {
      for (std::size_t q = q0; q < q1; ++q) write(q, mine.results.data() + (q - q0) * kept);
    } else {
      std::copy(mine.results.begin(), mine.results.end(), lists.begin() + (s * nq + q0) * kept);
    }
  };
  if (!run_tasks(worker_count, tasks, body, workers.look_in, kLookInInterval)) return false;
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
