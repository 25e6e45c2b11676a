"""Distinctiveness, drift, quality score and retrieval metrics."""

import math
import random

import pytest

from support import ref_metrics as ref
from support.batches import random_batch
from support.f32 import same
from zovudaveviv import _core

nan = math.nan
inf = math.inf

KEYS = ["precision", "recall", "f1_score", "mrr", "ndcg"]


# ---------------------------------------------------------------------------
# Known values

DISTINCTIVENESS = [
    ([], 0.0),
    ([[1.0, 2.0]], 0.0),
    ([[], [1.0]], 0.0),
    ([[1.0, 0.0], [0.0, 1.0]], 1.0),
    ([[1.0, 0.0], [1.0, 0.0]], 0.0),
    ([[1.0, 0.0], [-1.0, 0.0]], 0.0),
    ([[3.0, 4.0], [4.0, 3.0]], 0.039999961853027344),
    ([[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]], 0.7047938704490662),
    ([[1.0, 0.0], [0.0, 1.0], [-1.0, 0.0]], 0.9809362888336182),
    ([[1.0, 0.0], [0.6, 0.8], [-0.6, 0.8]], 1.0),  # raw value about 1.37
    ([[1.0], []], 1.0),
    ([[0.0, 0.0], [0.0, 0.0]], 1.0),
    ([[1.0, 0.0], [0.0, 1.0], [0.0, 0.0]], 1.0),
    ([[nan, 1.0], [1.0, 0.0]], nan),
]

QUALITY = [
    ([], 0.0),
    ([[1.0]], 0.0),
    ([[1.0, 0.0], [0.0, 1.0]], 0.7599999904632568),
    ([[1.0, 0.0], [1.0, 0.0]], 0.0),
    ([[3.0, 4.0], [4.0, 3.0]], 0.08799997717142105),
    ([[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]], 0.4774218201637268),
    ([[nan, 1.0], [1.0, 0.0]], nan),
]

ORTHO = [[1.0, 0.0], [0.0, 1.0]]
SAME = [[1.0, 0.0], [1.0, 0.0]]

DRIFT = [
    (ORTHO, SAME, 0.3888888657093048),
    (SAME, ORTHO, 0.7333333492279053),  # swapped: other divisors
    (ORTHO, ORTHO, 0.0),
    ([], ORTHO, 0.0),
    (ORTHO, [], 0.0),
    (ORTHO, [[1.0, 0.0]], 0.3888888657093048),  # one row: all metrics 0.0
    ([[nan, 1.0], [1.0, 0.0]], ORTHO, nan),
    (ORTHO, [[nan, 1.0], [1.0, 0.0]], nan),
    # An empty side returns before any metric runs, so no coverage fault.
    ([[1.0], [1.0, 2.0]], [], 0.0),
]


@pytest.mark.parametrize("batch, expected", DISTINCTIVENESS)
def test_distinctiveness_values(batch, expected):
    got = _core.py_compute_distinctiveness(batch)
    assert same(got, expected) and same(ref.distinctiveness(batch), expected)


@pytest.mark.parametrize("batch, expected", QUALITY)
def test_quality_values(batch, expected):
    got = _core.py_compute_quality_score(batch)
    assert same(got, expected) and same(ref.quality(batch), expected)


@pytest.mark.parametrize("baseline, current, expected", DRIFT)
def test_drift_values(baseline, current, expected):
    got = _core.py_detect_drift(baseline, current)
    assert same(got, expected) and same(ref.drift(baseline, current), expected)


def test_drift_keywords_in_any_order():
    a = [[1.0, 0.0], [0.0, 1.0]]
    b = [[1.0, 0.0], [1.0, 0.0]]
    got = _core.py_detect_drift(current_embeddings=b, baseline_embeddings=a)
    assert same(got, _core.py_detect_drift(a, b))


