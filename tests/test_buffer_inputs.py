"""Fast paths are invisible except in time.

Numeric buffers (numpy arrays, memoryview, array.array, bytes) must give
exactly the results and exactly the errors of the item-by-item conversion
of the same items, and the vector pair kernels must agree bit for bit with
the scalar loop.
"""

import array
import math
import struct
import sys

import pytest

from support.outcomes import canon, outcome
from support.processes import run_python
from support.sanitizer import unless_sanitized

np = pytest.importorskip("numpy")

from zovudaveviv import _core  # noqa: E402

# numpy bools read as integers warn in the item-by-item conversion that the
# fast path hands them to; the warning is numpy's, not under test here.
pytestmark = pytest.mark.filterwarnings("ignore:In future, it will be an error for 'np.bool'")


BUFFERS = (np.ndarray, memoryview, array.array, bytes, bytearray)


class IterOnly:
    """A sequence that exports no buffer, so conversion iterates it; the
    buffers among its items are wrapped the same way when they are reached,
    down to the given number of levels."""

    def __init__(self, inner, levels):
        self.inner = inner
        self.levels = levels

    def __len__(self):
        return len(self.inner)

    def __getitem__(self, index):
        return deep(self.inner[index], self.levels - 1)

    def __iter__(self):
        return (deep(item, self.levels - 1) for item in self.inner)


def deep(obj, levels=2):
    """The same items as the object's own iteration gives, at every level a
    conversion walks (two for a batch, one for a vector), with no buffer left
    for a fast path to read."""
    if levels <= 0:
        return obj
    if isinstance(obj, BUFFERS) and getattr(obj, "ndim", 1) != 0:
        return IterOnly(obj, levels)
    if isinstance(obj, list):
        return [deep(item, levels - 1) for item in obj]
    return obj


BATCH_FUNCTIONS = {
    "isotropy": _core.py_compute_isotropy,
    "coverage": _core.py_compute_coverage,
    "distinctiveness": _core.py_compute_distinctiveness,
    "quality": _core.py_compute_quality_score,
    "quantize_batch": _core.py_quantize_batch,
    "drift": lambda b: _core.py_detect_drift(b, [[0.5, -1.0, 2.0, 0.0, 1.0]]),
}

DTYPES = [
    "float16",
    "float32",
    "float64",
    ">f4",
    "int8",
    "uint8",
    "int16",
    "uint16",
    "int32",
    "uint32",
    "int64",
    "uint64",
    "bool",
]


def sample(dtype, shape, seed=0):
    rng = np.random.default_rng(seed)
    values = rng.standard_normal(shape) * 40
    if np.dtype(dtype).kind == "b":
        return values > 0
    if np.dtype(dtype).kind == "u":
        values = np.abs(values)
    return values.astype(dtype)


LAYOUTS = {
    "contiguous": lambda a: a,
    "strided": lambda a: a[::2, ::3],
    "transposed": lambda a: a.T,
    "reversed": lambda a: a[::-1, ::-2],
}


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("layout", sorted(LAYOUTS))
@pytest.mark.parametrize("name", sorted(BATCH_FUNCTIONS))
def test_numpy_batches_match_lists(name, layout, dtype):
    function = BATCH_FUNCTIONS[name]
    a = LAYOUTS[layout](sample(dtype, (9, 5)))
    expected = outcome(function, deep(a))
    assert outcome(function, a) == expected
    assert outcome(function, a.tolist()) == expected
    # Rows given one by one as arrays take the vector path.
    assert outcome(function, list(a)) == expected


def test_batch_metrics_leave_the_callers_rows_as_they_were():
    # A converted copy is normalised where it lies; a borrowed array, a
    # buffer and the lists themselves must never be.
    a = sample("float32", (40, 7))
    a[3] = 0.0
    inputs = [a, memoryview(a), bytearray(a.tobytes()), a.tolist(), list(a)]
    before = [bytes(a)] + [struct.pack(f"<{a.size}f", *a.ravel().tolist())] * 4
    for name, function in BATCH_FUNCTIONS.items():
        for given, was in zip(inputs, before):
            if isinstance(given, bytearray):
                given = memoryview(given).cast("f", a.shape)
            outcome(function, given)
            rows = given.tolist() if not isinstance(given, list) else [list(r) for r in given]
            now = struct.pack(f"<{a.size}f", *[float(v) for row in rows for v in row])
            assert now == was, (name, type(given).__name__)


