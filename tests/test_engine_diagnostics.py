"""The engine's measurements of the machine, which benchmarks rely on: the
core clock and the pair kernel's own time."""

import platform

import pytest

from support.processes import interrupt
from zovudaveviv import _engine


def test_clock_is_measured_on_x86_64():
    hz = _engine.measure_clock()
    if platform.machine() in ("x86_64", "AMD64"):
        assert isinstance(hz, float) and 1e8 < hz < 1e11
    else:
        assert hz is None


def test_pair_kernel_time():
    assert isinstance(_engine.time_pair_kernel(33, 70, 2), float)
    assert _engine.time_pair_kernel(n=2, d=1, repeats=1) >= 0.0


@pytest.mark.parametrize(
    "n, d, repeats, message",
    [
        (1, 5, 1, "n must be at least 2, d and repeats at least 1"),
        (5, 0, 1, "n must be at least 2, d and repeats at least 1"),
        (5, 5, 0, "n must be at least 2, d and repeats at least 1"),
        (2**20, 2**9, 1, "n * d must be at most 2**28"),
        (2**63, 2**63, 1, "n * d must be at most 2**28"),
        (2, 1, 2**63 - 1, "n * n * d * repeats must be at most 2**40"),
        (4096, 512, 2**7 + 1, "n * n * d * repeats must be at most 2**40"),
    ],
)
def test_pair_kernel_sizes_refused(n, d, repeats, message):
    with pytest.raises(ValueError) as info:
        _engine.time_pair_kernel(n, d, repeats)
    assert str(info.value) == message


def test_pair_kernel_arguments_are_bound_by_name():
    with pytest.raises(TypeError, match=r"^argument 'd': "):
        _engine.time_pair_kernel(2, "5", 1)
    with pytest.raises(TypeError, match=r"^measure_clock\(\) takes 0 positional arguments"):
        _engine.measure_clock(1)


def test_pair_kernel_stops_on_ctrl_c():
    # The most work it accepts: many seconds on any path.
    out, err, sent = interrupt(
        """
        import time
        from zovudaveviv import _engine
        print("ready", flush=True)
        try:
            _engine.time_pair_kernel(4096, 512, 2 ** 7)
        except KeyboardInterrupt:
            print("interrupted", time.time(), flush=True)
    """,
        after=0.3,
    )
    word, when = out.split()
    assert word == "interrupted", err
    # Within a look-in interval or two; generous for a loaded machine.
    assert float(when) - sent < 1.0
