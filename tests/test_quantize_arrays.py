"""Array outputs of int8 quantization: zv.quantize_array and zv.dequantize_array
against the list functions zv.quantize_batch and zv.dequantize_batch, bit for
bit, on every input form, thread count and kernel target; their result arrays;
their errors; and what happens without numpy."""

import os

import pytest

np = pytest.importorskip("numpy")

import zovudaveviv as zv
from support.f32 import bits
from support.processes import run_python
from zovudaveviv import _engine

# Widths cross the vector kernels' blocks (16, 8) and their remainders.
WIDTHS = [0, 1, 7, 8, 9, 15, 16, 17, 33, 384]
SPECIALS = [np.nan, np.inf, -np.inf, 0.0, -0.0, 1e-45]


def random_batch(rng, n, d):
    """Rows of mixed kinds: spread values, ties on an exact unit step,
    constant rows, extreme magnitudes, and some special values."""
    x = np.empty((n, d), np.float64)
    for r in range(n):
        kind = rng.integers(5)
        if kind == 0:
            x[r] = rng.normal(rng.uniform(-1e3, 1e3), 10.0 ** rng.uniform(-5, 5), d)
        elif kind == 1:  # min 0, max 255: scale exactly 1, halves are ties
            x[r] = rng.integers(0, 255, d) + rng.choice([0.0, 0.5, 0.49999997, 0.50000006], d)
            if d >= 2:
                x[r, :2] = [0.0, 255.0]
        elif kind == 2:
            x[r] = rng.uniform(-5, 5)
        elif kind == 3:
            x[r] = rng.choice([-1, 1], d) * 10.0 ** rng.uniform(-40, 38, d)
        else:
            x[r] = rng.choice([rng.uniform(-1, 1), rng.uniform(-1, 1)], d)
        if d and rng.random() < 0.3:
            x[r, rng.integers(d, size=rng.integers(1, 4))] = rng.choice(SPECIALS)
    with np.errstate(over="ignore"):
        return x.astype(np.float32)


def assert_same_as_lists(batch, got=None, **kwargs):
    """quantize_array(batch) holds exactly quantize_batch(batch)'s values."""
    got = zv.quantize_array(batch, **kwargs) if got is None else got
    want = zv.quantize_batch(batch)
    n = len(want["values"])
    assert got.codes.dtype == np.int8 and got.codes.shape[0] == n
    assert got.scales.dtype == got.offsets.dtype == np.float32
    assert got.scales.shape == got.offsets.shape == (n,)
    assert got.codes.tolist() == want["values"]
    assert bits(got.scales).tolist() == bits([p["scale"] for p in want["params"]]).tolist()
    assert bits(got.offsets).tolist() == bits([p["offset"] for p in want["params"]]).tolist()


def assert_dequantized_same_as_lists(codes, scales, offsets, **kwargs):
    got = zv.dequantize_array(codes, scales, offsets, **kwargs)
    want = zv.dequantize_batch(codes, scales, offsets)
    assert got.dtype == np.float32 and got.shape[0] == len(want)
    assert bits(got).tolist() == [bits(row).tolist() for row in want]


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("d", WIDTHS)
@pytest.mark.usefixtures("simd")
def test_random_batches_match_the_list_functions(seed, d):
    rng = np.random.default_rng(100 * seed + d)
    for n in (0, 1, 2, 5, 40):
        x = random_batch(rng, n, d)
        q = zv.quantize_array(x)
        assert q.codes.shape == (n, d)
        assert_same_as_lists(x, q)
        codes = rng.integers(-128, 128, (n, d)).astype(np.int8)
        scales = rng.choice([*SPECIALS, 0.003, -2.5e7, 1e-30], n).astype(np.float32)
        offsets = rng.standard_normal(n).astype(np.float32)
        assert_dequantized_same_as_lists(codes, scales, offsets)
        # The round trip of quantize_array's own output.
        assert_dequantized_same_as_lists(q.codes, q.scales, q.offsets)


INPUT_FORMS = {
    "float32": lambda x: x,
    "float64": lambda x: x.astype(np.float64),
    "float16": lambda x: x.astype(np.float16),
    "strided": lambda x: np.repeat(x, 2, axis=1)[:, ::2],
    "fortran": np.asfortranarray,
    "int32": lambda x: np.round(x * 100).astype(np.int32),
    "list of lists": lambda x: x.tolist(),
    "tuple of arrays": tuple,
    "list of memoryviews": lambda x: [memoryview(row) for row in x],
}
"""The same batch as every kind of input the batch conversion reads."""


def owner(array):
    """The object whose memory an array shows."""
    while isinstance(array, (np.ndarray, memoryview)):
        array = array.base if isinstance(array, np.ndarray) else array.obj
    return array


