"""Nothing leaks from the array functions of _engine: their results, their
threaded paths (search's included; with the lock held over a borrowed array,
and released over a converted copy) and their error paths, run in the leak
loop of support/leaks.py (test_leaks.py runs the call table through it)."""

import pytest

np = pytest.importorskip("numpy")

from support.leaks import assert_no_growth, contents, run  # noqa: E402
from support.outcomes import panic_type  # noqa: E402
from zovudaveviv import _engine  # noqa: E402

# 8 KiB or more of native values per call, so a lost buffer shows.
BORROWED = np.random.default_rng(1).standard_normal((600, 256)).astype(np.float32)
CODES = np.random.default_rng(2).integers(-128, 128, (600, 256)).astype(np.int8)
SCALES = np.random.default_rng(3).random(600).astype(np.float32)
OFFSETS = np.random.default_rng(4).random(600)
IDS = [f"doc{i}" for i in range(600)]
LISTED = BORROWED[:40].tolist()


CASES = {
    "quantize borrowed, threads": (_engine.quantize_array, (BORROWED, 4), None),
    "quantize copied, threads": (_engine.quantize_array, (BORROWED.astype(np.float64), 4), None),
    "quantize list": (_engine.quantize_array, (LISTED, 1), None),
    "quantize ragged": (_engine.quantize_array, (LISTED[:3] + [[1.0]], 1), ValueError),
    "quantize bad item": (_engine.quantize_array, (LISTED[:3] + [["x"]], 1), TypeError),
    "dequantize borrowed, threads": (_engine.dequantize_array, (CODES, SCALES, OFFSETS, 4), None),
    "dequantize copied, threads": (
        _engine.dequantize_array,
        (CODES.astype(np.int16), SCALES, OFFSETS, 4),
        None,
    ),
    "dequantize lengths": (_engine.dequantize_array, (CODES, SCALES[:5], OFFSETS, 1), ValueError),
    "dequantize range": (
        _engine.dequantize_array,
        (CODES.astype(np.int16) * 2, SCALES, OFFSETS, 1),
        OverflowError,
    ),
    "rank": (_engine.rank_and_diversify_arrays, (IDS, BORROWED, 50, SCALES, None, OFFSETS), None),
    "rank list rows": (
        _engine.rank_and_diversify_arrays,
        (IDS[:40], LISTED, 40, None, SCALES[:40], None),
        None,
    ),
    "rank lengths": (
        _engine.rank_and_diversify_arrays,
        (IDS, BORROWED, 5, SCALES[:3], None, None),
        ValueError,
    ),
    "rank bad id": (
        _engine.rank_and_diversify_arrays,
        (IDS[:5] + [5], BORROWED[:6], 5, None, None, None),
        TypeError,
    ),
    "rank nan": (
        _engine.rank_and_diversify_arrays,
        (IDS, BORROWED, 5, np.full(600, np.nan), None, None),
        "panic",
    ),
    "search borrowed, threads": (
        _engine.search,
        (BORROWED[:30], BORROWED, None, None, 5, "cosine", 4, None),
        None,
    ),
    "search codes, l2": (
        _engine.search,
        (LISTED[:3], CODES, SCALES, OFFSETS.astype(np.float32), 700, "l2", 1, None),
        None,
    ),
    "search widths": (
        _engine.search,
        (LISTED[:3], CODES[:, :5], None, None, 2, "ip", 1, None),
        ValueError,
    ),
    "search lengths": (
        _engine.search,
        (LISTED[:3], CODES, SCALES[:9], OFFSETS, 2, "ip", 1, None),
        ValueError,
    ),
    "search metric": (
        _engine.search,
        (LISTED[:3], BORROWED, None, None, 2, "dot", 1, None),
        ValueError,
    ),
    "search progress": (
        _engine.search,
        (LISTED[:3], BORROWED, None, None, 2, "ip", 2, lambda done, total: 1 / 0),
        ZeroDivisionError,
    ),
}


@pytest.mark.parametrize("case", list(CASES))
def test_no_growth(case):
    fn, args, expected = CASES[case]
    if expected == "panic":
        expected = panic_type()
    assert_no_growth(lambda: run(fn, args, {}, expected), contents(args))