def test_special_values_and_extremes_match_lists():
    values = np.array(
        [[0.0, -0.0, np.nan, np.inf], [-np.inf, 1e-45, 3.4e38, -1.0], [65504.0, 6e-8, -0.0, 2.0]]
    )
    for dtype in ("float16", "float32", "float64"):
        with np.errstate(over="ignore"):
            a = values.astype(dtype)
        for name, function in BATCH_FUNCTIONS.items():
            assert outcome(function, a) == outcome(function, deep(a)), (name, dtype)
    big = np.array([[2**63 - 1, -(2**63), 2**53 + 1], [2**24 + 1, 3, -5]], np.int64)
    for name, function in BATCH_FUNCTIONS.items():
        assert outcome(function, big) == outcome(function, big.tolist()), name
    huge = np.array([[2**64 - 1, 2**63 + 2**40 + 1, 7]], np.uint64)
    assert outcome(_core.py_quantize_batch, huge) == outcome(_core.py_quantize_batch, huge.tolist())


def test_float16_is_widened_exactly():
    # The "min" of a one-element row is that element, as converted.
    every = np.arange(2**16, dtype=np.uint16).view(np.float16).reshape(-1, 1)
    got = _core.py_quantize_batch(every)["params"]
    for value, params in zip(every[:, 0].tolist(), got):
        assert canon(params["min"]) == canon(float(value)), value


# Objects whose outcome the fast path cannot vouch for: they must behave
# exactly like the item-by-item conversion, errors included.
ODD_BATCHES = {
    "1-D where rows are expected": np.arange(4.0, dtype=np.float32),
    "0-d array": np.array(3.0),
    "object dtype with a str": np.array([[1.0, "x"]], dtype=object),
    "object dtype numbers": np.array([[1, 2.5], [3, 4]], dtype=object),
    "empty": np.zeros((0, 3), np.float32),
    "empty rows": np.zeros((3, 0), np.float32),
    "3-D": np.zeros((2, 2, 2), np.float32),
    "complex": np.ones((2, 2), np.complex64),
    "strings": np.array([["a", "b"]]),
    "2-D memoryview": memoryview(np.ones((2, 3), np.float32)),
    "rows as bytes": [b"\x01\x02", bytearray(b"\x03\x04")],
    "rows as memoryviews": [memoryview(np.ones(3, "f")), memoryview(np.arange(3.0))[::2]],
    "rows as array.array": [
        array.array("f", [1.5, 2.0]),
        array.array("q", [2**62, -3]),
        array.array("B", [255, 0]),
    ],
    "unicode array row": [array.array("w" if sys.version_info >= (3, 13) else "u", "ab")],
    "float16 memoryview row": [memoryview(np.ones(2, np.float16))],
    "big-endian memoryview row": [memoryview(np.ones(2, ">f4"))],
    "longdouble": np.ones((2, 2), np.longdouble),
    "datetime": np.zeros((2, 2), "datetime64[s]"),
    "bytes as batch": b"\x01\x02",
}


@pytest.mark.filterwarnings("ignore:Casting complex values")
@pytest.mark.parametrize("case", sorted(ODD_BATCHES))
@pytest.mark.parametrize("name", ["coverage", "isotropy", "quantize_batch"])
def test_odd_batches_behave_like_item_conversion(name, case):
    function = BATCH_FUNCTIONS[name]
    obj = ODD_BATCHES[case]
    assert outcome(function, obj) == outcome(function, deep(obj))


