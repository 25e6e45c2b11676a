// Dot products of every unordered pair of rows of a batch, the hot loop of
// the pairwise metrics (isotropy, distinctiveness): one packing and one row
// walk for a block of rows against a block of columns (BlockDots), of which
// the whole batch (PairwiseDots) is the case of its rows against themselves.
//
// Numeric contract: each pair's value is bit-identical to
// dot_product(row i, row j): a binary32 sum over the common prefix of the
// two rows, starting at -0.0, one rounded product added at a time in index
// order.  Batches whose rows share one length are computed by a vectorised
// kernel in which every SIMD lane carries one pair's sum through that same
// sequence of operations; other batches, and machines without the vector
// instructions, use the scalar loop.  Values are delivered row by row, each
// row's values in ascending column order, so that callers can fold them in
// pair order.
//
// Threads.  A BlockDots is read-only once built: several threads may walk
// disjoint row ranges of it at once, each with its own Panel (the scratch
// memory the similarities of a few rows are written to).
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "embedding.h"

namespace zovudaveviv {

// The vector kernel's signature: for begin <= i < end, the dot products of
// row i (rows + i * d) with the packed rows j in (i, n), written to
// out[(i - begin) * stride + j].
using PanelKernel = void (*)(const float* rows, const float* packed, std::size_t n, std::size_t d,
                             std::size_t begin, std::size_t end, float* out, std::size_t stride);
// The same over components [k_begin, k_end) only, continuing the sums in out
// when k_begin > 0.
using PanelPartKernel = void (*)(const float* rows, const float* packed, std::size_t n,
                                 std::size_t d, std::size_t begin, std::size_t end, float* out,
                                 std::size_t stride, std::size_t k_begin, std::size_t k_end);
// The kernel's packing of `count` rows of d floats laid one after another
// into blocks at `packed` (rows past count zero): each row normalised as
// normalize_into does when `unit`; squares[r] = dot_product(row r, row r)
// of the rows as given when `squares` is not null.
using PackKernel = void (*)(const float* rows, std::size_t count, std::size_t d, bool unit,
                            float* packed, float* squares);

// One thread's scratch memory for the similarities of a panel of rows.
class Panel {
 public:
  Panel() = default;
  explicit Panel(std::size_t floats) : values_(floats) {}
  float* data() { return values_.data(); }

 private:
  std::vector<float> values_;
};

// Runs body(t) for every t in [0, count), in any order and on any threads,
// and returns when all have run.
using ForTasks =
    std::function<void(std::size_t count, const std::function<void(std::size_t)>& body)>;

// Similarities between the rows of one batch and the columns of another,
// for one block of a larger pairwise computation: row r stands at index
// row_offset + r and column c at column_offset + c of the whole batch, and
// only pairs whose column index is above the row index count.  The values
// are those of the same pairs of the whole batch, whatever the blocks.
// The whole batch itself is the block of its rows against themselves
// (PairwiseDots below).
class BlockDots {
 public:
  // Both batches must outlive this object.  `for_tasks` shares out the
  // packing of the columns.
  BlockDots(const EmbeddingBatch& rows, const EmbeddingBatch& columns, std::size_t row_offset,
            std::size_t column_offset, const ForTasks& for_tasks = in_order);

  // Rows of the block.
  std::size_t size() const { return rows_.size(); }
  // Scratch for one thread's walks.
  Panel make_panel() const { return Panel(std::min(panel_rows_, rows_.size()) * stride_); }
  // Rows a walk computes at once: a walk over ranges that start at
  // multiples of it computes the same panels as one walk over all.
  std::size_t panel_rows() const { return panel_rows_; }

  // Calls visit(r, first, dots) for every row r in [begin, end) that has at
  // least one column above it, in ascending r, where dots[t] is the dot
  // product of row r and column first + t, for every column from `first`
  // to the last.  Memory beyond the packed columns stays bounded whatever
  // the sizes are.
  template <typename Visit>
  void for_each_row(std::size_t begin, std::size_t end, Panel& panel, Visit&& visit) const {
    end = std::min(end, rows_.size());
    walk(begin, std::min(end, before_end_), true, panel, visit);
    walk(std::max(begin, among_begin_), std::min(end, among_end_), false, panel, visit);
  }

