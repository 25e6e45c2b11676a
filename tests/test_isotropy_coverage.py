"""Isotropy and coverage: documented values and a binary32 reference."""

import math
import random

import pytest

from support.batches import random_batch
from support.f32 import same
from support.outcomes import panic_type
from support.ref_metrics import CoverageFault, coverage, isotropy

nan, inf = math.nan, math.inf

ISOTROPY = [
    ([], 0.0),
    ([[0.5, 0.5]], 0.0),
    ([[], [1.0]], 0.0),
    ([[1.0], []], 1.0),
    ([[1.0, 0.0], [0.0, 1.0]], 1.0),
    ([[1.0, 0.0], [1.0, 0.0]], 0.0),
    ([[1.0, 0.0], [-1.0, 0.0]], 0.0),
    ([[3.0, 4.0], [4.0, 3.0]], 0.039999961853027344),
    ([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], 0.025368213653564453),
    ([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [1.0, 1.0, 0.0]], 0.5285954475402832),
    ([[0.0, 0.0], [0.0, 0.0]], 1.0),
    ([[1.0, 0.0], [0.0, 1.0], [0.0, 0.0]], 1.0),
    ([[1.0, 0.0], [1.0]], 0.0),
    ([[3.0, 4.0], [3.0]], 0.3999999761581421),
    ([[nan, 1.0], [1.0, 0.0]], 0.0),
]

COVERAGE = [
    ([], 0.0),
    ([[1.0, 2.0]], 0.0),
    ([[], [1.0]], 0.0),
    ([[1.0, 2.0], [1.0, 2.0]], 0.0),
    ([[0.0, 0.0], [2.0, 2.0]], 0.5),
    ([[0.0], [2.0]], 0.5),
    ([[0.0], [1000.0]], 0.9999960064888),
    ([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0], [7.0, 8.0, 9.0]], 0.8571428656578064),
    ([[0.1, 0.2], [0.3, 0.4], [0.5, 0.6]], 0.025974027812480927),
    ([[0.0, 0.0], [2.0]], 0.3333333432674408),
    ([[1.0, 2.0], [3.0]], 0.4285714328289032),
    ([[1.0], []], 0.1111111119389534),
    ([[nan, 0.0], [1.0, 1.0]], 1.0),
    ([[1e30], [-1e30]], 1.0),
    ([[1.0, 2.0], [1.0]], 0.20000000298023224),
]


@pytest.mark.parametrize("batch, expected", ISOTROPY)
def test_isotropy_values(core, batch, expected):
    assert same(core.py_compute_isotropy(batch), expected)
    assert same(isotropy(batch), expected)


@pytest.mark.parametrize("batch, expected", COVERAGE)
def test_coverage_values(core, batch, expected):
    assert same(core.py_compute_coverage(batch), expected)
    assert same(coverage(batch), expected)


@pytest.mark.parametrize(
    "batch, width",
    [
        ([[1.0], [1.0, 2.0]], 1),
        ([[1.0, 2.0], [1.0], [1.0, 2.0, 3.0]], 2),
    ],
)
def test_coverage_fault_on_longer_row(core, batch, width):
    with pytest.raises(BaseException) as info:
        core.py_compute_coverage(batch)
    assert type(info.value) is panic_type()
    assert str(info.value) == f"index out of bounds: the len is {width} but the index is {width}"


@pytest.mark.parametrize("specials", [False, True])
def test_isotropy_matches_reference(core, specials):
    rng = random.Random(1234 + specials)
    for _ in range(300):
        batch = random_batch(rng, specials)
        assert same(core.py_compute_isotropy(batch), isotropy(batch)), batch


@pytest.mark.parametrize("specials", [False, True])
def test_coverage_matches_reference(core, specials):
    rng = random.Random(99 + specials)
    for _ in range(300):
        batch = random_batch(rng, specials)
        try:
            expected = coverage(batch)
        except CoverageFault as fault:
            with pytest.raises(BaseException, match=str(fault)):
                core.py_compute_coverage(batch)
            continue
        assert same(core.py_compute_coverage(batch), expected), batch


def test_coverage_of_rows_wider_than_a_block_of_components(core):
    # Wide rows are taken a block of components at a time: rows ending in
    # either block, and components whose sums cross the block boundary.
    rng = random.Random(7)
    width = (1 << 15) + 77
    rows = [[rng.uniform(-2.0, 2.0) for _ in range(width)] for _ in range(3)]
    rows.append(rows[0][: (1 << 15) + 5])
    rows.append(rows[1][:1000])
    assert same(core.py_compute_coverage(rows), coverage(rows))
