"""Int8 quantization: quantize/dequantize of one vector and of a batch."""

import math
import random

import pytest

from support.f32 import bits, f32, same
from support.ref_quantization import dequantize as ref_dequantize
from support.ref_quantization import quantize as ref_quantize
from zovudaveviv import _core

NAN = math.nan
INF = math.inf
TINY = f32(1e-45)  # smallest subnormal binary32
RANGE_MESSAGE = "out of range integral type conversion attempted"

# Values are checked on every kernel target: the AVX2 blocks and the scalar
# loop that finishes them must give the reference's bits.
on_every_target = pytest.mark.usefixtures("simd")


def assert_params(got, expected):
    """Compare a result's parameters with (scale, offset, min, max) by bits."""
    names = ("scale", "offset", "min", "max")
    for name, want in zip(names, expected):
        assert same(got[name], f32(want)), (name, got[name], want)


def assert_floats(got, expected):
    assert len(got) == len(expected)
    for i, (g, e) in enumerate(zip(got, expected)):
        assert same(g, e), (i, g, e)


def assert_matches_reference(values):
    got = _core.py_quantize_vector(values)
    want_values, want_params = ref_quantize(values)
    assert got["values"] == want_values
    assert_params(got, want_params)


# ---------------------------------------------------------------------------
# Listed vectors

S_0_1 = (0.003921568859368563, 0.501960813999176, 0.0, 1.0)

VECTORS = [
    ([], [], (0.0, 0.0, 0.0, 0.0)),
    ([2.5, 2.5], [0, 0], (0.0, 2.5, 2.5, 2.5)),
    ([2.5, 2.5, 2.5], [0, 0, 0], (0.0, 2.5, 2.5, 2.5)),
    ([-0.0, 0.0], [0, 0], (0.0, -0.0, -0.0, -0.0)),
    ([0.0, 1.0], [-128, 127], S_0_1),
    ([0.0, 0.5, 1.0], [-128, -1, 127], S_0_1),
    # Ties round away from zero; 0.49999997 is not a tie.
    ([0.0, 0.5, 2.5, 255.0], [-128, -127, -125, 127], (1.0, 128.0, 0.0, 255.0)),
    ([0.0, 0.49999997, 1.5, 254.5, 255.0], [-128, -128, -126, 127, 127], (1.0, 128.0, 0.0, 255.0)),
    (
        [1.0, 2.0, 3.0, 4.0],
        [-128, -43, 42, 127],
        (0.0117647061124444, 2.5058822631835938, 1.0, 4.0),
    ),
    ([1.0, NAN, 3.0], [-128, 0, 127], (0.007843137718737125, 2.0039215087890625, 1.0, 3.0)),
    ([NAN, 1.0, 2.0], [0, 0, 0], (NAN, NAN, NAN, NAN)),
    ([0.0, 1.0, INF], [-128, -128, 0], (INF, INF, 0.0, INF)),
    ([-INF, 0.0], [0, 0], (INF, NAN, -INF, 0.0)),
    # The step underflows to zero: 0/0 gives NaN (0), x/0 gives infinity.
    ([0.0, TINY], [0, 127], (0.0, 0.0, 0.0, TINY)),
    # Signed zeros: the first-seen zero is the minimum.
    ([-0.0, 0.0, 2.0], [-128, -128, 127], (2.0 / 255, 1.003921627998352, -0.0, 2.0)),
    ([0.0, -0.0, 2.0], [-128, -128, 127], (2.0 / 255, 1.003921627998352, 0.0, 2.0)),
]


@pytest.mark.parametrize("values, expected, params", VECTORS)
@pytest.mark.parametrize("repeat", [1, 9])
@on_every_target
def test_quantize_listed_vectors(values, expected, params, repeat):
    # Repeating a vector leaves its first-seen extremes unchanged, and at nine
    # copies every element also passes through the vector lanes.
    got = _core.py_quantize_vector(values * repeat)
    assert list(got) == ["values", "scale", "offset", "min", "max"]
    assert got["values"] == expected * repeat
    assert_params(got, params)
    assert_matches_reference(values * repeat)


