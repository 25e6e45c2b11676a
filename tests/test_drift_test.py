"""zv.drift_test: the MMD permutation test and the per-dimension
Kolmogorov-Smirnov test against float64 references, their bits across
thread counts and block splits, and their answers on a shipped file."""

import os
import struct

import pytest

import zovudaveviv as zv
from zovudaveviv import _engine
from zovudaveviv._drift_test import _adjusted, draw_permutations

np = pytest.importorskip("numpy")

EXAMPLES = os.path.join(os.path.dirname(__file__), os.pardir, "examples")


def bits(values):
    return [struct.pack("<d", v) for v in values]


def batches(seed, m, n, d, shift=0.0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(m, d)).astype(np.float32)
    y = (rng.normal(size=(n, d)) + shift).astype(np.float32)
    return x, y


def kernel_matrix(z, kernel, bandwidth):
    z = z.astype(np.float64)
    if kernel == "rbf":
        d2 = ((z[:, None, :] - z[None, :, :]) ** 2).sum(-1)
        return np.exp(-d2 / (2.0 * bandwidth * bandwidth))
    norms = np.sqrt((z * z).sum(1))
    return (z @ z.T) / np.outer(norms, norms)


def mmd2(k, baseline):
    """Unbiased squared MMD of the rows in `baseline` against the others."""
    other = np.setdiff1d(np.arange(len(k)), baseline)
    kxx, kyy, kxy = (
        k[np.ix_(baseline, baseline)],
        k[np.ix_(other, other)],
        k[np.ix_(baseline, other)],
    )
    m, n = len(baseline), len(other)
    return (
        (kxx.sum() - np.trace(kxx)) / (m * (m - 1))
        + (kyy.sum() - np.trace(kyy)) / (n * (n - 1))
        - 2.0 * kxy.mean()
    )


@pytest.mark.parametrize(
    "kernel,m,n,d", [("rbf", 40, 31, 5), ("rbf", 17, 17, 33), ("cosine", 23, 45, 9)]
)
def test_mmd_matches_a_numpy_permutation_loop(kernel, m, n, d):
    x, y = batches(m * n, m, n, d, shift=0.2)
    result = zv.drift_test(x, y, kernel=kernel, bandwidth=1.3, permutations=60, seed=5, threads=1)
    k = kernel_matrix(np.concatenate([x, y]), kernel, 1.3)
    observed = mmd2(k, np.arange(m))
    null = [mmd2(k, np.array(order[:m])) for order in draw_permutations(m + n, m, 60, seed=5)]
    assert result.statistic == pytest.approx(observed, rel=1e-9, abs=1e-12)
    assert np.allclose(result.null, null, rtol=1e-9, atol=1e-12)
    assert result.p_value == (1 + sum(v >= observed for v in null)) / 61
    assert (result.permutations, result.baseline_rows, result.current_rows) == (60, m, n)
    assert result.bandwidth == (1.3 if kernel == "rbf" else None)