  // All rows, with this object's own panel (one thread only).
  template <typename Visit>
  void for_each_row(Visit&& visit) const {
    for_each_row(0, rows_.size(), panel_, visit);
  }

  // When every row of the block stands before every column and the vector
  // kernel is used, calls visit(first, last, column, column_end, values,
  // stride) for pieces of the block as PairwiseDots::for_each_piece walks
  // a batch: row r's similarity with column c is values[(r - first) *
  // stride + (c - column)] for every c in [column, column_end), each row's
  // columns covered once in ascending order over its pieces, and each tile
  // of columns used by a chunk of rows while it is in cache.  Returns false,
  // visiting nothing, for any other block (walk it with for_each_row).
  template <typename Visit>
  bool for_each_tile(Visit&& visit) const {
    const std::size_t m = rows_.size();
    if (panel_kernel_ == nullptr || m == 0 || before_end_ != m || !packed_lead_) return false;
    const std::size_t q = columns_.size();
    const std::size_t stride = lanes_ + kTileColumns;
    Panel panel(lanes_ * stride);
    for (std::size_t begin = 0; begin < m; begin += kPieceChunkRows) {
      const std::size_t stop = std::min(m, begin + kPieceChunkRows);
      for (std::size_t c = 0; c < q; c += kTileColumns) {
        const std::size_t c_end = std::min(q, c + kTileColumns);
        for (std::size_t s = begin; s < stop; s += lanes_) {
          const std::size_t s_end = std::min(stop, s + lanes_);
          visit(s, s_end, c, c_end, compute_tile_before(s, s_end, c, c_end, stride, panel.data()),
                stride);
        }
      }
    }
    return true;
  }

  // Runs the tasks one after the other on the calling thread.
  static void in_order(std::size_t count, const std::function<void(std::size_t)>& body) {
    for (std::size_t t = 0; t < count; ++t) body(t);
  }

 protected:
  // Rows [begin, end), all of them before the columns (`before`) or all
  // among them, a panel at a time.
  template <typename Visit>
  void walk(std::size_t begin, std::size_t end, bool before, Panel& panel, Visit& visit) const {
    const std::size_t q = columns_.size();
    while (begin < end) {
      const std::size_t stop = std::min(end, begin + panel_rows_);
      const float* out = compute_panel(begin, stop, before, panel.data());
      for (std::size_t r = begin; r < stop; ++r) {
        const std::size_t first = before ? 0 : row_offset_ + r - column_offset_ + 1;
        if (first >= q) continue;
        const float* values = out + (r - begin) * stride_ + (first - skip_);
        visit(r, first, std::span<const float>(values, q - first));
      }
      begin = stop;
    }
  }
  // Fills `out` for rows [begin, end); returns where row begin's first
  // packed column (column skip_) sits in it.
  const float* compute_panel(std::size_t begin, std::size_t end, bool before, float* out) const;
  // Rows [s, s_end) (at most one packed block of them, all before the
  // columns) against the tile of columns [c, c_end); rows `stride` apart.
  const float* compute_tile_before(std::size_t s, std::size_t s_end, std::size_t c,
                                   std::size_t c_end, std::size_t stride, float* out) const;

  // Rows of one chunk of a walk by pieces, rows of a piece before the
  // tiles, and columns of one tile.
  static constexpr std::size_t kPieceChunkRows = 256;
  static constexpr std::size_t kNearRows = 64;
  static constexpr std::size_t kTileColumns = 1024;

