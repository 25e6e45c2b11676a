// Entry points of _engine: the batch metrics' long sums by blocks, for
// callers that split a batch into blocks of rows (dask, several machines)
// and the steps that finish the metrics from the totals.
//
// Owns: pair_sums_block, pair_abs_block, pair_sqdev_block, column_sums_block,
// column_sqdev_block and the finish_* functions, with their accumulator
// arguments and results.  May not touch: the computations
// (compute/pair_sums.h), other concerns' entry points and the shared
// boundary code.
//
// Accumulators travel as bytes of native-endian float64 values (what
// numpy.frombuffer(b, numpy.float64) reads); any C-contiguous buffer of
// float64 values, or of raw bytes, of the right size is accepted back, and
// None starts from +0.0.  A client that chains the column blocks of each
// row block in ascending order, then sums the rows' accumulators in row
// order in float64 from +0.0 and hands the totals to the finishers, gets
// the bits of the _core functions.  The block sums run with the interpreter
// lock released (on normalised copies the call owns), so that several
// threads of a scheduler can compute blocks at once.
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "binder.h"
#include "buffers.h"
#include "compute/metrics.h"
#include "compute/pair_sums.h"
#include "engine_metrics.h"
#include "engine_module.h"
#include "errors.h"
#include "module.h"
#include "results.h"