@pytest.mark.parametrize("form", list(INPUT_FORMS))
def test_every_input_form(form):
    x = np.random.default_rng(7).standard_normal((23, 19)).astype(np.float32)
    batch = INPUT_FORMS[form](x)
    assert_same_as_lists(batch)
    q = zv.quantize_array(batch)
    codes = {
        "float32": q.codes,
        "float64": q.codes.astype(np.int16),
        "list of lists": q.codes.tolist(),
    }.get(form, q.codes)
    assert_dequantized_same_as_lists(codes, q.scales.tolist(), q.offsets.astype(np.float64))


@pytest.mark.parametrize("threads", [1, 2, 3, 7, 16])
@pytest.mark.parametrize("form", ["float32", "float64", "list of lists"])
def test_thread_counts_give_the_same_bits(threads, form):
    # Large enough that every thread count here gets its workers; the
    # float32 array is borrowed, the others are converted copies.
    x = random_batch(np.random.default_rng(3), 2999, 389)
    batch = INPUT_FORMS[form](x)
    single = zv.quantize_array(batch, threads=1)
    got = zv.quantize_array(batch, threads=threads)
    assert np.array_equal(got.codes, single.codes)
    assert bits(got.scales).tolist() == bits(single.scales).tolist()
    assert bits(got.offsets).tolist() == bits(single.offsets).tolist()
    if threads == 7:
        assert_same_as_lists(batch, got)
    back = zv.dequantize_array(single.codes, single.scales, single.offsets, threads=threads)
    one = zv.dequantize_array(single.codes, single.scales, single.offsets, threads=1)
    assert np.array_equal(bits(back), bits(one))


@pytest.mark.parametrize("cap", [None, "1", "2", "999", "0", "-3", "x", ""])
def test_default_threads_give_the_same_bits(cap):
    # Big enough for the default to start several threads; the environment
    # variable caps them, and a value that is not a positive integer is
    # ignored.
    env = dict(os.environ)
    env.pop("ZOVUDAVEVIV_THREADS", None)
    if cap is not None:
        env["ZOVUDAVEVIV_THREADS"] = cap
    proc = run_python(
        """
        import numpy as np, zovudaveviv as zv
        x = np.random.default_rng(1).standard_normal((12000, 300)).astype(np.float32)
        q = zv.quantize_array(x)
        one = zv.quantize_array(x, threads=1)
        assert np.array_equal(q.codes, one.codes)
        back = zv.dequantize_array(q.codes, q.scales, q.offsets)
        assert np.array_equal(back.view(np.uint32),
                              zv.dequantize_array(*one, threads=1).view(np.uint32))
        print("ok")
        """,
        env=env,
    )
    assert proc.returncode == 0 and proc.stdout == "ok\n", proc.stderr


def test_result_arrays():
    batch = [[0.0, 0.5, 1.0], [2.0, 2.0, 2.0]]
    q = zv.quantize_array(batch)
    assert isinstance(q, zv.QuantizedArray) and q._fields == ("codes", "scales", "offsets")
    codes, scales, offsets = q
    assert codes.tolist() == [[-128, -1, 127], [0, 0, 0]]
    assert scales.tolist() == [np.float32(1 / 255), 0.0] and offsets[1] == 2.0
    # Wrapped without a copy, and the caller's to change.
    for array in (codes, scales, offsets):
        assert isinstance(owner(array), bytearray) and array.flags.writeable
        assert array.flags.c_contiguous
    back = zv.dequantize_array(codes, scales, offsets)
    assert back.dtype == np.float32 and back.shape == (2, 3)
    assert isinstance(owner(back), bytearray) and back.flags.writeable
    assert back.tolist() == [[0.0, 0.49803924560546875, 1.0], [2.0, 2.0, 2.0]]


@pytest.mark.parametrize(
    "batch, shape",
    [
        ([], (0, 0)),
        ([[], []], (2, 0)),
        (np.zeros((0, 5), np.float32), (0, 5)),
        (np.zeros((0, 5), np.float64), (0, 5)),
        (np.zeros((3, 0), np.float64), (3, 0)),
    ],
)
def test_empty_shapes(batch, shape):
    q = zv.quantize_array(batch)
    assert q.codes.shape == shape and q.scales.shape == q.offsets.shape == (shape[0],)
    assert zv.dequantize_array(q.codes, q.scales, q.offsets).shape == shape


@pytest.mark.usefixtures("simd")
def test_constant_and_special_rows():
    x = np.array(
        [
            [3.5] * 20,
            [-0.0, 0.0] * 10,
            [0.0, -0.0] * 10,
            [np.nan] + [1.0] * 19,
            [1.0, np.nan] + [2.0] * 18,
            [np.inf, -np.inf] * 10,
            [-np.inf, 1.0] * 10,
        ],
        np.float32,
    )
    q = zv.quantize_array(x)
    assert_same_as_lists(x, q)
    assert q.codes[0].tolist() == [0] * 20 and q.offsets[0] == 3.5
    assert bits(q.offsets[1:3]).tolist() == bits([-0.0, 0.0]).tolist()


# ---------------------------------------------------------------------------
# Errors: one line each, of the type the list functions raise.


