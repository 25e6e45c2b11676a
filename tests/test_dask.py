"""zovudaveviv.dask on a real cluster: the metrics and the quantization of a
chunked Dask array give the bits of the single-process calls on the same
data, for any chunking and any cut of the chunks into row blocks.

One LocalCluster of worker processes serves the whole module, so every
task really crosses a process boundary (pickled blocks and accumulators).
"""

import logging
import math

import pytest

np = pytest.importorskip("numpy")
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

import dask  # noqa: E402

import zovudaveviv as zv  # noqa: E402
import zovudaveviv.dask as zd  # noqa: E402
from support.f32 import same  # noqa: E402

N, D = 61, 9

# (row chunks, block_rows): one chunk, a ragged last chunk of one row, a
# first chunk of one row, uneven chunks, chunks cut into blocks of a few rows
# and (on fewer rows) of single rows, long chunks cut while short ones are
# joined with their neighbours, and chunks of one row joined into one block.
CHUNKINGS = [
    (N, None),
    (10, None),
    ((1, N - 1), None),
    ((7, 1, 20, 33), None),
    ((30, 31), 4),
    ((5, 12), 1),
    ((7, 1, 20, 33), 9),
    ((1,) * 12 + (49,), 5),
    (1, None),
]
IDS = [
    "one-chunk",
    "ragged",
    "first-row-alone",
    "uneven",
    "blocks-of-4",
    "blocks-of-1",
    "cut-and-joined",
    "joined-in-fives",
    "one-row-chunks",
]


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(
        n_workers=3,
        threads_per_worker=1,
        processes=True,
        dashboard_address=None,
        silence_logs=logging.ERROR,
    )
    client = distributed.Client(cluster)
    yield client
    client.close()
    cluster.close()


def batch(seed, n=N, d=D, dtype=np.float32):
    """A seeded anisotropic batch: the mean sits off zero, as real embeddings' does."""
    rng = np.random.default_rng(seed)
    return (rng.standard_normal((n, d)) + 0.7 * rng.standard_normal(d)).astype(dtype)


def chunked(x, chunks):
    return da.from_array(x, chunks=(chunks, x.shape[1] or 1))


def assert_same(got, want):
    assert isinstance(got, float)
    assert same(got, want), (got, want)


METRICS = [
    (zd.isotropy, zv.isotropy),
    (zd.coverage, zv.coverage),
    (zd.distinctiveness, zv.distinctiveness),
    (zd.quality_score, zv.quality_score),
]


@pytest.mark.parametrize("chunks, block_rows", CHUNKINGS, ids=IDS)
def test_metrics_match_one_process(client, chunks, block_rows):
    x = batch(1)[: N if isinstance(chunks, int) else sum(chunks)]
    for distributed_metric, metric in METRICS:
        assert_same(distributed_metric(chunked(x, chunks), block_rows=block_rows), metric(x))
    report = zd.quality_report(chunked(x, chunks), block_rows=block_rows)
    want = zv.quality_report(x)
    for name in ("isotropy", "coverage", "distinctiveness", "quality_score"):
        assert_same(getattr(report, name), getattr(want, name))


@pytest.mark.parametrize("chunks, block_rows", CHUNKINGS[:4], ids=IDS[:4])
def test_drift_matches_one_process(client, chunks, block_rows):
    baseline, current = batch(2), batch(3, n=40)
    got = zd.drift(chunked(baseline, chunks), chunked(current, 9), block_rows=block_rows)
    assert_same(got, zv.drift(baseline, current))


@pytest.mark.parametrize(
    "method, kernel, pieces",
    [
        ("mmd", "rbf", None),
        ("mmd", "rbf", 1),
        ("mmd", "cosine", 7),
        ("ks", "rbf", 3),
        ("ks", "rbf", 50),
    ],
)
def test_drift_test_matches_one_process(client, method, kernel, pieces):
    baseline, current = batch(10, n=70), batch(11, n=45)
    got = zd.drift_test(
        chunked(baseline, 16),
        chunked(current, (5, 40)),
        method=method,
        kernel=kernel,
        permutations=30,
        seed=3,
        pieces=pieces,
    )
    want = zv.drift_test(baseline, current, method=method, kernel=kernel, permutations=30, seed=3)
    # Every float of the result (statistic, p-value, null, per-dimension values) equal.
    assert got == want


