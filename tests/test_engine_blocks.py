"""The block primitives of zovudaveviv._engine: a batch split into blocks of
rows and columns, summed block by block and finished, gives the bits of the
_core metrics.

A client (dask, several machines) holds one float64 accumulator per row,
continues it over the column blocks in ascending order, sums the rows'
accumulators in row order and hands the totals to the finishers.
"""

import math
import struct

import pytest

from support.f32 import same
from zovudaveviv import _core, _engine

np = pytest.importorskip("numpy")


def doubles(data):
    return list(struct.unpack(f"={len(data) // 8}d", data))


def total(values):
    t = 0.0
    for v in values:
        t += v
    return t


def column_blocks(lo, n, size, offset):
    """(start, stop) of column blocks of `size` covering [lo, n), the first
    one `offset` shorter so that column and row blocks need not line up."""
    blocks = []
    start, stop = lo, min(n, lo + max(1, size - offset))
    while start < n:
        blocks.append((start, stop))
        start, stop = stop, min(n, stop + size)
    return blocks


def blocked_metrics(x, row_block, column_block, offset=0):
    """(isotropy, coverage, distinctiveness, quality) of x computed block by
    block through the primitives."""
    n = len(x)
    width = len(x[0]) if n else 0
    row_starts = list(range(0, n, row_block))
    absolute, signed = [], []
    for a in row_starts:
        rows = x[a : a + row_block]
        abs_acc = signed_acc = alone = None
        # Column blocks may start below the row block: those columns pair with
        # nothing and must change nothing.
        for c, e in column_blocks(max(0, a - column_block // 2), n, column_block, offset):
            abs_acc, signed_acc = _engine.pair_sums_block(rows, x[c:e], a, c, abs_acc, signed_acc)
            # Isotropy's own chain: the same bytes without the signed sums.
            alone = _engine.pair_abs_block(rows, x[c:e], a, c, alone)
            assert alone == abs_acc
        absolute += doubles(abs_acc)
        signed += doubles(signed_acc)
    isotropy = _engine.finish_isotropy(total(absolute), n, width)
    mean = _engine.distinctiveness_mean(total(signed), n, width)
    squares = []
    for a in row_starts:
        rows = x[a : a + row_block]
        acc = None
        for c, e in column_blocks(a, n, column_block, offset):
            acc = _engine.pair_sqdev_block(rows, x[c:e], a, c, mean, acc)
        squares += doubles(acc)
    distinctiveness = _engine.finish_distinctiveness(mean, total(squares), n, width)

    sums = None
    for a in row_starts:
        sums = _engine.column_sums_block(x[a : a + row_block], sums)
    means = _engine.coverage_means(sums, n)
    sqdev = None
    for a in row_starts:
        sqdev = _engine.column_sqdev_block(x[a : a + row_block], means, sqdev)
    coverage = _engine.finish_coverage(sqdev, n)
    quality = _engine.finish_quality_score(n, (isotropy, coverage, distinctiveness))
    return isotropy, coverage, distinctiveness, quality


def core_metrics(x):
    return (
        _core.py_compute_isotropy(x),
        _core.py_compute_coverage(x),
        _core.py_compute_distinctiveness(x),
        _core.py_compute_quality_score(x),
    )


def batch(n, d, seed, shift=0.4):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal((n, d)) + shift).astype(np.float32)


@pytest.mark.parametrize(
    "n, d, row_block, column_block, offset",
    [
        (37, 19, 1, 1, 0),
        (37, 19, 5, 5, 0),
        (37, 19, 8, 13, 3),  # ragged last blocks, columns not lined up with rows
        (70, 33, 16, 7, 2),
        (70, 33, 70, 70, 0),  # one block
        (129, 64, 40, 50, 0),
        # Blocks walked in pieces: row blocks across chunks of 256 rows,
        # column blocks across tiles of 1024 columns.
        (2600, 8, 600, 1100, 0),
        (2600, 8, 1300, 2200, 37),
    ],
)
def test_chained_blocks_equal_core(n, d, row_block, column_block, offset):
    x = batch(n, d, seed=n * d)
    got = blocked_metrics(x, row_block, column_block, offset)
    want = core_metrics(x)
    assert all(same(g, w) for g, w in zip(got, want)), (got, want)


def test_blocks_of_lists_and_float64_and_nan_rows():
    x = batch(23, 9, seed=5)
    x[4, 2] = np.nan
    for form in (x.tolist(), x.astype(np.float64)):
        got = blocked_metrics(form, 6, 4)
        want = core_metrics(x)
        assert all(same(g, w) for g, w in zip(got, want)), (got, want)


def test_ragged_rows_in_blocks():
    rows = [[1.0, 2.0, 3.0], [0.5, -1.0], [2.0, 0.0, 1.0], [], [1.0, 1.0, -1.0], [3.0]]
    got = blocked_metrics(rows, 2, 3)
    want = core_metrics(rows)
    assert all(same(g, w) for g, w in zip(got, want)), (got, want)


def test_drift_from_finished_metrics():
    b, c = batch(30, 8, seed=1), batch(25, 8, seed=2, shift=1.0)
    mb = blocked_metrics(b, 7, 7)[:3]
    mc = blocked_metrics(c, 7, 7)[:3]
    assert same(_engine.finish_drift(len(b), mb, len(c), mc), _core.py_detect_drift(b, c))
    assert _engine.finish_drift(0, mb, len(c), mc) == 0.0


@pytest.mark.parametrize(
    "rows, expected",
    [
        ([], (0.0, 0.0, 0.0, 0.0)),
        ([[0.5, 0.5]], (0.0, 0.0, 0.0, 0.0)),
        ([[], [1.0]], (0.0, 0.0, 0.0, 0.0)),
    ],
)
def test_degenerate_batches(rows, expected):
    n = len(rows)
    width = len(rows[0]) if rows else 0
    assert _engine.finish_isotropy(0.0, n, width) == expected[0]
    assert _engine.finish_coverage(b"", n) == expected[1]
    assert _engine.finish_distinctiveness(0.0, 0.0, n, width) == expected[2]
    assert _engine.finish_quality_score(n, (0.0, 0.0, 0.0)) == expected[3]


def test_accumulators_read_back_as_float64():
    x = batch(10, 4, seed=3)
    abs_acc, signed_acc = _engine.pair_sums_block(x, x, 0, 0)
    assert isinstance(abs_acc, bytes) and len(abs_acc) == 8 * 10
    values = np.frombuffer(abs_acc, dtype=np.float64)
    assert values[-1] == 0.0 and values[0] > 0.0
    # Accepted back as bytes, bytearray, a float64 array or a memoryview.
    for acc in (abs_acc, bytearray(abs_acc), values.copy(), memoryview(abs_acc)):
        again, _ = _engine.pair_sums_block(x[:0], x, 0, 0)
        assert again == b""
        more, _ = _engine.pair_sums_block(x, x[:0], 0, 10, acc, None)
        assert more == abs_acc


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda x: _engine.pair_sums_block(x, x, 0, 0, b"\0" * 8),
            ValueError,
            "argument 'abs_acc': expected 5 float64 values, got 8 bytes",
        ),
        (
            lambda x: _engine.pair_sums_block(x, x, 0, 0, None, [0.0] * 5),
            TypeError,
            "argument 'signed_acc': expected a buffer of float64 values or None, not 'list'",
        ),
        (
            lambda x: _engine.pair_sums_block(x, x, 0, 0, None, np.zeros(5, np.float32)),
            TypeError,
            "argument 'signed_acc': expected a buffer of float64 values or None, not 'numpy.ndarray'",
        ),
        (lambda x: _engine.pair_sums_block(x, x, -1, 0), OverflowError, None),
        (
            lambda x: _engine.pair_sqdev_block(x, x, 0, 0),
            TypeError,
            "pair_sqdev_block() missing 1 required positional argument: 'mean'",
        ),
        (
            lambda x: _engine.column_sums_block(x, b"\0" * 12),
            ValueError,
            "argument 'acc': 12 bytes are not float64 values",
        ),
        # Accumulators and means of another width than the rows: the
        # accumulator checks' ValueError, which a Dask task's handler sees.
        (
            lambda x: _engine.column_sums_block(x, b"\0" * 16),
            ValueError,
            "argument 'acc': expected 3 float64 values, got 16 bytes",
        ),
        (
            lambda x: _engine.column_sums_block(x, b"\0" * 32),
            ValueError,
            "argument 'acc': expected 3 float64 values, got 32 bytes",
        ),
        (
            lambda x: _engine.column_sqdev_block(x, [0.0, 0.0]),
            ValueError,
            "argument 'means': expected 3 values (one a column), got 2",
        ),
        (
            lambda x: _engine.column_sqdev_block(x, [0.0] * 4, b"\0" * 32),
            ValueError,
            "argument 'means': expected 3 values (one a column), got 4",
        ),
        (
            lambda x: _engine.finish_quality_score(5, (1.0, 2.0)),
            ValueError,
            "argument 'metrics': expected (isotropy, coverage, distinctiveness), got 2 values",
        ),
    ],
)
def test_bad_arguments(call, error, message):
    x = batch(5, 3, seed=0)
    with pytest.raises(error) as info:
        call(x)
    if message is not None:
        assert str(info.value) == message