  const EmbeddingBatch& rows_;
  const EmbeddingBatch& columns_;
  std::size_t row_offset_;
  std::size_t column_offset_;
  std::size_t skip_ = 0;         // leading columns below every row: never paired
  std::size_t before_end_ = 0;   // rows [0, before_end_) precede every column
  std::size_t among_begin_ = 0;  // rows [among_begin_, among_end_) stand among the columns
  std::size_t among_end_ = 0;
  PanelKernel panel_kernel_ = nullptr;    // the vector kernel, when used (null: the scalar loop)
  PanelPartKernel panel_part_ = nullptr;  // the same kernel over a range of components
  std::size_t width_ = 0;                 // shared row length, for the vector kernel
  std::size_t lanes_ = 0;                 // rows per packed block
  std::size_t lead_ = 0;                  // empty packed rows before the columns in packed_lead_
  std::unique_ptr<float[]> packed_lead_;  // for rows before the columns
  std::unique_ptr<float[]> packed_;       // for rows among the columns: blocks of lanes
                                          // rows, k-th components adjacent
  std::size_t stride_ = 0;                // floats per panel row
  std::size_t panel_rows_ = 0;            // rows per panel
  mutable Panel panel_;
};

// Dot products of every unordered pair of rows of a batch: the block of the
// batch's rows against themselves, with a second walk for many threads.
class PairwiseDots : public BlockDots {
 public:
  // `rows` must outlive this object.
  explicit PairwiseDots(const EmbeddingBatch& rows) : PairwiseDots(rows, in_order) {}
  // The same, with the packing shared out by `for_tasks`.
  PairwiseDots(const EmbeddingBatch& rows, const ForTasks& for_tasks);

  // Calls visit(i, dots) for i = begin .. min(end, n-1)-1 in order, where
  // dots[t] is the dot product of rows i and i+1+t, for every t < n-1-i.
  template <typename Visit>
  void for_each_row(std::size_t begin, std::size_t end, Panel& panel, Visit&& visit) const {
    BlockDots::for_each_row(
        begin, end, panel,
        [&](std::size_t i, std::size_t, std::span<const float> dots) { visit(i, dots); });
  }

  // All rows, i = 0 .. n-2, with this object's own panel (one thread only).
  template <typename Visit>
  void for_each_row(Visit&& visit) const {
    for_each_row(0, rows_.size(), panel_, visit);
  }

  // Scratch for one thread's for_each_piece.
  Panel make_piece_panel() const {
    return tiled() ? Panel(std::max(piece_rows_ * piece_stride_, near_rows_ * near_stride_))
                   : make_panel();
  }

  // Calls visit(first, last, column, column_end, values, stride) for pieces
  // of the similarities of rows [begin, min(end, n-1)): in a piece, row i's
  // similarity with column j is values[(i - first) * stride + (j - column)]
  // for every j in [max(column, i + 1), column_end).  Each row's columns
  // (i, n) are covered once, in ascending order over its pieces.  With the
  // vector kernel the pieces are a few rows against a cache-sized tile of
  // columns, so that many threads at once do not each stream the whole batch
  // from memory for every panel of rows.  A piece's size is bounded by its
  // work (rows times columns times the width), not by rows alone, so that
  // wide rows make many small pieces.  stopping() is asked before each
  // piece; when it says true, the walk ends there.
  template <typename Visit, typename Stopping>
  void for_each_piece(std::size_t begin, std::size_t end, Panel& panel, Visit&& visit,
                      Stopping&& stopping) const {
    const std::size_t n = rows_.size();
    end = std::min(end, n == 0 ? 0 : n - 1);
    if (!tiled()) {
      while (begin < end && !stopping()) {
        const std::size_t stop_row = std::min(end, begin + scalar_piece_rows_);
        // Whole panels: row i's values start at column 0 of its panel row.
        const float* values = compute_panel(begin, stop_row, false, panel.data());
        visit(begin, stop_row, 0, n, values, stride_);
        begin = stop_row;
      }
      return;
    }
    while (begin < end) {
      const std::size_t stop = std::min(end, begin + chunk_rows_);
      // Columns up to the first tile, for each few rows; then the tiles,
      // each used by all the rows of the chunk while it is in cache.
      const std::size_t tiles_from = tile_start(stop);
      for (std::size_t s = begin; s < stop; s += near_rows_) {
        if (stopping()) return;
        const std::size_t s_end = std::min(stop, s + near_rows_);
        std::size_t column = 0;
        const float* values = nullptr;
        // Very wide rows are taken a range of components at a time.
        for (std::size_t k = 0; k < width_; k += k_span_) {
          if (k != 0 && stopping()) return;
          values = compute_near(s, s_end, tiles_from, k, std::min(width_, k + k_span_),
                                panel.data(), &column);
        }
        visit(s, s_end, column, tiles_from, values, near_stride_);
      }
      for (std::size_t c = tiles_from; c < n; c += tile_columns_) {
        const std::size_t c_end = std::min(n, c + tile_columns_);
        for (std::size_t s = begin; s < stop; s += piece_rows_) {
          if (stopping()) return;
          const std::size_t s_end = std::min(stop, s + piece_rows_);
          const float* values = nullptr;
          for (std::size_t k = 0; k < width_; k += k_span_) {
            if (k != 0 && stopping()) return;
            values =
                compute_tile(s, s_end, c, c_end, k, std::min(width_, k + k_span_), panel.data());
          }
          visit(s, s_end, c, c_end, values, piece_stride_);
        }
      }
      begin = stop;
    }
  }

