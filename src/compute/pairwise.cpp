// Pairwise dot products: packing, kernel choice and the scalar path.
//
// Numeric contract: see pairwise.h.  The scalar path is dot_product itself;
// the vector kernels (pairwise_tiles.inc) reproduce its operations lane by
// lane.  The widest kernel is the one the pair family may run (cpu.h: what
// the CPU and the operating system support, AVX-512 or AVX2, narrowed by
// ZOVUDAVEVIV_SIMD).  A batch uses the widest kernel up to that one whose
// lanes it fills at least half (fewer rows than that would be mostly
// padding: 2 rows of 5e7 floats would pack into 3 GiB), else (at most 3
// rows) the scalar loop, about as fast for so few pairs.  Results are the
// same bits on every path.
#include "pairwise.h"

#include <algorithm>
#include <cfloat>
#include <vector>

#include "cpu.h"
#include "row_lanes.h"
#include "scratch.h"
#include "vector_ops.h"

#if defined(ZOVUDAVEVIV_HAVE_AVX2)
#include "pairwise_avx2.h"
#include "pairwise_avx512.h"
#endif

static_assert(FLT_EVAL_METHOD == 0, "binary32 arithmetic must not be widened");

namespace zovudaveviv {
namespace {

// Floats a panel of similarities may hold (4 MiB), whatever the batch.
constexpr std::size_t kPanelFloats = std::size_t{1} << 20;
constexpr std::size_t kMaxPanelRows = 64;

struct VectorKernel {
  PanelKernel panel = nullptr;  // null: scalar path
  PanelPartKernel part = nullptr;
  PackKernel pack = nullptr;
  std::size_t lanes = 0;  // rows per packed block
};

// The search's copy of its corpus, packed as the kernels of `Lanes` lanes
// read it (PackKernel), by the row-lane kernels: the squared norms and the
// normalisation are theirs, so they are bit for bit what dot_product and
// normalize_into give.  The lanes past `count` of the last block take the
// block's first row through the norms (the kernels work on whole groups of
// eight) and are packed as zero.
template <std::size_t Lanes>
void pack_blocks(const float* rows, std::size_t count, std::size_t d, bool unit, float* packed,
                 float* squares) {
  const RowLaneKernels kernels = row_lane_kernels();
  constexpr std::size_t kGroups = Lanes / 8;
  std::vector<float> unit_rows(unit ? Lanes * d : 0);
  const float* sources[Lanes];
  const float* lane_rows[Lanes];
  float* outs[Lanes];
  float sums[Lanes];
  for (std::size_t lane = 0; lane < Lanes; ++lane) {
    outs[lane] = unit ? unit_rows.data() + lane * d : nullptr;
  }
  for (std::size_t first = 0; first < count; first += Lanes, packed += d * Lanes) {
    const std::size_t filled = std::min(Lanes, count - first);
    for (std::size_t lane = 0; lane < Lanes; ++lane) {
      sources[lane] = rows + (first + (lane < filled ? lane : 0)) * d;
    }
    if (squares != nullptr) {
      kernels.squares(sources, kGroups, d, sums);
      std::copy(sums, sums + filled, squares + first);
    }
    if (unit) kernels.normalize(sources, kGroups, d, outs);
    for (std::size_t lane = 0; lane < Lanes; ++lane) {
      lane_rows[lane] = lane >= filled ? nullptr : unit ? outs[lane] : sources[lane];
    }
    kernels.pack(lane_rows, Lanes, 0, d, packed, Lanes);
  }
}

// The kernel of a set the pair family may run (none: the scalar path).
VectorKernel vector_kernel_of(cpu::Simd simd) {
#if defined(ZOVUDAVEVIV_HAVE_AVX2)
  if (simd == cpu::Simd::kAvx512)
    return {avx512::pair_panel, avx512::pair_panel_part, pack_blocks<16>, 16};
  if (simd == cpu::Simd::kAvx2) return {avx2::pair_panel, avx2::pair_panel_part, pack_blocks<8>, 8};
#else
  (void)simd;
#endif
  return {};
}

// Writes components [k0, k1) of packed blocks [b0, b1) of the packed form
// the kernel reads (blocks of `lanes` rows whose k-th components are
// adjacent): slot lead + r holds row first + r of `rows` (all `width`
// long) for r < count, every other slot zero.  A block's components are
// written a few hundred at a time, row after row, so that the lines being
// filled stay in the first-level cache however wide the rows are.
//
// Where a vector kernel exists, eight or sixteen lanes are moved together
// by transposes in registers (the float by float copy took as long as the
// products themselves for a hundred rows).
void pack_range(const EmbeddingBatch& rows, std::size_t first, std::size_t count, std::size_t width,
                std::size_t lanes, std::size_t lead, std::size_t b0, std::size_t b1, std::size_t k0,
                std::size_t k1, float* packed) {
  constexpr std::size_t kStep = 256;
  const RowPack pack = row_lane_kernels().pack;
  const float* lane_rows[16] = {};
  for (std::size_t b = b0; b < b1; ++b) {
    float* block = packed + b * width * lanes;
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      const std::size_t slot = b * lanes + lane;
      const bool empty = slot < lead || slot - lead >= count;
      lane_rows[lane] = empty ? nullptr : rows.row(first + slot - lead).data();
    }
    for (std::size_t s0 = k0; s0 < k1; s0 += kStep) {
      const std::size_t s1 = std::min(k1, s0 + kStep);
      if (pack != nullptr && lanes <= 16 && lanes % 8 == 0) {
        pack(lane_rows, lanes, s0, s1, block, lanes);
        continue;
      }
      for (std::size_t lane = 0; lane < lanes; ++lane) {
        const float* row = lane_rows[lane];
        for (std::size_t k = s0; k < s1; ++k) block[k * lanes + lane] = row ? row[k] : 0.0f;
      }
    }
  }
}

// The packed form of `lead` empty rows, then rows [first, first + count)
// of `rows`; rows past the end are zero.  `lead` is a multiple of `lanes`.
// Every value is written by the tasks (none first by the calling thread),
// which share the first touch of the pages too.  A task packs a few whole
// blocks (some ten thousand values, so that a small batch splits evenly
// among many threads), or for wide rows a range of one block's components
// (a million values at most): work bounded whatever the shape, and each
// task writes whole stretches of memory, never lanes between another's.
std::unique_ptr<float[]> pack_rows(const EmbeddingBatch& rows, std::size_t first, std::size_t count,
                                   std::size_t width, std::size_t lanes, std::size_t lead,
                                   const ForTasks& for_tasks) {
  const std::size_t blocks = (lead + count + lanes - 1) / lanes;
  const std::size_t block_floats = width * lanes;
  std::unique_ptr<float[]> packed = scratch_floats(blocks * block_floats);
  float* data = packed.get();
  constexpr std::size_t kTaskValues = std::size_t{1} << 20;
  // Components per task: whole blocks when a block fits, else ranges of a
  // multiple of 16 (whole cache lines of the block).
  const std::size_t span = block_floats <= kTaskValues
                               ? width
                               : std::max<std::size_t>(16, kTaskValues / lanes / 16 * 16);
  const std::size_t ranges = (width + span - 1) / span;
  const std::size_t blocks_per_task =
      block_floats <= kTaskValues ? std::max<std::size_t>(1, (kTaskValues >> 6) / block_floats) : 1;
  const std::size_t block_tasks = (blocks + blocks_per_task - 1) / blocks_per_task;
  for_tasks(block_tasks * ranges, [&](std::size_t t) {
    const std::size_t b0 = (t / ranges) * blocks_per_task;
    const std::size_t k0 = (t % ranges) * span;
    pack_range(rows, first, count, width, lanes, lead, b0, std::min(blocks, b0 + blocks_per_task),
               k0, std::min(width, k0 + span), data);
  });
  return packed;
}

// Rows per panel: as many as fit kPanelFloats (at least 4, at most
// `most`), a multiple of 4 (the kernel's row tile).
std::size_t panel_rows_for(std::size_t stride, std::size_t most) {
  const std::size_t fit = stride == 0 ? most : kPanelFloats / stride;
  return std::max<std::size_t>(4, std::min(most, fit) / 4 * 4);
}

// The shared width of two batches when both are uniform with that width.
bool common_width(const EmbeddingBatch& a, const EmbeddingBatch& b, std::size_t* width) {
  std::size_t wa = 0;
  std::size_t wb = 0;
  if (!a.uniform(&wa) || !b.uniform(&wb)) return false;
  if (a.empty()) wa = wb;
  if (b.empty()) wb = wa;
  *width = wa;
  return wa == wb && wa > 0;
}

// The kernel for a batch of n rows: the widest one whose lanes the batch
// fills at least half, so that the padding of its last block (zero rows)
// adds no more rows than the batch has and packing never takes more than
// twice the batch's size, however few and long its rows; no kernel (the
// scalar path) below that.
VectorKernel vector_kernel_for(std::size_t n) {
  for (cpu::Simd simd = cpu::chosen(cpu::Family::kPairs); simd != cpu::Simd::kScalar;
       simd = static_cast<cpu::Simd>(static_cast<int>(simd) - 1)) {
    const VectorKernel kernel = vector_kernel_of(simd);
    if (kernel.lanes <= 2 * n) return kernel;
  }
  return {};
}

}  // namespace