# (retrieved, relevant, top_k, expected values in key order).  Precision
# counts the distinct relevant ids inside the cutoff, over the cutoff.  None
# marks an NDCG known only to seven digits; it is given in APPROX_NDCG.
RETRIEVAL = [
    ([], [1], 3, (0.0, 0.0, 0.0, 0.0, 0.0)),
    ([1], [], 3, (0.0, 0.0, 0.0, 0.0, 0.0)),
    ([1, 2], [2], 0, (0.0, 1.0, 0.0, 0.5, 0.0)),
    # The only hit lies beyond the cutoff: no precision, F1 follows.
    ([7, 8, 9, 2], [2], 1, (0.0, 1.0, 0.0, 0.25, 0.0)),
    ([1, 2, 3, 4], [1, 2, 3, 4, 5, 6, 7, 8], 2, (1.0, 0.5, 0.6666666865348816, 1.0, 1.0)),
    ([9, 5], [5], 2, (0.5, 1.0, 0.6666666865348816, 0.5, 1.0)),
    ([9, 8, 5], [5], 3, (0.3333333432674408, 1.0, 0.5, 0.3333333432674408, None)),
    # A repeated hit inside the cutoff counts once for precision and twice
    # for DCG (capped).
    ([5, 5], [5], 2, (0.5, 1.0, 0.6666666865348816, 1.0, 1.0)),
    ([1, 2, 3, 4, 5], [4, 4], 5, (0.20000000298023224, 0.5, 0.2857142984867096, 0.25, 0.25)),
    ([1, 9, 2, 8, 3], [1, 2, 3], 5, (0.6000000238418579, 1.0, 0.75, 1.0, None)),
    ([1, 2, 3], [4], 10, (0.0, 0.0, 0.0, 0.0, 0.0)),
    ([1], [1, 2, 3], 10, (1.0, 0.3333333432674408, 0.5, 1.0, None)),
    ([3, 3, 3, 1], [3, 1], 3, (0.3333333432674408, 1.0, 0.5, 1.0, 1.0)),
    ([2**64 - 1, 0], [0, 2**64 - 1], 1, (1.0, 1.0, 1.0, 1.0, 1.0)),
]

APPROX_NDCG = {
    ((9, 8, 5), 3): 0.6309298,
    ((1, 9, 2, 8, 3), 5): 0.7836038,
    ((1,), 10): 0.3800938,
}


# Id counts on both sides of the 128 a set keeps without allocating, with
# the id 0 (which no slot can hold), the largest id and repeats.
@pytest.mark.parametrize("count", [127, 128, 129, 2000])
def test_retrieval_sets_of_every_size_match_the_reference(count):
    rng = random.Random(count)
    pool = [0, 2**64 - 1] + [rng.randrange(2**64) for _ in range(count)]
    retrieved = [rng.choice(pool) for _ in range(count)]
    relevant = rng.sample(retrieved, count // 2) + [rng.choice(pool) for _ in range(count // 2)]
    for top_k in (count // 3, count):
        got = _core.py_compute_retrieval_metrics(retrieved, relevant, top_k)
        reference = ref.retrieval_metrics(retrieved, relevant, top_k)
        assert all(same(got[k], want) for k, want in zip(KEYS, reference))


@pytest.mark.parametrize("retrieved, relevant, top_k, expected", RETRIEVAL)
def test_retrieval_values(retrieved, relevant, top_k, expected):
    got = _core.py_compute_retrieval_metrics(retrieved, relevant, top_k)
    assert type(got) is dict and list(got) == KEYS
    values = [got[k] for k in KEYS]
    reference = ref.retrieval_metrics(retrieved, relevant, top_k)
    assert all(same(a, b) for a, b in zip(values, reference))
    for value, want in zip(values, expected):
        if want is not None:
            assert same(value, want)
    approx = APPROX_NDCG.get((tuple(retrieved), top_k))
    if approx is not None:
        assert round(values[4], 7) == approx


# ---------------------------------------------------------------------------
# Faults and argument conversion

LONG_LATER_ROW = [[1.0], [1.0, 2.0]]
FAULT = "index out of bounds: the len is 1 but the index is 1"


@pytest.mark.parametrize(
    "call",
    [
        lambda: _core.py_detect_drift(LONG_LATER_ROW, [[1.0]]),
        lambda: _core.py_detect_drift([[1.0, 0.0], [0.0, 1.0]], LONG_LATER_ROW),
        lambda: _core.py_compute_quality_score(LONG_LATER_ROW),
    ],
)
def test_coverage_fault_surfaces(call):
    with pytest.raises(BaseException) as info:
        try:
            call()
        except Exception:  # the fault exception must not be an Exception
            pytest.fail("caught by except Exception")
    assert type(info.value).__name__ == "PanicException"
    assert type(info.value).__module__ == "pyo3_runtime"
    assert str(info.value) == FAULT
    # Distinctiveness alone accepts the batch, and the module stays usable.
    assert same(
        _core.py_compute_distinctiveness(LONG_LATER_ROW), ref.distinctiveness(LONG_LATER_ROW)
    )


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_unsigned_ids_accept_int_index_and_bool():
    got = _core.py_compute_retrieval_metrics((Index(5), True, 2**64 - 1), range(1, 3), Index(2))
    want = _core.py_compute_retrieval_metrics([5, 1, 2**64 - 1], [1, 2], 2)
    assert got == want
    assert _core.py_compute_retrieval_metrics([1], [1], True) == _core.py_compute_retrieval_metrics(
        [1], [1], 1
    )
    assert _core.py_compute_retrieval_metrics([False], [0], 1)["mrr"] == 1.0


@pytest.mark.parametrize("value", [-1, 2**64, Index(-1), Index(2**64)])
@pytest.mark.parametrize("slot", [0, 1, 2])
def test_unsigned_out_of_range_is_interpreter_overflow(value, slot):
    args = [[1], [1], 1]
    args[slot] = value if slot == 2 else [1, value]
    with pytest.raises(OverflowError) as info:
        _core.py_compute_retrieval_metrics(*args)
    assert type(info.value) is OverflowError
    assert not str(info.value).startswith("argument")


@pytest.mark.parametrize(
    "args, message",
    [
        (
            ([1.0], [1], 1),
            "argument 'retrieved': 'float' object cannot be interpreted as an integer",
        ),
        (([1], 5, 1), "argument 'relevant': 'int' object cannot be converted to 'Sequence'"),
        (([1], "12", 1), "argument 'relevant': Can't extract `str` to `Vec`"),
        (([1], [1], "1"), "argument 'top_k': 'str' object cannot be interpreted as an integer"),
        # The first failing argument ends the call.
        (({1}, [-1], None), "argument 'retrieved': 'set' object cannot be converted to 'Sequence'"),
    ],
)
def test_retrieval_conversion_errors(args, message):
    with pytest.raises(TypeError) as info:
        _core.py_compute_retrieval_metrics(*args)
    assert str(info.value) == message


def test_drift_reports_first_failing_argument():
    with pytest.raises(TypeError, match="^argument 'current_embeddings': 'int' object"):
        _core.py_detect_drift([[1.0]], 5)
    with pytest.raises(TypeError, match="^argument 'baseline_embeddings': Can't extract"):
        _core.py_detect_drift("ab", 5)


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        (
            "py_compute_distinctiveness",
            "(embeddings)",
            "Compute distinctiveness of embeddings (semantic separation)",
        ),
        (
            "py_detect_drift",
            "(baseline_embeddings, current_embeddings)",
            "Detect drift in embedding quality",
        ),
        (
            "py_compute_retrieval_metrics",
            "(retrieved, relevant, top_k)",
            "Compute retrieval metrics (precision, recall, F1, MRR, NDCG)",
        ),
        (
            "py_compute_quality_score",
            "(embeddings)",
            "Compute embedding quality score (composite metric)",
        ),
    ],
)
def test_docstrings(name, signature, doc):
    function = getattr(_core, name)
    assert function.__text_signature__ == signature
    assert function.__doc__ == doc