namespace zovudaveviv::py {
namespace {

constexpr std::size_t kAnyLength = std::numeric_limits<std::size_t>::max();

// Whether a buffer holds native float64 values, or plain bytes.
bool float64_or_bytes(const Py_buffer& view) {
  const char* f = view.format != nullptr ? view.format : "B";
  if (view.itemsize == 1)
    return std::strcmp(f, "B") == 0 || std::strcmp(f, "b") == 0 || std::strcmp(f, "c") == 0;
  if (view.itemsize != 8) return false;
  if (*f == '@' || *f == '=' || (*f == '<' && std::endian::native == std::endian::little)) ++f;
  return std::strcmp(f, "d") == 0;
}

// An accumulator argument: None (count values of +0.0) or a buffer of
// count float64 values (any multiple of 8 bytes with kAnyLength).
bool read_accumulator(PyObject* object, const char* name, std::size_t count,
                      std::vector<double>* out) {
  if (object == nullptr || object == Py_None) {
    out->assign(count == kAnyLength ? 0 : count, 0.0);
    return true;
  }
  BufferView hold;
  if (!hold.acquire(object) || !PyBuffer_IsContiguous(&hold.get(), 'C') ||
      !float64_or_bytes(hold.get())) {
    PyErr_Format(PyExc_TypeError,
                 "argument '%s': expected a buffer of float64 values or None, not '%s'", name,
                 Py_TYPE(object)->tp_name);
    return false;
  }
  const auto bytes = static_cast<std::size_t>(hold.get().len);
  if (count == kAnyLength ? bytes % sizeof(double) != 0 : bytes != count * sizeof(double)) {
    if (count == kAnyLength) {
      PyErr_Format(PyExc_ValueError, "argument '%s': %zu bytes are not float64 values", name,
                   bytes);
    } else {
      PyErr_Format(PyExc_ValueError, "argument '%s': expected %zu float64 values, got %zu bytes",
                   name, count, bytes);
    }
    return false;
  }
  out->resize(bytes / sizeof(double));
  if (bytes != 0) std::memcpy(out->data(), hold.get().buf, bytes);
  return true;
}

Owned to_bytes(const std::vector<double>& values) {
  return checked(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                static_cast<Py_ssize_t>(values.size() * sizeof(double))));
}

template <std::size_t N>
bool get_double(const Arguments<N>& args, const ArgumentSpec<N>& spec, std::size_t i, double* out) {
  const double value = PyFloat_AsDouble(args.slot(i));
  if (value == -1.0 && PyErr_Occurred()) {
    prefix_argument_error(spec.parameters[i]);
    return false;
  }
  *out = value;
  return true;
}

template <std::size_t N>
bool get_count(const Arguments<N>& args, std::size_t i, std::size_t* out) {
  std::uint64_t value = 0;
  if (!args.get(i, &value)) return false;
  *out = static_cast<std::size_t>(value);
  return true;
}

// The rows and columns of a pair block, normalised, and their offsets.
struct PairBlock {
  EmbeddingBatch rows;
  EmbeddingBatch columns;
  std::size_t row_offset = 0;
  std::size_t column_offset = 0;
};

// Argument i, normalised.  The normalisation follows the conversion with
// no Python code between them (no other argument is converted before it),
// so a float32 array is read in place: the normalised copy is the only one
// the call makes, which a task run many times over blocks of a batch would
// otherwise pay twice in copies and their first touch.
template <std::size_t N>
bool get_unit_rows(const Arguments<N>& args, std::size_t i, EmbeddingBatch* out) {
  EmbeddingBatch raw;
  if (!args.get(i, &raw, Borrow::kAllowed)) return false;
  *out = normalize_batch(raw);
  return true;
}

template <std::size_t N>
bool get_pair_block(const Arguments<N>& args, PairBlock* block) {
  if (!get_unit_rows(args, 0, &block->rows) || !get_unit_rows(args, 1, &block->columns) ||
      !get_count(args, 2, &block->row_offset) || !get_count(args, 3, &block->column_offset)) {
    return false;
  }
  // Every position of the block, and the one past its end, must be a
  // count: a block reaching past 2**64 - 1 would wrap round to the first
  // rows and pair them wrongly.
  constexpr std::size_t kLast = std::numeric_limits<std::size_t>::max();
  if (block->rows.size() > kLast - block->row_offset) {
    PyErr_SetString(PyExc_OverflowError, "row_offset + len(rows) must be below 2**64");
    return false;
  }
  if (block->columns.size() > kLast - block->column_offset) {
    PyErr_SetString(PyExc_OverflowError, "column_offset + len(columns) must be below 2**64");
    return false;
  }
  return true;
}

constexpr ArgumentSpec<6> kPairSumsBlock{
    "pair_sums_block",
    {"rows", "columns", "row_offset", "column_offset", "abs_acc", "signed_acc"},
    4};

PyObject* py_pair_sums_block(const CallArgs& call) {
  Arguments<6> args(kPairSumsBlock);
  PairBlock block;
  if (!args.bind(call) || !get_pair_block(args, &block)) return nullptr;
  const std::size_t m = block.rows.size();
  std::vector<double> absolute;
  std::vector<double> signed_sums;
  if (!read_accumulator(args.slot(4), "abs_acc", m, &absolute) ||
      !read_accumulator(args.slot(5), "signed_acc", m, &signed_sums)) {
    return nullptr;
  }
  without_lock([&](LockReleased&) {
    pair_sums_block(block.rows, block.columns, block.row_offset, block.column_offset,
                    absolute.data(), signed_sums.data());
  });
  Owned first = to_bytes(absolute);
  Owned second = to_bytes(signed_sums);
  return checked(PyTuple_Pack(2, first.get(), second.get())).release();
}

constexpr ArgumentSpec<5> kPairAbsBlock{
    "pair_abs_block", {"rows", "columns", "row_offset", "column_offset", "acc"}, 4};

PyObject* py_pair_abs_block(const CallArgs& call) {
  Arguments<5> args(kPairAbsBlock);
  PairBlock block;
  std::vector<double> absolute;
  if (!args.bind(call) || !get_pair_block(args, &block) ||
      !read_accumulator(args.slot(4), "acc", block.rows.size(), &absolute)) {
    return nullptr;
  }
  without_lock([&](LockReleased&) {
    pair_absolute_block(block.rows, block.columns, block.row_offset, block.column_offset,
                        absolute.data());
  });
  return to_bytes(absolute).release();
}

constexpr ArgumentSpec<6> kPairSqdevBlock{
    "pair_sqdev_block", {"rows", "columns", "row_offset", "column_offset", "mean", "acc"}, 5};

PyObject* py_pair_sqdev_block(const CallArgs& call) {
  Arguments<6> args(kPairSqdevBlock);
  PairBlock block;
  float mean = 0.0f;
  std::vector<double> squares;
  if (!args.bind(call) || !get_pair_block(args, &block) || !args.get(4, &mean) ||
      !read_accumulator(args.slot(5), "acc", block.rows.size(), &squares)) {
    return nullptr;
  }
  without_lock([&](LockReleased&) {
    pair_squares_block(block.rows, block.columns, block.row_offset, block.column_offset, mean,
                       squares.data());
  });
  return to_bytes(squares).release();
}

constexpr ArgumentSpec<2> kColumnSumsBlock{"column_sums_block", {"rows", "acc"}, 1};

PyObject* py_column_sums_block(const CallArgs& call) {
  Arguments<2> args(kColumnSumsBlock);
  EmbeddingBatch rows;
  std::vector<double> sums;
  if (!args.bind(call) || !args.get(0, &rows)) return nullptr;
  const std::size_t width = rows.empty() ? 0 : rows.row_size(0);
  if (!read_accumulator(args.slot(1), "acc", args.given(1) ? kAnyLength : width, &sums)) {
    return nullptr;
  }
  // An accumulator of another length than the rows would be read or
  // written past its end; with no rows there is nothing to check it by.
  if (!rows.empty() && sums.size() != width) {
    PyErr_Format(PyExc_ValueError, "argument 'acc': expected %zu float64 values, got %zu bytes",
                 width, sums.size() * sizeof(double));
    return nullptr;
  }
  column_sums_block(rows, sums);
  return to_bytes(sums).release();
}

constexpr ArgumentSpec<3> kColumnSqdevBlock{"column_sqdev_block", {"rows", "means", "acc"}, 2};

PyObject* py_column_sqdev_block(const CallArgs& call) {
  Arguments<3> args(kColumnSqdevBlock);
  EmbeddingBatch rows;
  std::vector<float> means;
  std::vector<double> squares;
  if (!args.bind(call) || !args.get(0, &rows) || !args.get(1, &means)) return nullptr;
  if (!rows.empty() && means.size() != rows.row_size(0)) {
    PyErr_Format(PyExc_ValueError, "argument 'means': expected %zu values (one a column), got %zu",
                 rows.row_size(0), means.size());
    return nullptr;
  }
  if (!read_accumulator(args.slot(2), "acc", means.size(), &squares)) return nullptr;
  column_squares_block(rows, means, squares);
  return to_bytes(squares).release();
}

// ---------------------------------------------------------------------------
// Finishers

constexpr ArgumentSpec<3> kFinishIsotropy{"finish_isotropy", {"abs_total", "n", "width"}};

PyObject* py_finish_isotropy(const CallArgs& call) {
  Arguments<3> args(kFinishIsotropy);
  double total = 0.0;
  std::size_t n = 0;
  std::size_t width = 0;
  if (!args.bind(call) || !get_double(args, kFinishIsotropy, 0, &total) ||
      !get_count(args, 1, &n) || !get_count(args, 2, &width)) {
    return nullptr;
  }
  return to_python(has_pairs(n, width) ? finish_isotropy(total, n) : 0.0f).release();
}

constexpr ArgumentSpec<3> kDistinctivenessMean{"distinctiveness_mean",
                                               {"signed_total", "n", "width"}};

PyObject* py_distinctiveness_mean(const CallArgs& call) {
  Arguments<3> args(kDistinctivenessMean);
  double total = 0.0;
  std::size_t n = 0;
  std::size_t width = 0;
  if (!args.bind(call) || !get_double(args, kDistinctivenessMean, 0, &total) ||
      !get_count(args, 1, &n) || !get_count(args, 2, &width)) {
    return nullptr;
  }
  return to_python(has_pairs(n, width) ? finish_mean(total, n) : 0.0f).release();
}

constexpr ArgumentSpec<4> kFinishDistinctiveness{"finish_distinctiveness",
                                                 {"mean", "sqdev_total", "n", "width"}};

PyObject* py_finish_distinctiveness(const CallArgs& call) {
  Arguments<4> args(kFinishDistinctiveness);
  float mean = 0.0f;
  double total = 0.0;
  std::size_t n = 0;
  std::size_t width = 0;
  if (!args.bind(call) || !args.get(0, &mean) ||
      !get_double(args, kFinishDistinctiveness, 1, &total) || !get_count(args, 2, &n) ||
      !get_count(args, 3, &width)) {
    return nullptr;
  }
  return to_python(has_pairs(n, width) ? finish_distinctiveness(mean, total, n) : 0.0f).release();
}

constexpr ArgumentSpec<2> kCoverageMeans{"coverage_means", {"column_sums", "n"}};

PyObject* py_coverage_means(const CallArgs& call) {
  Arguments<2> args(kCoverageMeans);
  std::vector<double> sums;
  std::size_t n = 0;
  if (!args.bind(call) || !read_accumulator(args.slot(0), "column_sums", kAnyLength, &sums) ||
      !get_count(args, 1, &n)) {
    return nullptr;
  }
  std::vector<float> means(sums.size());
  coverage_means(sums, n, means.data());
  return to_python(means).release();
}

constexpr ArgumentSpec<2> kFinishCoverage{"finish_coverage", {"column_sqdev", "n"}};

PyObject* py_finish_coverage(const CallArgs& call) {
  Arguments<2> args(kFinishCoverage);
  std::vector<double> squares;
  std::size_t n = 0;
  if (!args.bind(call) || !read_accumulator(args.slot(0), "column_sqdev", kAnyLength, &squares) ||
      !get_count(args, 1, &n)) {
    return nullptr;
  }
  return to_python(n >= 2 && !squares.empty() ? finish_coverage(squares, n) : 0.0f).release();
}

// (isotropy, coverage, distinctiveness) as a sequence of three numbers.
template <std::size_t N>
bool get_metrics(const Arguments<N>& args, std::size_t i, BatchQuality* out) {
  std::vector<float> values;
  if (!args.get(i, &values)) return false;
  if (values.size() != 3) {
    PyErr_Format(PyExc_ValueError,
                 "argument '%s': expected (isotropy, coverage, distinctiveness), got %zu values",
                 args.parameter(i), values.size());
    return false;
  }
  *out = BatchQuality{values[0], values[1], values[2]};
  return true;
}

constexpr ArgumentSpec<2> kFinishQualityScore{"finish_quality_score", {"n", "metrics"}};

PyObject* py_finish_quality_score(const CallArgs& call) {
  Arguments<2> args(kFinishQualityScore);
  std::size_t n = 0;
  BatchQuality q;
  if (!args.bind(call) || !get_count(args, 0, &n) || !get_metrics(args, 1, &q)) return nullptr;
  return to_python(n == 0 ? 0.0f : finish_quality_score(q)).release();
}

constexpr ArgumentSpec<4> kFinishDrift{
    "finish_drift", {"baseline_n", "baseline_metrics", "current_n", "current_metrics"}};

PyObject* py_finish_drift(const CallArgs& call) {
  Arguments<4> args(kFinishDrift);
  std::size_t baseline_n = 0;
  std::size_t current_n = 0;
  BatchQuality b;
  BatchQuality c;
  if (!args.bind(call) || !get_count(args, 0, &baseline_n) || !get_metrics(args, 1, &b) ||
      !get_count(args, 2, &current_n) || !get_metrics(args, 3, &c)) {
    return nullptr;
  }
  const bool empty = baseline_n == 0 || current_n == 0;
  return to_python(empty ? 0.0f : finish_drift(b, c)).release();
}

PyMethodDef kFunctions[] = {
    method<py_pair_sums_block>(
        "pair_sums_block",
        "pair_sums_block(rows, columns, row_offset, column_offset, abs_acc=None, "
        "signed_acc=None)\n--\n\n"
        "Continue the row sums of |s| and s over one block of columns.\n\n"
        "rows and columns are raw batches of one width, standing at row_offset and\n"
        "column_offset of the whole batch; each is normalised as the metrics do. For\n"
        "each row i, the similarities s with the columns j > i are added in ascending\n"
        "j, in float64, to abs_acc[i] and signed_acc[i] (None: start from 0.0).\n"
        "Returns (abs_acc, signed_acc) as bytes of len(rows) float64 values."),
    method<py_pair_abs_block>(
        "pair_abs_block",
        "pair_abs_block(rows, columns, row_offset, column_offset, acc=None)\n--\n\n"
        "Continue the row sums of |s| alone over one block of columns, as\n"
        "pair_sums_block does (the same bits as its abs_acc), at about half its\n"
        "additions: what isotropy needs. Returns acc as bytes of len(rows) float64\n"
        "values."),
    method<py_pair_sqdev_block>(
        "pair_sqdev_block",
        "pair_sqdev_block(rows, columns, row_offset, column_offset, mean, acc=None)\n--\n\n"
        "Continue the row sums of the squared deviations (s - mean)**2 (binary32)\n"
        "over one block of columns, as pair_sums_block does; mean is the value of\n"
        "distinctiveness_mean. Returns acc as bytes of len(rows) float64 values."),
    method<py_column_sums_block>(
        "column_sums_block",
        "column_sums_block(rows, acc=None)\n--\n\n"
        "Continue coverage's column sums (float64, rows in order) over raw rows.\n"
        "Without acc there is one sum per value of the first row. Returns bytes."),
    method<py_column_sqdev_block>(
        "column_sqdev_block",
        "column_sqdev_block(rows, means, acc=None)\n--\n\n"
        "Continue coverage's column sums of (row[k] - means[k])**2 (binary32) over\n"
        "raw rows; means is the list coverage_means returns. Returns bytes."),
    method<py_finish_isotropy>(
        "finish_isotropy",
        "finish_isotropy(abs_total, n, width)\n--\n\n"
        "Isotropy of n rows (the first one width long) from the float64 total of\n"
        "the absolute row sums."),
    method<py_distinctiveness_mean>(
        "distinctiveness_mean",
        "distinctiveness_mean(signed_total, n, width)\n--\n\n"
        "The binary32 mean similarity from the float64 total of the signed row\n"
        "sums, for pair_sqdev_block and finish_distinctiveness."),
    method<py_finish_distinctiveness>(
        "finish_distinctiveness",
        "finish_distinctiveness(mean, sqdev_total, n, width)\n--\n\n"
        "Distinctiveness from the mean and the float64 total of the row sums of\n"
        "squared deviations."),
    method<py_coverage_means>("coverage_means",
                              "coverage_means(column_sums, n)\n--\n\n"
                              "The binary32 centroid of n rows from their column sums, as a list."),
    method<py_finish_coverage>("finish_coverage",
                               "finish_coverage(column_sqdev, n)\n--\n\n"
                               "Coverage of n rows from their column sums of squared deviations."),
    method<py_finish_quality_score>(
        "finish_quality_score",
        "finish_quality_score(n, metrics)\n--\n\n"
        "Quality score of n rows from (isotropy, coverage, distinctiveness)."),
    method<py_finish_drift>(
        "finish_drift",
        "finish_drift(baseline_n, baseline_metrics, current_n, current_metrics)\n--\n\n"
        "Drift from each batch's row count and (isotropy, coverage, distinctiveness)."),
};

}  // namespace

std::span<PyMethodDef> engine_blocks_functions() { return kFunctions; }

}  // namespace zovudaveviv::py
