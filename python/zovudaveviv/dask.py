"""The batch metrics and int8 quantization over Dask arrays.

``zovudaveviv.dask`` runs the work of :mod:`zovudaveviv` on a Dask cluster
(or any Dask scheduler) and returns the same bits as the single-process call
on the same data.  It needs the ``dask`` extra (``pip install
"zovudaveviv[dask]"``); importing :mod:`zovudaveviv` itself never imports
Dask.

The inputs are ``dask.array`` arrays of shape (n, d), rows chunked in any
way; the columns are brought into one chunk when they are split.

How the metrics stay exact.  Every long sum of the batch metrics is taken in
two levels: row i sums its pair similarities with the rows j > i (or its
share of a column sum) in binary64, in ascending j; the totals then add
these row sums in ascending i, in binary64 from +0.0.  Row sums do not depend
on one another, so rows are split into blocks and each task works on one
row block against one column block:

* the accumulator of a row block (one binary64 value per row) travels
  through the column blocks j >= i in ascending order, one task per column
  block, each feeding the next; the column block is sent to the task (or the
  row block with its accumulator to the column block), so a task holds two
  blocks and nothing else;
* the rows are cut into enough blocks that the triangle (block a meets the
  blocks a, a+1, ...) keeps every worker thread busy: the longest chain, that
  of the first block, is a small share of all the work;
* lower column blocks go first, so the tasks sweep the columns in waves and
  a block sent to a worker is freed there once its wave is done;
* the row sums are added in row order, one binary64 addition at a time
  (Python floats), by a chain of small tasks so that only the totals reach
  the client, and the native finisher turns the totals into the binary32
  metric exactly as the single-process call does.

Distinctiveness needs the binary32 mean of the signed similarities before
its second pass; the mean is folded from the first pass's row sums in the
same graph, so the input is read once.  Coverage chains one accumulator of d
binary64 column sums through the row blocks in order, twice (sums, then
squared deviations from the binary32 centroid).

The search sends the queries to every corpus chunk; each task finds the
chunk's best k per query with :func:`zovudaveviv.search` (ids shifted to
the chunk's first global row), and the lists are merged in a tree of small
tasks, each keeping the best k of its inputs by score, ties to the lower
global row.  The best k of the whole corpus are among the chunks' best k,
and every score is the binary32 value one process computes, so the result
is that of :func:`zovudaveviv.search` on the whole corpus.

The two-sample tests of :func:`drift_test` split the pooled rows (baseline
first) into the fixed row blocks of the single-process call; each task sums
a range of blocks against every later row for all permutations and returns
the blocks' sums, which the finisher adds in block order, so any cut of the
blocks gives the same bits.  Every task holds both batches whole.  The
Kolmogorov-Smirnov test runs one task per range of columns.

Quantization is blockwise: each row chunk is quantized on its own into int8
codes and per-row binary32 scales and offsets, which are exactly the
single-process values because every row is quantized on its own.
"""

from __future__ import annotations

import importlib
import math
import os
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
from numpy.typing import NDArray

from . import _drift_test, _engine
from . import api as _api
from ._extras import need

# Dask's own annotations are partial and differ between releases, so its
# objects are typed Any here.
dask: Any = need("dask", "zovudaveviv.dask")
da: Any = need("dask.array", "zovudaveviv.dask")

__all__ = [
    "isotropy",
    "coverage",
    "distinctiveness",
    "quality_score",
    "quality_report",
    "drift",
    "drift_test",
    "quantize_array",
    "dequantize_array",
    "search",
]

Array = Any
"""A ``dask.array.Array`` (numpy arrays and other array-likes are wrapped)."""

# Blocks of fewer rows than this are not split further: below it the pair
# work of a task no longer pays for scheduling it.
_MIN_BLOCK_ROWS = 256
# The row blocks per worker thread: the first block's chain (one task per
# block) must stay well below an even share of the triangle's tasks.
_BLOCKS_PER_THREAD = 4

# ---------------------------------------------------------------------------
# Input checks and the block plan


def _lazy(value: Any, name: str) -> Array:
    """The argument as a dask array; a numpy array of Python objects is
    refused here, as the single-process calls refuse it, before Dask fails
    to guess its chunks' size."""
    if isinstance(value, da.Array):
        return value
    array = np.asarray(value)
    if array.dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold real numbers, got dtype {array.dtype}")
    return da.asarray(array)