 private:
  // Products one piece may take (about 10 ms on one core), whatever the
  // width, so that a stop is seen soon at any shape; the tile shapes of
  // BlockDots hold at the usual widths, wider rows use
  // fewer rows and columns (pieces_for_width).
  static constexpr std::size_t kPieceWork = std::size_t{1} << 26;
  // Components a piece takes at once: wider rows are taken in ranges of
  // this many, so that a piece also reads a bounded stretch of memory.
  static constexpr std::size_t kPieceSpan = std::size_t{1} << 17;

  bool tiled() const { return piece_rows_ != 0; }
  // The first column of the tiles of a chunk of rows ending at `stop`.
  std::size_t tile_start(std::size_t stop) const;

  // Rows [s, s_end) against the columns above them up to `column_end`,
  // components [k0, k1) (continuing the sums in `out` when k0 > 0);
  // returns the values and sets *column to the column they start at.
  const float* compute_near(std::size_t s, std::size_t s_end, std::size_t column_end,
                            std::size_t k0, std::size_t k1, float* out, std::size_t* column) const;
  // Rows [s, s_end) against the tile of columns [c, c_end), all above them,
  // components [k0, k1) likewise.
  const float* compute_tile(std::size_t s, std::size_t s_end, std::size_t c, std::size_t c_end,
                            std::size_t k0, std::size_t k1, float* out) const;

  // Sizes the pieces for the batch's width, within kPieceWork.
  void pieces_for_width();

  std::size_t chunk_rows_ = kPieceChunkRows;
  std::size_t near_rows_ = kNearRows;
  std::size_t tile_columns_ = kTileColumns;
  std::size_t k_span_ = kPieceSpan;    // components per range of a piece
  std::size_t scalar_piece_rows_ = 0;  // rows per piece without tiles
  std::size_t piece_rows_ = 0;         // rows per piece of a tile (0: pieces are whole panels)
  std::size_t piece_stride_ = 0;       // floats per row of a tile's piece
  std::size_t near_stride_ = 0;        // floats per row of a piece before the tiles
};

// The pair kernel chosen on this machine, by name: "avx512", "avx2" or
// "scalar" (the same choice, so ZOVUDAVEVIV_SIMD narrows it likewise).  It
// is the widest one; batches of fewer rows than half its lanes use a
// narrower one or the scalar loop.
const char* pairwise_kernel_name();

// The vector kernel, by the same choice, for walks that pack their own
// columns (`lanes` rows to a block, as the kernels read them) against
// `columns` columns, and its packing; null panel: the scalar loop
// (dot_product).
struct PanelKernelChoice {
  PanelKernel panel = nullptr;
  PackKernel pack = nullptr;
  std::size_t lanes = 0;
};
PanelKernelChoice panel_kernel_for(std::size_t columns);

}  // namespace zovudaveviv