def test_released_memoryview_behaves_like_item_conversion():
    view = memoryview(b"ab")
    view.release()
    with pytest.raises(ValueError) as expected:
        list(view)
    assert outcome(_core.py_compute_coverage, [view]) == ("ValueError", str(expected.value))


INT8_VALUES = {
    "int8": np.array([[-128, 0, 127]], np.int8),
    "int64 in range": np.array([[-128, 5, 127]], np.int64),
    "uint8 in range": np.array([[0, 127]], np.uint8),
    "uint8 out of range": np.array([[0, 200]], np.uint8),
    "int16 out of range": np.array([[-129, 0]], np.int16),
    "int64 beyond long": np.array([[2**62]], np.int64),
    "uint64 beyond long": np.array([[2**63 + 1]], np.uint64),
    "float": np.array([[1.0, 2.0]], np.float32),
    "bool": np.array([[True, False]]),
    "strided": np.arange(-20, 20, dtype=np.int32).reshape(4, 10)[::2, ::3],
}


@pytest.mark.parametrize("case", sorted(INT8_VALUES))
def test_int8_targets(case):
    a = INT8_VALUES[case]
    scales = np.full(len(a), 0.5, np.float32)
    offsets = np.full(len(a), -1.0, np.float64)
    expected = outcome(_core.py_dequantize_batch, deep(a), list(scales), list(offsets))
    assert outcome(_core.py_dequantize_batch, a, scales, offsets) == expected
    assert outcome(_core.py_dequantize_vector, a[0], 0.5, 1.0) == outcome(
        _core.py_dequantize_vector, deep(a[0], 1), 0.5, 1.0
    )


@pytest.mark.parametrize(
    "values",
    [
        bytes([1, 2, 127]),
        bytes([1, 200]),
        bytearray([3, 4]),
        array.array("b", [-128, 127]),
        array.array("h", [300]),
        array.array("d", [1.0]),
        memoryview(array.array("i", [-5, 6])),
        memoryview(b"\x80"),
    ],
)
def test_int8_from_native_buffers(values):
    assert outcome(_core.py_dequantize_vector, values, 1.0, 0.0) == outcome(
        _core.py_dequantize_vector, deep(values, 1), 1.0, 0.0
    )


@pytest.mark.parametrize(
    "ids",
    [
        np.array([1, 2, 3, 9], np.int64),
        np.array([2**64 - 1, 0], np.uint64),
        np.array([5, -1], np.int64),
        np.array([1.0, 2.0]),
        np.array([True, False]),
        np.array([7, 3], np.uint8)[::-1],
        array.array("Q", [2**64 - 1]),
        array.array("l", [-3]),
        memoryview(array.array("I", [4, 5])),
        b"\x01\x02",
        np.array(4),
    ],
)
def test_unsigned_targets(ids):
    relevant = [1, 2, 255]
    expected = outcome(_core.py_compute_retrieval_metrics, deep(ids), relevant, 3)
    assert outcome(_core.py_compute_retrieval_metrics, ids, relevant, 3) == expected
    assert outcome(_core.py_compute_retrieval_metrics, relevant, ids, 3) == outcome(
        _core.py_compute_retrieval_metrics, relevant, deep(ids, 1), 3
    )


@pytest.mark.parametrize("dtype", DTYPES)
def test_vector_functions_match_lists(dtype):
    a = sample(dtype, (12,), seed=3)
    views = [a, a[::-3]]
    if dtype in ("float32", "float64", "int8", "int16", "int32", "int64", "uint8", "bool"):
        views.append(memoryview(a))
    for v in views:
        assert outcome(_core.py_quantize_vector, v) == outcome(_core.py_quantize_vector, deep(v, 1))
        assert outcome(_core.py_compute_reranker_metrics, ["a"] * len(v), v, ["a"], 5) == outcome(
            _core.py_compute_reranker_metrics, ["a"] * len(v), deep(v, 1), ["a"], 5
        )