def test_longer_row_faults_like_coverage():
    with pytest.raises(BaseException, match="the len is 1 but the index is 1") as info:
        _engine.column_sums_block([[1.0], [1.0, 2.0]])
    assert type(info.value).__name__ == "PanicException"


def test_finishers_match_core_edge_values():
    # One pair of orthogonal rows: isotropy 1, distinctiveness 1.
    assert _engine.finish_isotropy(0.0, 2, 2) == 1.0
    assert _engine.finish_distinctiveness(0.0, 0.0, 2, 2) == 1.0
    # NaN totals: isotropy caps to 0.0, distinctiveness is NaN.
    assert _engine.finish_isotropy(math.nan, 2, 2) == 0.0
    assert math.isnan(_engine.finish_distinctiveness(math.nan, math.nan, 2, 2))


def ordered_row_sums(x, mean):
    """Each row's binary64 sums of |s|, s and (s - mean)**2 over the columns
    above it, one term at a time in ascending column order from +0.0, and
    the same sums taken in descending order: numpy binary32 similarities as
    the kernels compute them (products added from -0.0 in index order)."""
    n, d = x.shape
    s = np.full(n, -0.0, np.float32)
    for k in range(d):
        s = s + x[:, k] * x[:, k]
    unit = np.where((s > 0)[:, None], x / np.where(s > 0, np.sqrt(s), 1)[:, None], x)
    ascending, descending = [], []
    for i in range(n):
        sims = np.full(n - 1 - i, -0.0, np.float32)
        for k in range(d):
            sims = sims + unit[i, k] * unit[i + 1 :, k]
        terms = [np.abs(sims), sims, (sims - mean) * (sims - mean)]
        for out, order in ((ascending, 1), (descending, -1)):
            out.append(
                [
                    np.add.accumulate(np.concatenate([[0.0], t[::order].astype(np.float64)]))[-1]
                    for t in terms
                ]
            )
    return np.array(ascending), np.array(descending)