const char* pairwise_kernel_name() { return cpu::path_name(cpu::chosen(cpu::Family::kPairs)); }

RowLaneKernels row_lane_kernels() {
#if defined(ZOVUDAVEVIV_HAVE_AVX2)
  const cpu::Simd simd = cpu::chosen(cpu::Family::kPairs);
  if (simd == cpu::Simd::kAvx512) return avx512::kRowLaneKernels;
  if (simd == cpu::Simd::kAvx2) return avx2::kRowLaneKernels;
#endif
  return {};
}

PanelKernelChoice panel_kernel_for(std::size_t columns) {
  const VectorKernel kernel = vector_kernel_for(columns);
  return {kernel.panel, kernel.pack, kernel.lanes};
}

PairwiseDots::PairwiseDots(const EmbeddingBatch& rows, const ForTasks& for_tasks)
    : BlockDots(rows, rows, 0, 0, for_tasks) {
  pieces_for_width();
}

// Every pair's value is the same whatever piece computes it, and each row
// still meets its columns in ascending order, so the sizes change no bit.
void PairwiseDots::pieces_for_width() {
  const std::size_t n = rows_.size();
  if (panel_kernel_ == nullptr || n < 2) {
    // Whole rows of pairs, as many as the work allows (one at least).
    std::size_t width = 0;
    if (!rows_.uniform(&width)) width = 0;
    const std::size_t row_work = std::max<std::size_t>(1, n * width);
    scalar_piece_rows_ = std::clamp<std::size_t>(kPieceWork / row_work, 1, panel_rows_);
    return;
  }
  // A piece's rows must all stand before its first column; as many rows
  // as one packed block keeps the unused columns before a tile to one
  // block.
  piece_rows_ = lanes_;
  k_span_ = std::min(width_, kPieceSpan);
  const std::size_t d = std::max<std::size_t>(1, k_span_);
  // Whole packed blocks of columns per tile, one at least.
  const std::size_t tile_blocks = kPieceWork / (piece_rows_ * d) / lanes_;
  tile_columns_ = std::clamp<std::size_t>(tile_blocks * lanes_, lanes_, kTileColumns);
  // A chunk's rows meet about as many columns before its tiles, so its
  // near pieces cost about rows * rows * d: whole blocks of rows, one at
  // least.
  std::size_t chunk = kPieceChunkRows;
  while (chunk > lanes_ && chunk * chunk * d > kPieceWork) chunk /= 2;
  chunk_rows_ = std::max(lanes_, chunk / lanes_ * lanes_);
  near_rows_ = std::min(kNearRows, chunk_rows_);
  piece_stride_ = lanes_ + tile_columns_;
  near_stride_ = chunk_rows_ + 2 * lanes_;
}