def test_rank_and_diversify_with_array_embeddings():
    rng = np.random.default_rng(7)
    embeddings = rng.standard_normal((30, 6)).astype(np.float32)
    embeddings[3] = embeddings[1]
    candidates = [
        (f"d{i}", {"bm25": float(i % 7), "semantic": 0.5}, embeddings[i]) for i in range(30)
    ]
    as_lists = [(d, s, e.tolist()) for d, s, e in candidates]
    assert outcome(_core.py_rank_and_diversify_results, candidates, 10) == outcome(
        _core.py_rank_and_diversify_results, as_lists, 10
    )


def test_list_items_of_mixed_kinds():
    class Number:
        def __float__(self):
            return 0.25

    rows = [[1, 2.5, True, Number(), 2**80], [np.float32(0.1), np.int64(3), 1e39, -0.0, 5]]
    assert _core.py_compute_coverage(rows) == _core.py_compute_coverage(
        [[1.0, 2.5, 1.0, 0.25, float(2**80)], [float(np.float32(0.1)), 3.0, 1e39, -0.0, 5.0]]
    )
    assert outcome(_core.py_compute_coverage, [[1, 2**1024]]) == (
        "OverflowError",
        "int too large to convert to float",
    )


# ---------------------------------------------------------------------------
# Vector pair kernels against the scalar loop