@pytest.mark.parametrize(
    "x",
    [
        batch(4, dtype=np.float64),  # narrowed to binary32 per element, as one process does
        np.vstack([batch(5, n=20), np.zeros((3, D), np.float32)]),  # zero rows
        np.vstack([batch(6, n=20), [[math.nan] + [1.0] * (D - 1)]]).astype(np.float32),
        batch(7, n=2),
        batch(8, n=1),
        np.zeros((0, D), np.float32),
        np.zeros((5, 0), np.float32),
        np.arange(40 * 3, dtype=np.int16).reshape(40, 3) % 7,
    ],
    ids=[
        "float64",
        "zero-rows",
        "nan-row",
        "two-rows",
        "one-row",
        "no-rows",
        "no-columns",
        "int16",
    ],
)
def test_edge_batches_match_one_process(client, x):
    rows = max(1, x.shape[0] // 3)
    for distributed_metric, metric in METRICS:
        assert_same(distributed_metric(chunked(x, rows), block_rows=7), metric(x))
    assert_same(zd.drift(chunked(x, rows), chunked(batch(9), 20)), zv.drift(x, batch(9)))


def test_split_columns_are_joined(client):
    x = batch(10)
    split = da.from_array(x, chunks=(20, 4))
    assert_same(zd.isotropy(split), zv.isotropy(x))
    assert_same(zd.coverage(split), zv.coverage(x))


@pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler")
def test_threaded_scheduler_gives_the_same_bits():
    # The block primitives release the interpreter lock; threads of one
    # process share them.
    x = batch(11)
    with dask.config.set(scheduler="threads"):
        assert_same(zd.distinctiveness(chunked(x, 8), block_rows=3), zv.distinctiveness(x))


def python_quantized(x):
    q = zv.quantize_batch(x)
    scales = [p["scale"] for p in q["params"]]
    offsets = [p["offset"] for p in q["params"]]
    return q["values"], scales, offsets


@pytest.mark.parametrize("chunks", [N, 10, (1, N - 1), (7, 1, 20, 33)])
def test_quantization_matches_one_process(client, chunks):
    x = batch(12)
    x[3] = 2.5  # a constant row: scale 0
    x[5, 2] = math.nan
    codes, scales, offsets = zd.quantize_array(chunked(x, chunks))
    assert codes.dtype == np.int8 and scales.dtype == offsets.dtype == np.float32
    assert codes.chunks[0] == scales.chunks[0] == offsets.chunks[0] == chunked(x, chunks).chunks[0]
    got_codes, got_scales, got_offsets = dask.compute(codes, scales, offsets)
    want_codes, want_scales, want_offsets = python_quantized(x)
    assert got_codes.tolist() == want_codes
    assert [float(v) for v in got_scales] == want_scales
    assert [float(v) for v in got_offsets] == want_offsets

    values = zd.dequantize_array(codes, scales, offsets)
    assert values.dtype == np.float32 and values.chunks == codes.chunks
    want = zv.dequantize_batch(want_codes, want_scales, want_offsets)
    assert np.array_equal(values.compute(), np.array(want, np.float32), equal_nan=True)


def test_dequantize_aligns_differently_chunked_parameters(client):
    codes = da.from_array(np.arange(-60, 60, dtype=np.int8).reshape(20, 6), chunks=(7, 6))
    scales = da.from_array(np.linspace(0.5, 2.0, 20, dtype=np.float32), chunks=5)
    offsets = np.linspace(-1.0, 1.0, 20, dtype=np.float32)
    got = zd.dequantize_array(codes, scales, offsets).compute()
    want = zv.dequantize_batch(codes.compute(), scales.compute(), offsets)
    assert got.tolist() == [[float(np.float32(v)) for v in row] for row in want]


def test_dequantize_takes_big_integer_parameters_through_a_double(client):
    # Integers above 2**53 round to a double first, then to binary32, in one
    # process; narrowing them straight to binary32 gives other bits.
    rng = np.random.default_rng(3)
    codes = rng.integers(-128, 128, (40, 5)).astype(np.int8)
    scales = rng.integers(-(2**62), 2**62, 40, dtype=np.int64)
    offsets = rng.integers(-(2**62), 2**62, 40, dtype=np.int64)
    offsets[0], scales[1] = 2**54 + 2**30 + 1, 2**60 + 2**36 + 1
    want = np.asarray(zv.dequantize_array(codes, scales, offsets))
    for chunks in (40, 7):
        got = zd.dequantize_array(
            da.from_array(codes, chunks=(chunks, 5)), da.from_array(scales, chunks=chunks), offsets
        ).compute()
        assert got.tobytes() == want.tobytes()


def test_tiny_chunks_add_no_task_per_chunk():
    # However many chunks the array has, the metrics' own tasks follow the
    # joined row blocks, and the search's chunks are joined before its tasks.
    x = batch(16, n=3000)
    tiny = da.from_array(x, chunks=(1, D))
    graph = dict(dask.delayed(tuple)(zd._Batch(tiny, "x", None).blocks).dask)
    own = [key for key in graph if not (isinstance(key, tuple) and key[0] == tiny.name)]
    assert len(own) < 100
    joined = zd._joined_chunks((1,) * 3000 + (700,) + (2,) * 5)
    assert sum(joined) == 3000 + 700 + 10 and len(joined) < 20 and 700 in joined


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda: zd.isotropy(da.ones(5, chunks=2)),
            ValueError,
            "embeddings must be a 2-D array of shape (rows, columns), got 1-D",
        ),
        (
            lambda: zd.coverage(da.from_array(np.array([["a", "b"]]))),
            TypeError,
            "embeddings must hold real numbers, got dtype <U1",
        ),
        (
            lambda: zd.drift(da.ones((3, 2)), da.ones((2, 2, 2))),
            ValueError,
            "current must be a 2-D array of shape (rows, columns), got 3-D",
        ),
        (
            lambda: zd.isotropy(da.ones((4, 2)), block_rows=0),
            ValueError,
            "block_rows must be a positive number of rows, got 0",
        ),
        (
            lambda: zd.quality_report(da.ones((4, 2)), block_rows=2.0),
            TypeError,
            "block_rows must be an int or None, not float",
        ),
        (
            lambda: zd.isotropy(da.ones((4, 2))[da.ones(4) > 0]),
            ValueError,
            "embeddings has unknown row chunk sizes; call compute_chunk_sizes() first",
        ),
        (
            lambda: zd.dequantize_array(da.zeros((3, 2), dtype=np.int8), np.ones(3), np.ones(2)),
            ValueError,
            "codes, scales and offsets must have the same length: 3 rows, 3 scales, 2 offsets",
        ),
        (
            lambda: zd.dequantize_array(da.zeros((3, 2)), np.ones(3), np.ones(3)),
            TypeError,
            "codes must hold integers, got dtype float64",
        ),
        # numpy arrays of Python objects: the module's TypeError, before Dask
        # fails to size their chunks.
        (
            lambda: zd.quality_report(np.ones((3, 2), dtype=object)),
            TypeError,
            "embeddings must hold real numbers, got dtype object",
        ),
        (
            lambda: zd.quantize_array(np.ones((3, 2), dtype=object)),
            TypeError,
            "vectors must hold real numbers, got dtype object",
        ),
        (
            lambda: zd.dequantize_array(
                da.zeros((3, 2), dtype=np.int8), np.ones(3, dtype=object), np.ones(3)
            ),
            TypeError,
            "scales must hold real numbers, got dtype object",
        ),
        (
            lambda: zd.search(np.ones((1, 2)), np.ones((3, 2), dtype=object), 1),
            TypeError,
            "corpus must hold real numbers, got dtype object",
        ),
    ],
    ids=[
        "1-D",
        "strings",
        "3-D-current",
        "block-rows",
        "block-rows-type",
        "unknown-chunks",
        "lengths",
        "float-codes",
        "object-embeddings",
        "object-vectors",
        "object-scales",
        "object-corpus",
    ],
)
def test_bad_input_is_refused_before_any_work(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert str(caught.value) == message


@pytest.mark.parametrize("chunks", [N, 10, (1, N - 1), (7, 1, 20, 33), 1])
@pytest.mark.parametrize("metric", ["cosine", "ip", "l2"])
def test_search_matches_one_process(client, chunks, metric):
    x = batch(14)
    x[20] = x[3]  # a tie across chunks: the lower global row first
    queries = batch(15, n=9)
    for k in (0, 1, 7, N + 3):
        want = zv.search(queries, x, k, metric=metric)
        got = zd.search(queries, chunked(x, chunks), k, metric=metric)
        assert got.ids.tobytes() == want.ids.tobytes()
        assert got.scores.tobytes() == want.scores.tobytes()
    codes = zd.quantize_array(chunked(x, chunks))
    want = zv.search(queries, zv.quantize_array(x), 5, metric=metric)
    got = zd.search(queries, codes, 5, metric=metric)
    assert got.ids.tobytes() == want.ids.tobytes()
    assert got.scores.tobytes() == want.scores.tobytes()