def extremes_cases():
    """Rows long enough for every lane width whose extremes only the order
    of the sequential scan decides: two zeros of either sign as the
    smallest (or the largest) value, a NaN first or among the lanes, and
    infinities, each at the start, across a block boundary or in the tail."""
    cases = []
    for width in (17, 32, 33, 64, 100):
        spots = sorted({1, 15, 16, width // 2, width - 1} - {width})
        for first, later in ((0.0, -0.0), (-0.0, 0.0)):
            for a, b in zip(spots, spots[1:]):
                for sign in (1.0, -1.0):
                    row = [sign * (1.0 + i % 7) for i in range(width)]
                    row[a], row[b] = first, later
                    cases.append(row)
        base = [float(i % 11) - 5.0 for i in range(width)]
        cases.append([NAN] + base[1:])
        for at in spots:
            cases.append(base[:at] + [NAN] + base[at + 1 :])
            cases.append(base[:at] + [-INF] + base[at + 1 :])
            cases.append([v * 0.0 for v in base[:at]] + [0.0] * (width - at))
    return cases


@pytest.mark.parametrize("values", extremes_cases())
@on_every_target
def test_extremes_follow_the_sequential_scan_on_every_lane_width(values):
    assert_matches_reference(values)


def test_scale_of_unit_range_bits():
    got = _core.py_quantize_vector([0.0, 1.0])
    assert bits(got["scale"]) == 0x3B808081
    assert bits(got["offset"]) == 0x3F008081


@pytest.mark.parametrize(
    "values, expected",
    [
        ([0.0, 1.0], [0.0, 1.0]),
        ([0.0, 0.5, 1.0], [0.0, 0.49803924560546875, 1.0]),
        ([2.5, 2.5], [2.5, 2.5]),
        ([-0.0, 0.0], [0.0, 0.0]),  # -0.0 + (0.0 * 0) is +0.0
    ],
)
@on_every_target
def test_round_trip_of_listed_vectors(values, expected):
    q = _core.py_quantize_vector(values)
    assert_floats(_core.py_dequantize_vector(q["values"], q["scale"], q["offset"]), expected)


@pytest.mark.parametrize(
    "values, scale, offset, expected",
    [
        ([-128, 0, 127], 0.5, 64.0, [0.0, 64.0, 127.5]),
        ([], 1.0, 0.0, []),
        ([1, -1, 0], INF, 0.0, [INF, -INF, NAN]),
        ([3], 0.1, 0.2, [f32(f32(0.2) + f32(f32(0.1) * 3.0))]),
    ],
)
@on_every_target
def test_dequantize_vector(values, scale, offset, expected):
    assert_floats(_core.py_dequantize_vector(values, scale, offset), expected)


# ---------------------------------------------------------------------------
# Batches


def params_dict(params):
    return dict(zip(("scale", "offset", "min", "max"), params))


def test_quantize_batch_shapes():
    assert _core.py_quantize_batch([]) == {"values": [], "params": []}
    assert _core.py_quantize_batch([[]]) == {
        "values": [[]],
        "params": [params_dict((0.0, 0.0, 0.0, 0.0))],
    }
    got = _core.py_quantize_batch([[0.0, 1.0], [5.0]])
    assert list(got) == ["values", "params"]
    assert got["values"] == [[-128, 127], [0]]
    assert [list(p) for p in got["params"]] == [["scale", "offset", "min", "max"]] * 2
    assert got["params"] == [params_dict(S_0_1), params_dict((0.0, 5.0, 5.0, 5.0))]


def test_quantize_batch_rows_are_independent():
    rows = [[1.0, NAN, 3.0], [], [0.0, 1.0]]
    got = _core.py_quantize_batch(rows)
    assert [len(r) for r in got["values"]] == [3, 0, 2]
    for row, values, params in zip(rows, got["values"], got["params"]):
        single = _core.py_quantize_vector(row)
        assert values == single["values"]
        assert_params(params, [single[k] for k in ("scale", "offset", "min", "max")])


@pytest.mark.parametrize(
    "values, scales, offsets, expected",
    [
        ([[1, 2], []], [0.5, 3.0], [1.0, 0.0], [[1.5, 2.0], []]),
        ([], [], [], []),
        ([[-128, 127], [0]], [S_0_1[0], 0.0], [S_0_1[1], 5.0], [[0.0, 1.0], [5.0]]),
    ],
)
@on_every_target
def test_dequantize_batch(values, scales, offsets, expected):
    got = _core.py_dequantize_batch(values, scales, offsets)
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert_floats(g, e)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_arguments_by_keyword_and_other_sequences():
    assert _core.py_quantize_vector(values=range(3)) == _core.py_quantize_vector([0.0, 1.0, 2.0])
    assert _core.py_dequantize_vector(offset=1, scale=2, values=(True, Index(-3))) == [3.0, -5.0]
    assert _core.py_dequantize_batch(offsets=(0.0,), scales=[1.0], values=[range(-2, 1)]) == [
        [-2.0, -1.0, 0.0]
    ]
    assert _core.py_quantize_batch(vectors=((2, 2.0),))["values"] == [[0, 0]]


# ---------------------------------------------------------------------------
# Round trip


@pytest.mark.parametrize("seed", range(5))
def test_round_trip_within_half_a_step(seed):
    rng = random.Random(seed)
    for n in (2, 7, 33, 300):
        centre, width = rng.uniform(-1e3, 1e3), 10.0 ** rng.uniform(-3, 3)
        values = [f32(rng.uniform(centre - width, centre + width)) for _ in range(n)]
        q = _core.py_quantize_vector(values)
        back = _core.py_dequantize_vector(q["values"], q["scale"], q["offset"])
        magnitude = max(abs(q["min"]), abs(q["max"]))
        bound = q["scale"] * (0.5 + 2.0**-12) + magnitude * 2.0**-20
        assert all(abs(y - x) <= bound for x, y in zip(values, back))


@on_every_target
def test_constant_vector_round_trips_exactly():
    q = _core.py_quantize_batch([[-7.25] * 40, [3e38] * 17])
    back = _core.py_dequantize_batch(
        q["values"], [p["scale"] for p in q["params"]], [p["offset"] for p in q["params"]]
    )
    assert back == [[-7.25] * 40, [f32(3e38)] * 17]


# ---------------------------------------------------------------------------
# Seeded random comparison with the reference.  Lengths cross every block
# width of the vector kernels (16, 8) and their remainders.

SPECIALS = [NAN, INF, -INF, 0.0, -0.0, TINY]
LENGTHS = list(range(71)) + [1000, 4099]


def random_vector(rng, n):
    kind = rng.randrange(4)
    if kind == 0:  # arbitrary range
        centre, width = rng.uniform(-1e4, 1e4), 10.0 ** rng.uniform(-6, 6)
        values = [rng.uniform(centre - width, centre + width) for _ in range(n)]
    elif kind == 1:  # scale exactly 1: ties, near-ties and integers
        values = [
            rng.choice([k, k + 0.5, k + 0.49999997, k + 0.50000006])
            for k in (rng.randrange(255) for _ in range(n))
        ]
        values[:2] = [0.0, 255.0][:n]
        rng.shuffle(values)
    elif kind == 2:  # few distinct values, often constant
        pool = [rng.uniform(-5, 5) for _ in range(rng.randrange(1, 3))]
        values = [rng.choice(pool) for _ in range(n)]
    else:  # extreme magnitudes
        values = [rng.choice([-1, 1]) * 10.0 ** rng.uniform(-40, 38) for _ in range(n)]
    if n and rng.random() < 0.4:
        for _ in range(rng.randrange(1, 4)):
            values[rng.randrange(n)] = rng.choice(SPECIALS)
    return [f32(v) for v in values]


def random_int8(rng, n):
    return [rng.randrange(-128, 128) for _ in range(n)]


def random_param(rng):
    if rng.random() < 0.1:
        return rng.choice(SPECIALS)
    return f32(rng.uniform(-2.0, 2.0) * 10.0 ** rng.uniform(-8, 8))


@pytest.mark.parametrize("seed", range(4))
@on_every_target
def test_random_quantize_matches_reference(seed):
    rng = random.Random(1000 + seed)
    for n in LENGTHS:
        assert_matches_reference(random_vector(rng, n))


@pytest.mark.parametrize("seed", range(4))
@on_every_target
def test_random_dequantize_matches_reference(seed):
    rng = random.Random(2000 + seed)
    for n in LENGTHS:
        values, scale, offset = random_int8(rng, n), random_param(rng), random_param(rng)
        got = _core.py_dequantize_vector(values, scale, offset)
        assert_floats(got, ref_dequantize(values, scale, offset))


@pytest.mark.parametrize("seed", range(4))
@on_every_target
def test_random_batches_match_reference(seed):
    rng = random.Random(3000 + seed)
    rows = [random_vector(rng, rng.choice(LENGTHS[:71])) for _ in range(40)]
    got = _core.py_quantize_batch(rows)
    assert len(got["values"]) == len(got["params"]) == len(rows)
    for row, values, params in zip(rows, got["values"], got["params"]):
        want_values, want_params = ref_quantize(row)
        assert values == want_values
        assert_params(params, want_params)

    qrows = [random_int8(rng, len(row)) for row in rows]
    scales = [random_param(rng) for _ in rows]
    offsets = [random_param(rng) for _ in rows]
    back = _core.py_dequantize_batch(qrows, scales, offsets)
    assert len(back) == len(qrows)
    for q, s, o, b in zip(qrows, scales, offsets, back):
        assert_floats(b, ref_dequantize(q, s, o))


# ---------------------------------------------------------------------------
# Errors

INDEX_MESSAGE = "'float' object cannot be interpreted as an integer"

ERRORS = [
    (
        _core.py_quantize_vector,
        (5,),
        TypeError,
        "argument 'values': 'int' object cannot be converted to 'Sequence'",
    ),
    (
        _core.py_quantize_vector,
        ("abc",),
        TypeError,
        "argument 'values': Can't extract `str` to `Vec`",
    ),
    (
        _core.py_quantize_vector,
        ([1.0, "x"],),
        TypeError,
        "argument 'values': must be real number, not str",
    ),
    (
        _core.py_quantize_batch,
        ([[1.0], "ab"],),
        TypeError,
        "argument 'vectors': Can't extract `str` to `Vec`",
    ),
    (
        _core.py_quantize_batch,
        ([1.0],),
        TypeError,
        "argument 'vectors': 'float' object cannot be converted to 'Sequence'",
    ),
    (_core.py_dequantize_vector, ([128], 1.0, 0.0), OverflowError, RANGE_MESSAGE),
    (_core.py_dequantize_vector, ([0, -129], 1.0, 0.0), OverflowError, RANGE_MESSAGE),
    (
        _core.py_dequantize_vector,
        ([2**70], 1.0, 0.0),
        OverflowError,
        "Python int too large to convert to C long",
    ),
    (_core.py_dequantize_vector, ([Index(-200)], 1.0, 0.0), OverflowError, RANGE_MESSAGE),
    (
        _core.py_dequantize_vector,
        ([3.0], 1.0, 0.0),
        TypeError,
        "argument 'values': " + INDEX_MESSAGE,
    ),
    (
        _core.py_dequantize_vector,
        ([1], "x", 0.0),
        TypeError,
        "argument 'scale': must be real number, not str",
    ),
    (
        _core.py_dequantize_vector,
        ([1], 1.0, None),
        TypeError,
        "argument 'offset': must be real number, not NoneType",
    ),
    # The first failing argument decides.
    (_core.py_dequantize_vector, ([128], "x", None), OverflowError, RANGE_MESSAGE),
    (_core.py_dequantize_batch, ([[1], [128]], [1.0], []), OverflowError, RANGE_MESSAGE),
    (
        _core.py_dequantize_batch,
        ([[3.0]], [1.0], [1.0]),
        TypeError,
        "argument 'values': " + INDEX_MESSAGE,
    ),
    (
        _core.py_dequantize_batch,
        ([[1]], [1.0], {1: 2.0}),
        TypeError,
        "argument 'offsets': 'dict' object cannot be converted to 'Sequence'",
    ),
    # Lengths are compared only after every argument has converted.
    (
        _core.py_dequantize_batch,
        ("abc", [1.0], []),
        TypeError,
        "argument 'values': Can't extract `str` to `Vec`",
    ),
    (
        _core.py_dequantize_batch,
        ([[1]], ["x"], []),
        TypeError,
        "argument 'scales': must be real number, not str",
    ),
    (
        _core.py_dequantize_batch,
        ([[1]], [1.0], []),
        ValueError,
        "values, scales, and offsets must have the same length",
    ),
    (
        _core.py_dequantize_batch,
        ([], [1.0], [1.0]),
        ValueError,
        "values, scales, and offsets must have the same length",
    ),
    (
        _core.py_dequantize_batch,
        ([[1], [2]], [1.0, 2.0], [1.0]),
        ValueError,
        "values, scales, and offsets must have the same length",
    ),
    (
        _core.py_dequantize_batch,
        (),
        TypeError,
        "py_dequantize_batch() missing 3 required positional arguments: "
        "'values', 'scales', and 'offsets'",
    ),
    (
        _core.py_dequantize_vector,
        ([1],),
        TypeError,
        "py_dequantize_vector() missing 2 required positional arguments: 'scale' and 'offset'",
    ),
]


@pytest.mark.parametrize("function, args, error, message", ERRORS)
def test_errors(function, args, error, message):
    with pytest.raises(error) as info:
        function(*args)
    assert type(info.value) is error
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# Registration

DOCS = {
    "py_quantize_vector": (
        "(values)",
        "Quantize a single embedding vector to int8 for storage.\n"
        "\n"
        'Returns a dict: `{"values": List[int], "scale": float, "offset": float,\n'
        '"min": float, "max": float}`. `values` holds signed 8-bit integers\n'
        "(-128..=127); `scale`/`offset` are required to dequantize.",
    ),
    "py_dequantize_vector": (
        "(values, scale, offset)",
        "Dequantize an int8 vector (produced by `py_quantize_vector`) back to f32.",
    ),
    "py_quantize_batch": (
        "(vectors)",
        "Quantize a batch of embedding vectors to int8, one set of quantization\n"
        "parameters per vector (per-vector min/max scalar quantization).\n"
        "\n"
        'Returns a dict: `{"values": List[List[int]], "params": List[dict]}`\n'
        "where each entry of `params` has the same shape as\n"
        "`py_quantize_vector`'s return dict.",
    ),
    "py_dequantize_batch": (
        "(values, scales, offsets)",
        "Dequantize a batch of int8 vectors (produced by `py_quantize_batch`)\n"
        "back to f32, given parallel `scales` and `offsets` lists.",
    ),
}


@pytest.mark.parametrize("name", DOCS)
def test_signature_and_docstring(name):
    function = getattr(_core, name)
    assert (function.__text_signature__, function.__doc__) == DOCS[name]


def test_registered_in_order():
    names = [n for n in _core.__all__ if n in DOCS]
    assert names == list(DOCS)