def _as_embeddings(embeddings: Array, name: str) -> Array:
    """The argument as a 2-D dask array with its columns in one chunk."""
    x = _lazy(embeddings, name)
    if x.ndim != 2:
        raise ValueError(f"{name} must be a 2-D array of shape (rows, columns), got {x.ndim}-D")
    if x.dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold real numbers, got dtype {x.dtype}")
    if any(math.isnan(c) for c in x.chunks[0]):
        raise ValueError(f"{name} has unknown row chunk sizes; call compute_chunk_sizes() first")
    if len(x.chunks[1]) > 1:
        x = x.rechunk({1: -1})
    return x


def _worker_threads() -> int:
    """Threads of the Dask workers that will run the tasks."""
    try:
        distributed: Any = importlib.import_module("distributed")
        threads: int = sum(distributed.get_client().nthreads().values())
        return max(1, threads)
    except (ImportError, ValueError):
        return os.cpu_count() or 1


def _check_block_rows(block_rows: Optional[int]) -> None:
    if block_rows is None:
        return
    if isinstance(block_rows, bool) or not isinstance(block_rows, int):
        raise TypeError(f"block_rows must be an int or None, not {type(block_rows).__name__}")
    if block_rows < 1:
        raise ValueError(f"block_rows must be a positive number of rows, got {block_rows}")