std::size_t PairwiseDots::tile_start(std::size_t stop) const {
  const std::size_t aligned = std::max(lanes_, (stop + lanes_ - 1) / lanes_ * lanes_);
  return std::min(rows_.size(), aligned);
}

// The kernel sees a window of the batch: the rows and the packed columns
// from block `first / lanes` on, so that its indices, and the panel it
// writes, start at that block instead of at row 0.
const float* PairwiseDots::compute_near(std::size_t s, std::size_t s_end, std::size_t column_end,
                                        std::size_t k0, std::size_t k1, float* out,
                                        std::size_t* column) const {
  const std::size_t first = s / lanes_ * lanes_;
  panel_part_(rows_.data() + first * width_, packed_.get() + first * width_, column_end - first,
              width_, s - first, s_end - first, out, near_stride_, k0, k1);
  *column = first;
  return out;
}

// The tile's rows are given the kernel as rows 0 .. p-1 of a window whose
// columns start one block before the tile: every tile column is above them,
// and only that one block is computed in vain.
const float* PairwiseDots::compute_tile(std::size_t s, std::size_t s_end, std::size_t c,
                                        std::size_t c_end, std::size_t k0, std::size_t k1,
                                        float* out) const {
  const std::size_t first = c - lanes_;
  panel_part_(rows_.data() + s * width_, packed_.get() + first * width_, c_end - first, width_, 0,
              s_end - s, out, piece_stride_, k0, k1);
  return out + lanes_;
}

