"""Hostile arguments to zovudaveviv._engine: clear errors, never a crash or a
silently wrong sum."""

import os
import struct
import subprocess
import sys

import pytest

from zovudaveviv import _engine

LAST = 2**64 - 1
ROWS = [[1.0, 2.0], [3.0, 4.0]]
COLUMNS = [[1.0, 2.0], [3.0, 5.0]]


def _raise(*_):
    raise ZeroDivisionError("from progress")


@pytest.mark.parametrize(
    "call, error, message",
    [
        # A block whose positions would run past 2**64 - 1 wraps round to the
        # first rows and pairs them wrongly: it is refused.
        (
            lambda: _engine.pair_sums_block(ROWS, COLUMNS, 0, LAST),
            OverflowError,
            "column_offset + len(columns) must be below 2**64",
        ),
        (
            lambda: _engine.pair_sums_block(ROWS, COLUMNS, LAST - 1, LAST),
            OverflowError,
            "row_offset + len(rows) must be below 2**64",
        ),
        (
            lambda: _engine.pair_sqdev_block(ROWS, COLUMNS, LAST, LAST, 0.5),
            OverflowError,
            "row_offset + len(rows) must be below 2**64",
        ),
        (lambda: _engine.pair_sums_block(ROWS, COLUMNS, 0, 2**64), OverflowError, None),
        (
            lambda: _engine.pair_sums_block(ROWS, COLUMNS, 1.0, 0),
            TypeError,
            "argument 'row_offset': 'float' object cannot be interpreted as an integer",
        ),
        (
            lambda: _engine.pair_sums_block(ROWS, COLUMNS, 0, 0, None, None, None),
            TypeError,
            "pair_sums_block() takes 6 positional arguments but 7 were given",
        ),
        (
            lambda: _engine.column_sqdev_block(ROWS, [0.0, 0.0], b"\0" * 8),
            ValueError,
            "argument 'acc': expected 2 float64 values, got 8 bytes",
        ),
        (
            lambda: _engine.coverage_means(b"\0" * 15, 2),
            ValueError,
            "argument 'column_sums': 15 bytes are not float64 values",
        ),
        (
            lambda: _engine.finish_drift(1, (1.0, 2.0, 3.0), -1, (1.0, 2.0, 3.0)),
            OverflowError,
            None,
        ),
        (
            lambda: _engine.finish_drift(1, (1.0,), 1, (1.0, 2.0, 3.0)),
            ValueError,
            "argument 'baseline_metrics': expected (isotropy, coverage, distinctiveness), got 1 values",
        ),
        (
            lambda: _engine.isotropy(ROWS, threads=-2),
            ValueError,
            "threads must be at least 1, or -1 for all cores, got -2",
        ),
        (
            lambda: _engine.isotropy(ROWS, threads=-(2**70)),
            ValueError,
            "threads must be at least 1, or -1 for all cores, got -1180591620717411303424",
        ),
        (lambda: _engine.isotropy(ROWS, threads=2**70), OverflowError, None),
        (
            lambda: _engine.isotropy(ROWS, threads=2.0),
            TypeError,
            "argument 'threads': 'float' object cannot be interpreted as an integer",
        ),
        (
            lambda: _engine.isotropy(ROWS, progress=1),
            TypeError,
            "argument 'progress': expected a callable or None",
        ),
        (
            lambda: _engine.quality_report([[1.0, 2.0]] * 3000, threads=4, progress=_raise),
            ZeroDivisionError,
            "from progress",
        ),
        (
            lambda: _engine.quantize_array(ROWS, 0),
            ValueError,
            "threads must be at least 1, or -1 for all cores, got 0",
        ),
        (lambda: _engine.thread_count(2**64), OverflowError, None),
        (
            lambda: _engine.rank_and_diversify_arrays(["a", "b"], ROWS, -1, None, None, None),
            OverflowError,
            None,
        ),
    ],
)
def test_hostile_arguments(call, error, message):
    with pytest.raises(error) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def _sums(offsets):
    absolute, signed = _engine.pair_sums_block(ROWS, COLUMNS, *offsets)
    return struct.unpack("2d", absolute), struct.unpack("2d", signed)


@pytest.mark.parametrize("far", [LAST - 2, 2**63])
def test_offsets_near_the_top_pair_as_at_zero(far):
    # Rows and columns at the same high position pair exactly as at 0.
    assert _sums((far, far)) == _sums((0, 0))


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: _engine.finish_isotropy(1.0, 0, 3), 0.0),
        (lambda: _engine.distinctiveness_mean(1.0, 1, 3), 0.0),
        (lambda: _engine.finish_coverage(b"\0" * 16, 0), 0.0),
        (lambda: _engine.finish_coverage(b"", 5), 0.0),
        (lambda: _engine.coverage_means(b"", 0), []),
        (lambda: _engine.finish_quality_score(0, (1.0, 1.0, 1.0)), 0.0),
        (lambda: _engine.pair_sums_block([], COLUMNS, LAST, 0), (b"", b"")),
    ],
)
def test_empty_counts_finish_to_zero(call, expected):
    assert call() == expected


_PEAK = r"""
import sys, numpy as np, zovudaveviv as Z
def peak():
    for line in open("/proc/self/status"):
        if line.startswith("VmPeak:"):
            return int(line.split()[1])
batch = np.ones((20000, 1), np.float32)
Z.quantize_array(batch[:2], threads=1)
before = peak()
codes = Z.quantize_array(batch, threads=int(sys.argv[1]))
Z.dequantize_array(codes.codes, codes.scales, codes.offsets, threads=int(sys.argv[1]))
print(peak() - before)
"""


def _peak_growth(threads):
    done = subprocess.run(
        [sys.executable, "-c", _PEAK, str(threads)],
        capture_output=True,
        text=True,
        check=True,
        timeout=120,
    )
    return int(done.stdout)


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
def test_array_threads_are_capped():
    pytest.importorskip("numpy")
    # Every thread started maps a stack; a huge count asked for must start
    # no more threads than the cap, not one per row of the batch.
    assert _peak_growth(2**40) < 2 * _peak_growth(1024)