def test_table_order():
    assert _core.__all__[:6] == [
        "py_compute_isotropy",
        "py_compute_coverage",
        "py_compute_distinctiveness",
        "py_detect_drift",
        "py_compute_retrieval_metrics",
        "py_compute_quality_score",
    ]


# ---------------------------------------------------------------------------
# Seeded random inputs against the binary32 reference


def native_or_fault(call):
    try:
        return call()
    except BaseException as e:  # noqa: B902 - the fault exception is a BaseException
        assert type(e).__name__ == "PanicException"
        return ("fault", str(e))


def reference_or_fault(call):
    try:
        return call()
    except ref.CoverageFault as e:
        return ("fault", str(e))


def agree(got, want):
    if isinstance(want, tuple) or isinstance(got, tuple):
        return got == want
    return same(got, want)


@pytest.mark.parametrize("specials", [False, True])
def test_random_batches_match_reference(specials):
    rng = random.Random(2024 + specials)
    for _ in range(150):
        a = random_batch(rng, specials)
        b = random_batch(rng, specials)
        assert same(_core.py_compute_distinctiveness(a), ref.distinctiveness(a)), a
        got = native_or_fault(lambda: _core.py_compute_quality_score(a))
        assert agree(got, reference_or_fault(lambda: ref.quality(a))), a
        got = native_or_fault(lambda: _core.py_detect_drift(a, b))
        assert agree(got, reference_or_fault(lambda: ref.drift(a, b))), (a, b)


def test_random_id_lists_match_reference():
    rng = random.Random(7)
    for _ in range(400):
        pool = [rng.randrange(2**64) for _ in range(3)] + list(range(rng.randint(1, 12)))
        retrieved = [rng.choice(pool) for _ in range(rng.randint(0, 20))]
        relevant = [rng.choice(pool) for _ in range(rng.randint(0, 10))]
        top_k = rng.choice([0, 1, 2, 3, 5, 8, 13, 25, 2**64 - 1])
        got = _core.py_compute_retrieval_metrics(retrieved, relevant, top_k)
        want = ref.retrieval_metrics(retrieved, relevant, top_k)
        assert list(got) == KEYS
        assert all(same(got[k], w) for k, w in zip(KEYS, want)), (retrieved, relevant, top_k)