def _plan(chunks: Sequence[int], block_rows: Optional[int]) -> List[List[Tuple[int, int, int]]]:
    """Row blocks in row order, each a list of (chunk index, start, stop).

    A chunk longer than ``block_rows`` is cut into nearly equal blocks; a
    chunk of at least a quarter of it is a block of its own; smaller chunks
    are joined with their neighbours up to ``block_rows``.  So a block is a
    view of its chunk unless chunks are small, and the number of blocks (and
    of tasks) stays bounded whatever the chunking.  By default there are a
    few blocks per worker thread, of at least a few hundred rows.
    """
    if block_rows is None:
        target = math.ceil(sum(chunks) / (_BLOCKS_PER_THREAD * _worker_threads()))
        block_rows = max(_MIN_BLOCK_ROWS, target)
    blocks: List[List[Tuple[int, int, int]]] = []
    joined: List[Tuple[int, int, int]] = []
    joined_rows = 0
    for index, size in enumerate(chunks):
        if size == 0:
            continue
        if 4 * size < block_rows:
            if joined_rows + size > block_rows:
                blocks.append(joined)
                joined, joined_rows = [], 0
            joined.append((index, 0, size))
            joined_rows += size
            continue
        if joined:
            blocks.append(joined)
            joined, joined_rows = [], 0
        pieces = math.ceil(size / block_rows)
        for k in range(pieces):
            blocks.append([(index, size * k // pieces, size * (k + 1) // pieces)])
    if joined:
        blocks.append(joined)
    return blocks


def _joined_chunks(chunks: Sequence[int]) -> Tuple[int, ...]:
    """Row chunks with runs of small ones joined up to a few hundred rows
    (or an even share of the worker threads' blocks), so that a task per
    chunk stays a bounded number of tasks; longer chunks as they are."""
    if sum(chunks) == 0:
        return tuple(chunks)
    target = max(_MIN_BLOCK_ROWS, math.ceil(sum(chunks) / (_BLOCKS_PER_THREAD * _worker_threads())))
    joined: List[int] = []
    run = 0
    for size in chunks:
        if size >= target:
            if run:
                joined.append(run)
                run = 0
            joined.append(size)
            continue
        if run + size > target:
            joined.append(run)
            run = 0
        run += size
    if run:
        joined.append(run)
    return tuple(joined)


# ---------------------------------------------------------------------------
# Task functions (they run on the workers)


def _prepared(chunk: NDArray[Any]) -> NDArray[Any]:
    """A chunk as a C-contiguous binary32 or binary64 array."""
    if chunk.dtype not in (np.float32, np.float64):
        chunk = chunk.astype(np.float64)
    return np.ascontiguousarray(chunk)


def _rows(parts: List[Tuple[NDArray[Any], int, int]]) -> NDArray[Any]:
    """A row block from its slices of consecutive chunks (a view if one)."""
    if len(parts) == 1:
        chunk, start, stop = parts[0]
        return _prepared(chunk[start:stop])
    return np.concatenate([_prepared(chunk[start:stop]) for chunk, start, stop in parts])


def _columns(block: NDArray[Any], step: str) -> NDArray[Any]:
    """A row block as a column block of one pass (``step`` names it).

    The same array under its own key: Dask frees the copies it sent to other
    workers as soon as the pass's last task on this column block has run,
    while the row block itself stays with its chain.
    """
    return block


def _pair_step(
    rows: Any,
    columns: Any,
    row_offset: int,
    column_offset: int,
    sums: Optional[Tuple[bytes, bytes]],
) -> Tuple[bytes, bytes]:
    """Folds one column block into a row block's sums of |s| and s."""
    absolute, signed = (None, None) if sums is None else sums
    return _engine.pair_sums_block(rows, columns, row_offset, column_offset, absolute, signed)


def _abs_step(
    rows: Any, columns: Any, row_offset: int, column_offset: int, sums: Optional[bytes]
) -> bytes:
    """Folds one column block into a row block's sums of |s| alone: half
    the binary64 additions of :func:`_pair_step`, the same bits."""
    return _engine.pair_abs_block(rows, columns, row_offset, column_offset, sums)


def _sqdev_step(
    rows: Any,
    columns: Any,
    row_offset: int,
    column_offset: int,
    mean: float,
    sums: Optional[bytes],
) -> bytes:
    """Folds one column block into a row block's sums of (s - mean)^2."""
    return _engine.pair_sqdev_block(rows, columns, row_offset, column_offset, mean, sums)


def _column_sums_step(rows: Any, sums: Optional[bytes]) -> bytes:
    return _engine.column_sums_block(rows, sums)


def _column_sqdev_step(rows: Any, means: List[float], sums: Optional[bytes]) -> bytes:
    return _engine.column_sqdev_block(rows, means, sums)


def _fold(total: float, sums: bytes, part: int = 0) -> float:
    """Adds a block's row sums to the running total, one row at a time.

    ``part`` picks the entry of a (|s|, s) pair of accumulators.
    """
    values = sums[part] if isinstance(sums, tuple) else sums
    for value in np.frombuffer(values, dtype=np.float64).tolist():
        total = total + value
    return total


def _distinctiveness_mean(signed_total: float, n: int, width: int) -> float:
    return _engine.distinctiveness_mean(signed_total, n, width)


def _coverage_means(column_sums: bytes, n: int) -> List[float]:
    return _engine.coverage_means(column_sums, n)


# ---------------------------------------------------------------------------
# Graphs of the metrics


class _Batch:
    """The delayed tasks of one batch: its row blocks and their offsets."""

    def __init__(self, embeddings: Array, name: str, block_rows: Optional[int]) -> None:
        x = _as_embeddings(embeddings, name)
        _check_block_rows(block_rows)
        self.n = int(x.shape[0])
        self.width = int(x.shape[1])
        self.pairs = self.n >= 2 and self.width > 0
        # No task per chunk: runs of small chunks are joined first (building
        # a graph over tens of thousands of one-row chunks costs more than
        # the work), and each block's one task prepares its slices.
        joined = _joined_chunks(x.chunks[0])
        if joined != x.chunks[0]:
            x = x.rechunk({0: joined})
        take = dask.delayed(_rows, pure=True)
        chunks = list(x.to_delayed().ravel())
        self.blocks = []
        self.offsets = []
        offset = 0
        for parts in _plan(x.chunks[0], block_rows):
            where = [(chunks[index], start, stop) for index, start, stop in parts]
            self.blocks.append(take(where))
            self.offsets.append(offset)
            offset += sum(stop - start for _, start, stop in parts)

    def _triangle(self, step: Any, *extra: Any) -> List[Any]:
        """Each row block's accumulator chained over the column blocks >= it.

        A lower column block goes first, so the tasks run in waves over the
        column blocks and a block sent to a worker is soon freed there.
        """
        task = dask.delayed(step, pure=True)
        take = dask.delayed(_columns, pure=True)
        columns = [take(block, step.__name__) for block in self.blocks]
        finals = []
        for a, rows in enumerate(self.blocks):
            sums = None
            for b in range(a, len(self.blocks)):
                with dask.annotate(priority=-b):
                    sums = task(rows, columns[b], self.offsets[a], self.offsets[b], *extra, sums)
            finals.append(sums)
        return finals

    @staticmethod
    def _total(row_sums: List[Any], part: int = 0) -> Any:
        """The binary64 total of the row sums, folded in row order."""
        fold = dask.delayed(_fold, pure=True)
        total: Any = 0.0
        for sums in row_sums:
            total = fold(total, sums, part)
        return total

    def pair_sums(self) -> List[Any]:
        return self._triangle(_pair_step) if self.pairs else []

    def absolute_sums(self) -> List[Any]:
        """The row sums of |s| alone, for isotropy on its own."""
        return self._triangle(_abs_step) if self.pairs else []

    def isotropy_total(self, pair_sums: List[Any]) -> Any:
        return self._total(pair_sums, 0)

    def distinctiveness_parts(self, pair_sums: List[Any]) -> Tuple[Any, Any]:
        """The binary32 mean and the total of the squared deviations."""
        if not self.pairs:
            return 0.0, 0.0
        mean = dask.delayed(_distinctiveness_mean, pure=True)(
            self._total(pair_sums, 1), self.n, self.width
        )
        return mean, self._total(self._triangle(_sqdev_step, mean))

    def coverage_sqdev(self) -> Any:
        """The binary64 column sums of squared deviations (None if trivial)."""
        if self.n < 2 or self.width == 0:
            return None
        sums_step = dask.delayed(_column_sums_step, pure=True)
        sqdev_step = dask.delayed(_column_sqdev_step, pure=True)
        sums = None
        for rows in self.blocks:
            sums = sums_step(rows, sums)
        means = dask.delayed(_coverage_means, pure=True)(sums, self.n)
        sqdev = None
        for rows in self.blocks:
            sqdev = sqdev_step(rows, means, sqdev)
        return sqdev


def _isotropy_from(batch: _Batch, total: float) -> float:
    return _engine.finish_isotropy(total, batch.n, batch.width) if batch.pairs else 0.0


def _coverage_from(batch: _Batch, sqdev: Optional[bytes]) -> float:
    return 0.0 if sqdev is None else _engine.finish_coverage(sqdev, batch.n)


def _distinctiveness_from(batch: _Batch, mean: float, total: float) -> float:
    if not batch.pairs:
        return 0.0
    return _engine.finish_distinctiveness(mean, total, batch.n, batch.width)


def _report_graph(batch: _Batch) -> Dict[str, Any]:
    pair_sums = batch.pair_sums()
    mean, sqdev_total = batch.distinctiveness_parts(pair_sums)
    return {
        "isotropy": batch.isotropy_total(pair_sums) if batch.pairs else 0.0,
        "coverage": batch.coverage_sqdev(),
        "mean": mean,
        "sqdev": sqdev_total,
    }


def _metrics(batch: _Batch, parts: Dict[str, Any]) -> Tuple[float, float, float]:
    return (
        _isotropy_from(batch, parts["isotropy"]),
        _coverage_from(batch, parts["coverage"]),
        _distinctiveness_from(batch, parts["mean"], parts["sqdev"]),
    )


# ---------------------------------------------------------------------------
# The metrics


def isotropy(embeddings: Array, *, block_rows: Optional[int] = None) -> float:
    """Isotropy of a Dask array (n, d): the bits of :func:`zovudaveviv.isotropy`.

    The rows are cut into blocks, by default about four per worker thread,
    of at least 256 rows; ``block_rows`` caps a block's rows instead.  Long
    chunks are cut, small ones joined with their neighbours.  The blocks
    change the tasks, never the result; the same holds for every metric
    here.
    """
    batch = _Batch(embeddings, "embeddings", block_rows)
    if not batch.pairs:
        return 0.0
    (total,) = dask.compute(batch.isotropy_total(batch.absolute_sums()))
    return _isotropy_from(batch, total)


def coverage(embeddings: Array, *, block_rows: Optional[int] = None) -> float:
    """Coverage of a Dask array (n, d): the bits of :func:`zovudaveviv.coverage`."""
    batch = _Batch(embeddings, "embeddings", block_rows)
    (sqdev,) = dask.compute(batch.coverage_sqdev())
    return _coverage_from(batch, sqdev)


def distinctiveness(embeddings: Array, *, block_rows: Optional[int] = None) -> float:
    """Distinctiveness of a Dask array (n, d): the bits of
    :func:`zovudaveviv.distinctiveness`.

    Both passes run in one graph: the second uses the binary32 mean of the
    first, folded from its row sums in row order.
    """
    batch = _Batch(embeddings, "embeddings", block_rows)
    mean, total = dask.compute(*batch.distinctiveness_parts(batch.pair_sums()))
    return _distinctiveness_from(batch, mean, total)


def quality_report(embeddings: Array, *, block_rows: Optional[int] = None) -> _api.QualityReport:
    """The three batch metrics and the composite score from one graph.

    One pass over the pairs serves isotropy and the mean of distinctiveness,
    a second the variance; coverage runs alongside.  The values are those of
    :func:`zovudaveviv.quality_report`.
    """
    batch = _Batch(embeddings, "embeddings", block_rows)
    (parts,) = dask.compute(_report_graph(batch))
    i, c, d = _metrics(batch, parts)
    score = _engine.finish_quality_score(batch.n, (i, c, d))
    return _api.QualityReport(isotropy=i, coverage=c, distinctiveness=d, quality_score=score)


def quality_score(embeddings: Array, *, block_rows: Optional[int] = None) -> float:
    """Composite quality of a Dask array (n, d): the bits of
    :func:`zovudaveviv.quality_score`."""
    return quality_report(embeddings, block_rows=block_rows).quality_score


def drift(baseline: Array, current: Array, *, block_rows: Optional[int] = None) -> float:
    """Drift from ``baseline`` to ``current`` (two Dask arrays), from one graph:
    the bits of :func:`zovudaveviv.drift`."""
    before = _Batch(baseline, "baseline", block_rows)
    after = _Batch(current, "current", block_rows)
    if before.n == 0 or after.n == 0:
        return 0.0
    parts_before, parts_after = dask.compute(_report_graph(before), _report_graph(after))
    return _engine.finish_drift(
        before.n, _metrics(before, parts_before), after.n, _metrics(after, parts_after)
    )


# ---------------------------------------------------------------------------
# Two-sample tests


def _whole(embeddings: Array, name: str) -> Any:
    """The batch as one delayed C-contiguous array."""
    x = _as_embeddings(embeddings, name).rechunk({0: -1})
    return dask.delayed(_prepared, pure=True)(x.to_delayed().ravel()[0])


def _block_ranges(rows: int, pieces: int) -> List[Tuple[int, int]]:
    """The MMD row blocks cut into at most ``pieces`` ranges of about equal
    pair work (the early blocks meet more later rows)."""
    size = _engine.mmd_block_rows()
    blocks = -(-rows // size)
    work = [max(rows - b * size, 0) * size for b in range(blocks)]
    total = sum(work)
    ranges: List[Tuple[int, int]] = []
    start, acc = 0, 0
    for b, w in enumerate(work):
        acc += w
        if acc * pieces >= total * (len(ranges) + 1) or b == blocks - 1:
            ranges.append((start, b + 1))
            start = b + 1
    return ranges


def _mmd_piece(
    x: Any,
    y: Any,
    kernel: str,
    bandwidth: Optional[float],
    permutations: int,
    seed: int,
    first: int,
    last: int,
) -> bytes:
    return _engine.mmd_block_sums(x, y, kernel, bandwidth, permutations, seed, first, last, 1, None)


def _mmd_bandwidth(x: Any, y: Any, kernel: str, bandwidth: Optional[float]) -> Optional[float]:
    if kernel != "rbf" or bandwidth is not None:
        return bandwidth
    return _engine.mmd_bandwidth(x, y)


def _ks_piece(x: Any, y: Any, start: int, stop: int) -> Tuple[List[float], List[float]]:
    return _engine.ks_test(
        np.ascontiguousarray(x[:, start:stop]), np.ascontiguousarray(y[:, start:stop]), 1
    )


def drift_test(
    baseline: Array,
    current: Array,
    *,
    method: str = "mmd",
    kernel: str = "rbf",
    bandwidth: Optional[float] = None,
    permutations: int = 1000,
    seed: int = 0,
    alpha: float = 0.05,
    correction: str = "fdr",
    pieces: Optional[int] = None,
) -> _drift_test.DriftTest:
    """:func:`zovudaveviv.drift_test` of two Dask arrays, its work cut into
    ``pieces`` tasks (default four per worker thread): the same bits as the
    single-process call."""
    alpha = _drift_test.check_options(method, correction, alpha)
    m = int(_as_embeddings(baseline, "baseline").shape[0])
    n = int(_as_embeddings(current, "current").shape[0])
    width = int(_as_embeddings(baseline, "baseline").shape[1])
    x, y = _whole(baseline, "baseline"), _whole(current, "current")
    count = pieces if pieces is not None else _BLOCKS_PER_THREAD * _worker_threads()
    if count < 1:
        raise ValueError(f"pieces must be at least 1, got {count}")
    if method == "ks":
        step = max(1, -(-width // count))
        task = dask.delayed(_ks_piece, pure=True)
        parts = dask.compute(*[task(x, y, a, min(a + step, width)) for a in range(0, width, step)])
        statistics = [v for part in parts for v in part[0]]
        p_values = [v for part in parts for v in part[1]]
        if not parts:  # no columns: the engine's own checks and answer
            whole_x, whole_y = dask.compute(x, y)
            statistics, p_values = _engine.ks_test(whole_x, whole_y, 1)
        return _drift_test._ks_result(statistics, p_values, m, n, alpha, correction)
    used = dask.delayed(_mmd_bandwidth, pure=True)(x, y, kernel, bandwidth)
    task = dask.delayed(_mmd_piece, pure=True)
    sums = [
        task(x, y, kernel, used, permutations, seed, a, b) for a, b in _block_ranges(m + n, count)
    ]
    done, used_value = dask.compute(sums, used)
    values, _ = _engine.mmd_finish(
        b"".join(done), m, n, permutations, used_value if used_value is not None else 0.0
    )
    return _drift_test._mmd_result(
        values, used_value if used_value is not None else 0.0, kernel, int(seed), alpha, m, n
    )


# ---------------------------------------------------------------------------
# Quantization


def _quantize_block(block: NDArray[Any]) -> Tuple[NDArray[Any], NDArray[Any], NDArray[Any]]:
    """Codes (rows, d) int8, scales and offsets (rows,) binary32 of one block."""
    rows = _prepared(block)
    # One thread per task: the workers' threads are Dask's to share out.
    codes, scales, offsets = _api.quantize_array(rows, threads=1)
    return codes, scales, offsets


def _dequantize_block(
    codes: NDArray[Any], scales: NDArray[Any], offsets: NDArray[Any]
) -> NDArray[Any]:
    # As they are: the single-process call takes integers above 2**53
    # through a double, which narrowing to binary32 here would skip.
    scales = np.ascontiguousarray(scales[:, 0])
    offsets = np.ascontiguousarray(offsets[:, 0])
    return _api.dequantize_array(codes, scales, offsets, threads=1)


def quantize_array(vectors: Array) -> Tuple[Array, Array, Array]:
    """Int8 quantization of a Dask array (n, d), blockwise and lazy.

    Returns dask arrays (codes int8 (n, d), scales float32 (n,), offsets
    float32 (n,)) chunked like the rows of ``vectors``; computed, they equal
    :func:`zovudaveviv.quantize_batch` of the whole array, row by row.
    """
    x = _as_embeddings(vectors, "vectors")
    codes, scales, offsets = da.apply_gufunc(
        _quantize_block,
        "(d)->(d),(),()",
        x,
        output_dtypes=(np.int8, np.float32, np.float32),
        vectorize=False,
    )
    return codes, scales, offsets


def dequantize_array(codes: Array, scales: Array, offsets: Array) -> Array:
    """Float32 values (n, d) of int8 codes with per-row scales and offsets,
    blockwise and lazy: row i is ``offsets[i] + scales[i] * codes[i]``.

    Raises ``ValueError`` when the three differ in length, like
    :func:`zovudaveviv.dequantize_array`.
    """
    q = _as_embeddings(codes, "codes")
    if q.dtype.kind not in "biu":
        raise TypeError(f"codes must hold integers, got dtype {q.dtype}")
    s = _lazy(scales, "scales")
    o = _lazy(offsets, "offsets")
    for name, v in (("scales", s), ("offsets", o)):
        if v.ndim != 1:
            raise ValueError(f"{name} must be a 1-D array, got {v.ndim}-D")
        if v.dtype.kind not in "biuf":
            raise TypeError(f"{name} must hold real numbers, got dtype {v.dtype}")
    if not q.shape[0] == s.shape[0] == o.shape[0]:
        # The words of zovudaveviv.dequantize_array, which this is blockwise.
        raise ValueError(
            f"codes, scales and offsets must have the same length: {q.shape[0]} rows, "
            f"{s.shape[0]} scales, {o.shape[0]} offsets"
        )
    s = s.rechunk((q.chunks[0],))[:, None]
    o = o.rechunk((q.chunks[0],))[:, None]
    return da.map_blocks(_dequantize_block, q, s, o, dtype=np.float32, chunks=q.chunks)


# ---------------------------------------------------------------------------
# Search

# Lists merged by one task of the merge tree.
_MERGE_FAN_IN = 8


def _search_chunk(
    queries: NDArray[Any], first: int, k: int, metric: str, *corpus: NDArray[Any]
) -> Tuple[NDArray[Any], NDArray[Any]]:
    """The best k of one corpus chunk, ids counted from the whole corpus."""
    rows: Any = corpus[0]
    if len(corpus) == 3:
        rows = _api.QuantizedArray(
            corpus[0],
            np.ascontiguousarray(corpus[1], dtype=np.float32),
            np.ascontiguousarray(corpus[2], dtype=np.float32),
        )
    # One thread per task: the workers' threads are Dask's to share out.
    found = _api.search(queries, rows, k, metric=metric, threads=1)
    ids = np.where(found.ids >= 0, found.ids + first, -1)
    return ids, found.scores


def _merge(
    k: int, metric: str, *parts: Tuple[NDArray[Any], NDArray[Any]]
) -> Tuple[NDArray[Any], NDArray[Any]]:
    """The best k of several lists, ordered as the search orders them: by
    score (smallest first for "l2"), NaN after every number, ties to the
    lower row; places without a row (-1) last."""
    ids = np.concatenate([p[0] for p in parts], axis=1)
    scores = np.concatenate([p[1] for p in parts], axis=1)
    worse = scores if metric == "l2" else -scores
    out_ids = np.full((ids.shape[0], k), -1, np.int64)
    out_scores = np.full((ids.shape[0], k), np.nan, np.float32)
    for q in range(ids.shape[0]):
        # lexsort: the last key first; NaN sorts after every number.
        order = np.lexsort((ids[q], worse[q], ids[q] < 0))[:k]
        order = order[ids[q, order] >= 0]
        out_ids[q, : len(order)] = ids[q, order]
        out_scores[q, : len(order)] = scores[q, order]
    return out_ids, out_scores


def search(queries: Any, corpus: Any, k: int, *, metric: str = "cosine") -> _api.SearchResult:
    """:func:`zovudaveviv.search` with the corpus a Dask array (n, d) in row
    chunks on the workers, or the triple (codes, scales, offsets) of
    :func:`quantize_array`; ``queries`` is an array the client holds (sent
    to every chunk).  Returns the same ids and scores as one process.
    """
    q = np.ascontiguousarray(np.asarray(queries), dtype=np.float32)
    if isinstance(k, bool) or not isinstance(k, int) or k < 0:
        raise ValueError(f"k must be a count of at least 0, got {k!r}")
    if isinstance(corpus, (tuple, list)) and len(corpus) == 3:
        codes = _as_embeddings(corpus[0], "codes")
        arrays = [codes] + [
            (v if isinstance(v, da.Array) else da.asarray(v)).rechunk((codes.chunks[0],))
            for v in corpus[1:]
        ]
    else:
        arrays = [_as_embeddings(corpus, "corpus")]
    joined = _joined_chunks(arrays[0].chunks[0])
    if joined != arrays[0].chunks[0]:
        arrays = [a.rechunk({0: joined}) for a in arrays]
    blocks = [a.to_delayed().ravel() for a in arrays]
    starts = np.cumsum((0,) + arrays[0].chunks[0])
    delayed = dask.delayed
    if arrays[0].shape[0] == 0 or not blocks[0].size:
        found = _api.search(
            q, np.zeros((0, q.shape[1] if q.ndim == 2 else 0), np.float32), k, metric=metric
        )
        return found
    parts = [
        delayed(_search_chunk, pure=True)(q, int(starts[c]), k, metric, *[b[c] for b in blocks])
        for c in range(len(blocks[0]))
    ]
    while len(parts) > 1:
        parts = [
            delayed(_merge, pure=True)(k, metric, *parts[i : i + _MERGE_FAN_IN])
            for i in range(0, len(parts), _MERGE_FAN_IN)
        ]
    ids, scores = delayed(_merge, pure=True)(k, metric, parts[0]).compute()
    return _api.SearchResult(ids, scores)