// As compute_tile, in the packed form with the lead: the window starts one
// block before the tile, inside the lead for the first tile (lead_ is at
// least one block), so every tile column is above the rows 0 .. p-1.
const float* BlockDots::compute_tile_before(std::size_t s, std::size_t s_end, std::size_t c,
                                            std::size_t c_end, std::size_t stride,
                                            float* out) const {
  const std::size_t first = lead_ + c - lanes_;
  panel_kernel_(rows_.row(s).data(), packed_lead_.get() + first * width_, lead_ + c_end - first,
                width_, 0, s_end - s, out, stride);
  return out + lanes_;
}

BlockDots::BlockDots(const EmbeddingBatch& rows, const EmbeddingBatch& columns,
                     std::size_t row_offset, std::size_t column_offset, const ForTasks& for_tasks)
    : rows_(rows), columns_(columns), row_offset_(row_offset), column_offset_(column_offset) {
  const std::size_t m = rows.size();
  const std::size_t q = columns.size();
  // Columns below the first row pair with no row.
  skip_ = column_offset < row_offset ? std::min(q, row_offset - column_offset) : 0;
  const std::size_t start = column_offset + skip_;  // index of the first packed column
  before_end_ = start > row_offset ? std::min(m, start - row_offset) : 0;
  among_begin_ = before_end_;
  among_end_ = start + (q - skip_) > row_offset ? std::min(m, start + (q - skip_) - row_offset) : 0;
  among_end_ = std::max(among_end_, among_begin_);
  const std::size_t count = q - skip_;

  std::size_t width = 0;
  const VectorKernel& kernel = vector_kernel_for(count);
  if (kernel.panel != nullptr && count > 0 && m > 0 && common_width(rows, columns, &width)) {
    panel_kernel_ = kernel.panel;
    panel_part_ = kernel.part;
    width_ = width;
    lanes_ = kernel.lanes;
    const std::size_t packed_count = (count + lanes_ - 1) / lanes_ * lanes_;
    if (before_end_ > 0) {
      // Rows before the columns are given the kernel as rows 0 .. p-1 of a
      // batch whose columns start at lead_ >= p, so every column is above
      // them.
      panel_rows_ = panel_rows_for(packed_count + kMaxPanelRows / 2, kMaxPanelRows / 2);
      lead_ = (panel_rows_ + lanes_ - 1) / lanes_ * lanes_;
      packed_lead_ = pack_rows(columns, skip_, count, width, lanes_, lead_, for_tasks);
    } else {
      panel_rows_ = panel_rows_for(packed_count, kMaxPanelRows);
    }
    if (among_end_ > among_begin_) {
      packed_ = pack_rows(columns, skip_, count, width, lanes_, 0, for_tasks);
    }
    stride_ = (lead_ + count + lanes_ - 1) / lanes_ * lanes_;
  } else {
    stride_ = count;
    panel_rows_ = panel_rows_for(stride_, kMaxPanelRows);
  }
  panel_ = Panel(std::min(panel_rows_, m) * stride_);
}

const float* BlockDots::compute_panel(std::size_t begin, std::size_t end, bool before,
                                      float* out) const {
  const std::size_t count = columns_.size() - skip_;
  if (panel_kernel_ != nullptr) {
    const float* first_row = rows_.row(begin).data();
    if (before) {
      panel_kernel_(first_row, packed_lead_.get(), lead_ + count, width_, 0, end - begin, out,
                    stride_);
      return out + lead_;
    }
    // Rows among the columns keep their place: row r is packed row v.
    const std::size_t v = row_offset_ + begin - (column_offset_ + skip_);
    panel_kernel_(first_row - v * width_, packed_.get(), count, width_, v, v + (end - begin), out,
                  stride_);
    return out;
  }
  for (std::size_t r = begin; r < end; ++r) {
    float* row_out = out + (r - begin) * stride_;
    const std::span<const float> a = rows_.row(r);
    std::size_t from = 0;
    if (!before) from = row_offset_ + r - (column_offset_ + skip_) + 1;
    for (std::size_t c = from; c < count; ++c) {
      row_out[c] = dot_product(a, columns_.row(skip_ + c));
    }
  }
  return out;
}

}  // namespace zovudaveviv