def test_row_sums_keep_ascending_column_order(simd):
    # Two groups of rows, along the first axis and along the second, each
    # tilted by up to 1e-8: similarities near 1 within a group and near 1e-9
    # across, in a random mix, so that the binary64 row sums round
    # differently in another order.  Rows across whole and partial groups
    # of 8 and 16, columns across the vector steps; every row sum by its
    # bits, for the batch's own pairs and continued over a block of columns
    # after the rows.
    rng = np.random.default_rng(2027)
    n = 203
    tilt = rng.uniform(1e-10, 1e-8, n) * rng.choice([-1.0, 1.0], n)
    along_first = rng.random(n) < 0.5
    x = np.zeros((n, 3), np.float32)
    x[:, 0] = np.where(along_first, 1.0, tilt)
    x[:, 1] = np.where(along_first, tilt, 1.0)
    mean = np.float32(0.0123)
    want, reversed_order = ordered_row_sums(x, mean)
    assert (want != reversed_order).any(axis=1).mean() > 0.5
    both = _engine.pair_sums_block(x, x, 0, 0)
    assert _engine.pair_abs_block(x, x, 0, 0) == both[0]
    absolute, signed = map(doubles, both)
    squares = doubles(_engine.pair_sqdev_block(x, x, 0, 0, float(mean)))
    assert np.array_equal(np.array([absolute, signed, squares]).T, want), simd
    head = 41
    accumulators = _engine.pair_sums_block(x[:head], x[:head], 0, 0)
    absolute, signed = map(
        doubles, _engine.pair_sums_block(x[:head], x[head:], 0, head, *accumulators)
    )
    assert np.array_equal(np.array([absolute, signed]).T, want[:head, :2]), simd


@pytest.mark.parametrize("n", [2, 16, 17, 33, 203])
def test_kept_similarities_give_the_second_pass_sums(simd, n):
    # No more pairs than values: distinctiveness keeps the similarities of
    # its first pass for its second instead of guessing the mean; row counts
    # on both sides of whole groups of 16.  Rows around a common offset, so
    # that the result is not clamped to 1.0.  Reference: the ordered row
    # sums above.
    d = n // 2 + 1
    x = batch(n, d, seed=n, shift=1.0)
    signed = ordered_row_sums(x, np.float32(0.0))[0][:, 1]
    mean = _engine.distinctiveness_mean(total(signed), n, d)
    squares = ordered_row_sums(x, np.float32(mean))[0][:, 2]
    want = _engine.finish_distinctiveness(mean, total(squares), n, d)
    assert same(_core.py_compute_distinctiveness(x), want), simd
    assert same(_engine.distinctiveness(x, 3), want), simd