def same_error(ours, theirs, rename=()):
    """Calls both; they must raise the same type with the same message, up to
    the argument names listed in `rename`."""
    with pytest.raises(BaseException) as mine:
        ours()
    with pytest.raises(BaseException) as list_form:
        theirs()
    message = str(list_form.value)
    for old, new in rename:
        message = message.replace(old, new)
    assert type(mine.value) is type(list_form.value)
    assert str(mine.value) == message and "\n" not in message


@pytest.mark.parametrize(
    "batch",
    [
        5,
        "abc",
        [[1.0], "ab"],
        [1.0],
        [[1.0, "x"]],
        [[2**1024]],
        np.ones(3),
        np.ones((2, 2, 2)),
        np.array([["a", "b"]]),
        [[1.0], None],
    ],
)
def test_quantize_conversion_errors(batch):
    same_error(
        lambda: zv.quantize_array(batch),
        lambda: zv.quantize_batch(batch),
        [("'vectors'", "'batch'")],
    )


@pytest.mark.parametrize(
    "codes, scales, offsets",
    [
        ([[128]], [1.0], [0.0]),
        ([[0, -129]], [1.0], [0.0]),
        ([[3.0]], [1.0], [0.0]),
        (np.array([[1.5]]), [1.0], [0.0]),
        (np.array([[300]], np.int16), [1.0], [0.0]),
        ([[1]], ["x"], [0.0]),
        ([[1]], [1.0], None),
        ("ab", [1.0], [0.0]),
    ],
)
def test_dequantize_conversion_errors(codes, scales, offsets):
    same_error(
        lambda: zv.dequantize_array(codes, scales, offsets),
        lambda: zv.dequantize_batch(codes, scales, offsets),
        [("'values'", "'codes'")],
    )


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: zv.quantize_array([[1.0, 2.0], [1.0, 2.0], [3.0]]),
            "batch must be rectangular: row 2 has 1 values, row 0 has 2",
        ),
        (
            lambda: zv.quantize_array([[], [1.0]]),
            "batch must be rectangular: row 1 has 1 values, row 0 has 0",
        ),
        (
            lambda: zv.dequantize_array([[1, 2], [3]], [1.0, 1.0], [0.0, 0.0]),
            "codes must be rectangular: row 1 has 1 values, row 0 has 2",
        ),
        (
            lambda: zv.dequantize_array([[1, 2]], [1.0, 1.0], [0.0]),
            "codes, scales and offsets must have the same length: 1 rows, 2 scales, 1 offsets",
        ),
        (
            lambda: zv.dequantize_array(np.zeros((3, 2), np.int8), [1.0] * 3, [0.0] * 2),
            "codes, scales and offsets must have the same length: 3 rows, 3 scales, 2 offsets",
        ),
        (
            lambda: zv.quantize_array([[1.0]], threads=0),
            "threads must be at least 1, or -1 for all cores, got 0",
        ),
        (
            lambda: zv.dequantize_array([[1]], [1.0], [0.0], threads=-2),
            "threads must be at least 1, or -1 for all cores, got -2",
        ),
    ],
)
def test_shape_errors(call, message):
    with pytest.raises(ValueError) as raised:
        call()
    assert str(raised.value) == message


def test_threads_must_be_an_integer():
    with pytest.raises(TypeError):
        zv.quantize_array([[1.0]], threads=1.5)  # type: ignore[arg-type]


def test_native_functions():
    assert _engine.quantize_array.__text_signature__ == "(batch, threads)"
    assert _engine.dequantize_array.__text_signature__ == "(codes, scales, offsets, threads)"
    codes, scales, offsets, rows, width = _engine.quantize_array([[0.0, 1.0]], 1)
    assert (bytes(codes), rows, width) == (b"\x80\x7f", 1, 2)
    assert len(scales) == len(offsets) == 4
    values, rows, width = _engine.dequantize_array(
        codes=[[-128, 127]], scales=[1.0], offsets=[0.5], threads=2
    )
    assert np.frombuffer(values, np.float32).tolist() == [-127.5, 127.5] and (rows, width) == (1, 2)
    with pytest.raises(OverflowError):
        _engine.quantize_array([[1.0]], 2**64)


def test_without_numpy():
    proc = run_python(
        """
        import sys
        sys.modules["numpy"] = None  # import numpy now raises ImportError
        import zovudaveviv as zv
        for call in (lambda: zv.quantize_array([[1.0]]),
                     lambda: zv.dequantize_array([[1]], [1.0], [0.0])):
            try:
                call()
            except ImportError as exc:
                print(exc)
        print(zv.rank_and_diversify_arrays(["a"], [[1.0]], 1, bm25=[2.0])[0]["relevance_score"])
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        'quantize_array needs numpy (pip install "zovudaveviv[numpy]")',
        'dequantize_array needs numpy (pip install "zovudaveviv[numpy]")',
        "0.6000000238418579",
    ]
