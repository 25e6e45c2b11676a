"""The batch metrics stay right at batch sizes where a binary32 running total
over all pairs (or all rows) would have stopped growing.

The binary32 reference elsewhere pins the exact bits; here the results are
held against a float64 computation of the same definitions by numpy.
"""

import pytest

np = pytest.importorskip("numpy")

from support.ref_float64 import float64_metrics  # noqa: E402
from zovudaveviv import _core  # noqa: E402


def anisotropic_batch(n, d, seed):
    """Gaussian rows around a common offset, as real embeddings sit around a
    mean direction: the mean cosine of a pair is about 0.3."""
    rng = np.random.default_rng(seed)
    offset = rng.standard_normal(d) * 0.65
    return (rng.standard_normal((n, d)) + offset).astype(np.float32)


def test_large_anisotropic_batch_matches_float64():
    x = anisotropic_batch(8000, 128, seed=8000)
    isotropy, distinctiveness, coverage = float64_metrics(np, x)
    # The batch is far from the trivial values, and distinctiveness is not
    # clamped.
    assert 0.5 < isotropy < 0.9 and 0.3 < distinctiveness < 0.95 and 0.2 < coverage < 0.8
    assert abs(_core.py_compute_isotropy(x) - isotropy) < 1e-6
    assert abs(_core.py_compute_distinctiveness(x) - distinctiveness) < 1e-6
    assert abs(_core.py_compute_coverage(x) - coverage) < 1e-6