def kernel_batches():
    rng = np.random.default_rng(12345)
    sizes = [(n, d) for n in range(21) for d in range(41)]
    sizes += [(n, d) for n in (31, 32, 33, 47, 63, 64, 65, 100, 129, 257) for d in (1, 7, 16, 33)]
    sizes += [(70, 384), (300, 5)]
    # Few long rows (each kernel needs its lanes half filled, else a narrower
    # kernel or the scalar loop runs), and rows longer than one pass of the
    # k loop.
    sizes += [(n, 2100) for n in (1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 33)]
    sizes += [(150, 4100)]
    for n, d in sizes:
        a = rng.standard_normal((n, d)).astype(np.float32)
        yield a
        if n >= 3 and d >= 2:
            b = a.copy()
            b[1] = 0.0  # a zero row
            b[n // 2, d - 1] = np.nan if n % 2 else np.inf
            yield b
            c = a.copy()
            c[:, 0] = -0.0  # signed zeros in the sums
            c[-1] = 0.0
            yield c
    for n in (5, 17, 40):  # ragged batches
        yield [
            rng.standard_normal(int(rng.integers(0, 9))).astype(np.float32).tolist()
            for _ in range(n)
        ]


def kernel_bits(f, batch):
    try:
        v = f(batch)
    except BaseException as exc:  # the fault of a longer later row
        return type(exc).__name__
    return "nan" if math.isnan(v) else struct.pack("<f", v).hex()


def kernel_results():
    """Every metric of every batch above, and rankings, by their bits."""
    out = []
    for batch in kernel_batches():
        for f in (
            _core.py_compute_isotropy,
            _core.py_compute_distinctiveness,
            _core.py_compute_quality_score,
            _core.py_compute_coverage,
        ):
            out.append(kernel_bits(f, batch))
    for seed in range(6):
        rng = np.random.default_rng(seed)
        n = int(rng.integers(17, 120))
        widths = [int(w) for w in rng.integers(1, 50, 3)]
        candidates = []
        for i in range(n):
            width = widths[0] if rng.random() < 0.7 else int(rng.choice(widths + [0]))
            emb = rng.standard_normal(width).astype(np.float32)
            if width and rng.random() < 0.1:
                emb[int(rng.integers(width))] = rng.choice([np.nan, np.inf, -0.0, 0.0])
            if rng.random() < 0.05:
                emb[:] = 0.0
            candidates.append((str(i), {"bm25": float(rng.random())}, emb))
        for top_k in (n, 17, 33):
            ranked = _core.py_rank_and_diversify_results(candidates, top_k)
            out.append(
                [
                    (
                        r["document_id"],
                        struct.pack("<f", r["relevance_score"]).hex(),
                        struct.pack("<f", r["diversity_score"]).hex(),
                    )
                    for r in ranked
                ]
            )
    big = np.random.default_rng(99).standard_normal((5800, 3)).astype(np.float32)
    out.append(kernel_bits(_core.py_compute_distinctiveness, big))
    out.append(kernel_bits(_core.py_compute_isotropy, big))
    return out


@pytest.fixture(scope="module")
def scalar_results(scalar_kernels):
    return scalar_kernels(kernel_results)


def test_vector_kernels_match_scalar_loop(simd, scalar_results):
    assert kernel_results() == scalar_results


@unless_sanitized("the sanitizer reserves address space beyond any useful limit")
@pytest.mark.parametrize("n", [2, 3, 5])
def test_few_long_rows_take_memory_in_proportion(n):
    # The pair kernels pack rows in blocks of 8 or 16 lanes; a batch of a few
    # long rows must not be padded to a whole block of them.  Room for the
    # normalised copy and a packed copy of twice the batch, and no more.
    done = run_python(
        f"""
        import resource
        import numpy as np
        from zovudaveviv import _core
        x = np.ones(({n}, 1 << 23), np.float32)
        x[0, ::2] = -1.0                      # one pair sum of 0, others near 1
        usage = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (usage + 3 * x.nbytes + (64 << 20),
                                                resource.RLIM_INFINITY))
        print(_core.py_compute_isotropy(x), _core.py_compute_distinctiveness(x))
        """
    )
    assert done.returncode == 0, done.stderr
    assert all(0.0 <= float(v) <= 1.0 for v in done.stdout.split()), done.stdout


def long_sum(rows):
    """Binary64 sum of binary32 terms, in two levels: each row's terms in
    order from +0.0 (np.add.accumulate adds one term at a time), then the
    row sums in row order from +0.0."""

    def ordered(values):
        return np.add.accumulate(np.concatenate([[0.0], np.asarray(values, np.float64)]))[-1]

    return ordered([ordered(row) for row in rows])


def test_distinctiveness_beyond_the_kept_similarities():
    # More pairs than are kept between the two passes: the second pass
    # recomputes them.  Reference: numpy binary32 operations in pair order,
    # the long sums in binary64.  The batch is shifted off the origin, so
    # that distinctiveness is not clamped to 1.0.
    x = np.random.default_rng(99).standard_normal((5800, 3)).astype(np.float32)
    x = x + np.float32([2.0, 0.5, 0.0])
    n = len(x)
    s = np.full(n, -0.0, np.float32)
    for k in range(x.shape[1]):
        s = s + x[:, k] * x[:, k]
    norm = np.sqrt(s)
    unit = np.where((s > 0)[:, None], x / np.where(s > 0, norm, 1)[:, None], x)
    rows = []
    for i in range(n - 1):
        acc = np.full(n - 1 - i, -0.0, np.float32)
        for k in range(x.shape[1]):
            acc = acc + unit[i, k] * unit[i + 1 :, k]
        rows.append(acc)
    pairs = n * (n - 1) // 2
    mean = np.float32(long_sum(rows) / pairs)
    squares = [(row - mean) * (row - mean) for row in rows]  # binary32 terms
    spread = np.sqrt(np.float32(long_sum(squares) / pairs))
    raw = (np.float32(1) - np.abs(mean)) * (spread + np.float32(1))
    expected = float(min(max(raw, np.float32(0)), np.float32(1)))
    got = _core.py_compute_distinctiveness(x)
    assert struct.pack("<f", got) == struct.pack("<f", expected)
    total = np.float32(long_sum([np.abs(row) for row in rows]) / pairs)
    isotropy = float(max(np.float32(1) - min(total, np.float32(1)), np.float32(0)))
    assert struct.pack("<f", _core.py_compute_isotropy(x)) == struct.pack("<f", isotropy)


def test_module_surface_is_unchanged():
    public = sorted(name for name in dir(_core) if not name.startswith("__"))
    assert public == sorted(_core.__all__)
    assert len(sys.modules["zovudaveviv._core"].__all__) == 12