def test_median_bandwidth_is_the_pooled_median():
    x, y = batches(3, 30, 41, 6)
    z = np.concatenate([x, y]).astype(np.float64)
    d2 = ((z[:, None, :] - z[None, :, :]) ** 2).sum(-1)[np.triu_indices(len(z), 1)]
    assert zv.drift_test(x, y, permutations=0).bandwidth == pytest.approx(
        np.sqrt(np.median(d2) / 2), rel=1e-12
    )
    # Above the row cap the median is over evenly spaced rows.
    big, other = batches(4, 700, 600, 3)
    pooled = np.concatenate([big, other])
    picked = pooled[(np.arange(1000) * 1300) // 1000]
    assert _engine.mmd_bandwidth(big, other) == _engine.mmd_bandwidth(picked[:1], picked[1:])


def test_draw_permutations_is_the_engine_generator():
    # The first permutation's baseline group decides the labels of column 1.
    x, y = batches(8, 6, 5, 2)
    orders = draw_permutations(11, 6, 3, seed=2**64 - 1)
    values = zv.drift_test(x, y, bandwidth=1.0, permutations=3, seed=2**64 - 1).null
    k = kernel_matrix(np.concatenate([x, y]), "rbf", 1.0)
    assert np.allclose(values, [mmd2(k, np.array(o[:6])) for o in orders], rtol=1e-12)
    assert [sorted(o) for o in orders] == [list(range(11))] * 3


@pytest.mark.parametrize("method", ["mmd", "ks"])
def test_same_bits_on_any_thread_count(method):
    x, y = batches(11, 150, 97, 24, shift=0.05)
    runs = [
        zv.drift_test(x, y, method=method, permutations=200, seed=9, threads=t) for t in (1, 3, 8)
    ]
    for run in runs[1:]:
        assert bits([run.statistic, run.p_value]) == bits([runs[0].statistic, runs[0].p_value])
        assert bits(run.null + run.dimension_p_values) == bits(
            runs[0].null + runs[0].dimension_p_values
        )


def test_block_sums_in_pieces_give_the_bits_of_one_call():
    x, y = batches(12, 70, 51, 7)
    whole = zv.drift_test(x, y, permutations=40, seed=4, threads=2)
    blocks = -(-121 // _engine.mmd_block_rows())
    pieces = b"".join(
        _engine.mmd_block_sums(x, y, "rbf", whole.bandwidth, 40, 4, a, min(a + 3, blocks), 1)
        for a in range(0, blocks, 3)
    )
    values, _ = _engine.mmd_finish(pieces, 70, 51, 40, whole.bandwidth)
    assert bits(values) == bits((whole.statistic,) + whole.null)


@pytest.mark.parametrize(
    "m,n,levels", [(60, 60, None), (37, 52, None), (200, 150, 7), (9, 400, None)]
)
def test_ks_matches_scipy(m, n, levels):
    stats = pytest.importorskip("scipy.stats")
    x, y = batches(m + n, m, n, 6, shift=0.3)
    if levels is not None:  # ties
        x, y = np.round(x * levels) / levels, np.round(y * levels) / levels
    result = zv.drift_test(x, y, method="ks")
    for j in range(6):
        # In binary64, as ours computes: newer scipy keeps float32 input in
        # float32.
        expected = stats.ks_2samp(
            np.asarray(x[:, j], dtype=np.float64), np.asarray(y[:, j], dtype=np.float64)
        )
        # scipy's releases differ in the last bits of the statistic (how the
        # two empirical distributions are differenced), not in its value.
        assert result.dimension_statistics[j] == pytest.approx(expected.statistic, rel=1e-12)
        assert result.dimension_p_values[j] == pytest.approx(expected.pvalue, rel=1e-12, abs=1e-12)
    assert result.adjusted_p_values == pytest.approx(
        stats.false_discovery_control(result.dimension_p_values)
    )


def test_corrections():
    p = [0.01, 0.04, 0.03, 0.5]
    assert _adjusted(p, "fdr") == pytest.approx([0.04, 0.16 / 3, 0.16 / 3, 0.5])
    assert _adjusted(p, "bonferroni") == pytest.approx([0.04, 0.16, 0.12, 1.0])


def words():
    with open(os.path.join(EXAMPLES, "words.vec"), encoding="utf-8") as f:
        next(f)
        return np.array([[float(v) for v in line.split()[1:]] for line in f], dtype=np.float32)


def test_random_halves_of_a_shipped_file_do_not_drift_and_changed_copies_do():
    rows = words()
    p_values = []
    for seed in range(20):
        order = np.random.default_rng(seed).permutation(len(rows))
        half = len(rows) // 2
        p_values.append(
            zv.drift_test(
                rows[order[:half]], rows[order[half:]], permutations=199, seed=seed
            ).p_value
        )
    # Spread over (0, 1], and no more below 0.05 than the 1 in 20 expected.
    assert sum(p < 0.05 for p in p_values) <= 1
    assert 0.3 < sum(p_values) / 20 < 0.7 and max(p_values) > 0.8 and min(p_values) < 0.2
    for changed in (rows + 0.5, rows * 10.0):
        assert zv.drift_test(rows, changed, permutations=499).p_value < 0.01
    assert zv.drift_test(rows, rows + 1.0, method="ks").p_value < 0.01
    assert not zv.drift_test(rows, rows, method="ks").drifted


@pytest.mark.parametrize(
    "kwargs,error,text",
    [
        ({"method": "t"}, ValueError, "method must be"),
        ({"kernel": "linear"}, ValueError, "kernel must be"),
        ({"correction": "holm"}, ValueError, "correction must be"),
        ({"alpha": 1.5}, ValueError, "alpha must be"),
        ({"bandwidth": -1.0}, ValueError, "bandwidth must be a positive"),
        ({"threads": 0}, ValueError, "threads must be"),
    ],
)
def test_bad_options(kwargs, error, text):
    with pytest.raises(error, match=text):
        zv.drift_test([[0.0], [1.0]], [[0.0], [2.0]], **kwargs)


@pytest.mark.parametrize(
    "baseline,current,method,text",
    [
        ([[0.0]], [[0.0], [1.0]], "mmd", "baseline batch needs at least 2 rows"),
        ([[0.0], [1.0]], [[0.0, 1.0], [1.0, 1.0]], "mmd", "baseline rows have 1 values"),
        ([[0.0], [1.0, 2.0]], [[0.0], [1.0]], "ks", "differ in length"),
        ([[0.0], [float("nan")]], [[0.0], [1.0]], "ks", "not NaN"),
        ([], [[0.0]], "ks", "needs at least 1 rows"),
    ],
)
def test_bad_batches(baseline, current, method, text):
    with pytest.raises(ValueError, match=text):
        zv.drift_test(baseline, current, method=method)


def test_progress_counts_the_pairs_and_can_stop():
    x, y = batches(13, 40, 40, 3)
    seen = []
    zv.drift_test(x, y, permutations=10, progress=lambda done, total: seen.append((done, total)))
    assert seen[-1] == (80 * 79 // 2, 80 * 79 // 2)

    def stop(done, total):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        zv.drift_test(x, y, permutations=10, threads=2, progress=stop)


def test_mmd_agrees_with_alibi_detect():
    try:  # alibi-detect 0.13 imports only beside numpy 1 (numba), with torch
        import torch  # noqa: F401
        from alibi_detect import cd
    except ImportError as error:
        pytest.skip(f"alibi-detect with torch: {error}")
    x, y = batches(14, 120, 90, 16, shift=0.1)
    ours = zv.drift_test(x, y, permutations=0)
    detector = cd.MMDDrift(
        x,
        backend="pytorch",
        n_permutations=10,
        device="cpu",
        sigma=np.array([ours.bandwidth], dtype=np.float32),
        configure_kernel_from_x_ref=False,
    )
    assert abs(float(detector.predict(y)["data"]["distance"]) - ours.statistic) < 1e-6
