"""Nothing leaks: every function's success and error paths, run in a loop.

Each path is called a few hundred times after a warm-up.  Memory the
interpreter allocates (tracemalloc) and the process's resident size must
not grow beyond a small slack, and the reference counts of the argument
objects and of every item inside them must be what they were before.
"""
import gc
import os
import sys
import tracemalloc

import pytest

import calls
from calls import HookError, PARAMETERS
from zovudaveviv import _core

WARMUP = 30
LOOPS = 250
TRACED_LOOPS = 100
# Python allocations that may come and go with free lists and caches.
TRACED_SLACK = 32 * 1024
# Every path converts at least 8 KiB of native values per call, so a lost
# buffer would add megabytes over the loop.
RSS_SLACK = 1024 * 1024

SANITIZED = bool(os.environ.get("ZOVUDAVEVIV_SANITIZED"))
PAGE = os.sysconf("SC_PAGE_SIZE")
Panic = None


def resident():
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * PAGE
    except OSError:
        return None


def contents(obj, depth=4):
    """The object and everything inside it, to a fixed depth.

    Small ints and singletons are left out: the interpreter shares them
    process-wide, so their counts say nothing about one call.
    """
    shared = (obj is None or (type(obj) is tuple and not obj) or isinstance(obj, bool)
              or (type(obj) is int and -5 <= obj <= 256))
    found = [] if shared else [obj]
    if depth:
        if isinstance(obj, (list, tuple)):
            for item in obj:
                found += contents(item, depth - 1)
        elif isinstance(obj, dict):
            for key, value in obj.items():
                found += contents(key, depth - 1) + contents(value, depth - 1)
    return found


def panic_type():
    global Panic
    if Panic is None:
        try:
            _core.py_compute_coverage([[1.0], [1.0, 2.0]])
        except BaseException as exc:  # noqa: BLE001
            Panic = type(exc)
    return Panic


def run(fn, args, kwargs, expected):
    """One call; returns its result, or checks it raised `expected`."""
    try:
        result = fn(*args, **kwargs)
    except BaseException as exc:  # noqa: BLE001 - PanicException is a BaseException
        if expected is None or type(exc) is not expected:
            raise
        return None
    assert expected is None, f"no {expected.__name__}"
    return result


def assert_no_growth(call, objects):
    counts = [sys.getrefcount(o) for o in objects]
    for _ in range(WARMUP):
        call()
    # Resident size first, without tracemalloc, whose own records of the
    # blocks alive during a call would count as growth.
    rss = resident()
    for _ in range(LOOPS):
        call()
    rss_growth = resident() - rss if rss is not None else 0
    gc.collect()
    tracemalloc.start()
    traced = tracemalloc.get_traced_memory()[0]
    for _ in range(TRACED_LOOPS):
        call()
    gc.collect()
    traced_growth = tracemalloc.get_traced_memory()[0] - traced
    tracemalloc.stop()
    assert [sys.getrefcount(o) for o in objects] == counts
    assert traced_growth < TRACED_SLACK, traced_growth
    # The sanitizer holds freed memory in quarantine, so resident size only
    # means something in an ordinary build.
    if not SANITIZED:
        assert rss_growth < RSS_SLACK, rss_growth


def check(name, args, kwargs=None, expected=None):
    if not calls.available(name):
        pytest.skip(f"{name} is not built")
    fn = getattr(_core, name)
    kwargs = kwargs or {}
    objects = contents(args) + contents(kwargs)
    assert_no_growth(lambda: run(fn, args, kwargs, expected), objects)


@pytest.mark.parametrize("name", PARAMETERS)
def test_success(name):
    check(name, calls.valid_args()[name])


@pytest.mark.parametrize("name", PARAMETERS)
def test_success_by_keyword(name):
    args = calls.valid_args()[name]
    check(name, (), dict(zip(PARAMETERS[name], args)))


@pytest.mark.parametrize("name", PARAMETERS)
@pytest.mark.parametrize("case", range(5))
def test_binding_error(name, case):
    args, kwargs = calls.binding_errors(name)[case]
    check(name, args, kwargs, TypeError)


@pytest.mark.parametrize("name, index, bad, expected", calls.conversion_errors())
def test_conversion_error(name, index, bad, expected):
    args = list(calls.valid_args()[name])
    args[index] = bad
    check(name, tuple(args), None, expected)


@pytest.mark.parametrize("name, args", calls.own_check_errors())
def test_own_check_error(name, args):
    check(name, args, None, ValueError)


@pytest.mark.parametrize("name, build, message", calls.faults())
def test_fault(name, build, message, capfd):
    if not calls.available(name):
        pytest.skip(f"{name} is not built")
    fn = getattr(_core, name)
    panic = panic_type()
    try:
        fn(*build())
    except panic as exc:
        assert str(exc) == message
    else:
        pytest.fail("no fault")
    # Arguments that change while converted are rebuilt for every call; the
    # others are shared, so their reference counts are checked too.
    args = build()
    fixed = contents(args) if build() == args else []
    shared = args if fixed else None
    assert_no_growth(lambda: run(fn, shared or build(), {}, panic), fixed)
    capfd.readouterr()


def test_resumed_panic(capfd):
    """A PanicException raised by a conversion hook is printed and re-raised."""
    panic = panic_type()

    class Resumes:
        def __float__(self):
            # A fresh instance each time: its traceback leads back to the
            # caller's frame, so keeping it would show as a reference here.
            raise panic("earlier fault")

    rows = calls.batch()
    rows[-1][-1] = Resumes()
    check("py_compute_isotropy", (rows,), None, panic)
    capfd.readouterr()


def test_hook_error_keeps_its_objects():
    """The exception a hook raises goes back to the caller as it was raised."""
    raised = HookError("kept")

    class Raises:
        def __float__(self):
            raise raised

    rows = calls.batch()
    rows[1][5] = Raises()
    before = sys.getrefcount(raised)
    for _ in range(LOOPS):
        try:
            _core.py_compute_isotropy(rows)
        except HookError as exc:
            assert exc is raised
        raised.__traceback__ = None
    assert sys.getrefcount(raised) == before


def buffer_cases():
    np = pytest.importorskip("numpy")
    import array

    rows = calls.batch()
    return [
        ("py_compute_isotropy", (np.array(rows, dtype=np.float32),), None),
        ("py_compute_coverage", (np.array(rows, dtype=np.float64)[:, ::2],), None),
        ("py_quantize_batch", (np.array(rows, dtype=np.float32),), None),
        ("py_quantize_vector", (array.array("f", rows[0] * 4),), None),
        ("py_quantize_vector", (memoryview(array.array("d", rows[1] * 4))[::-1],), None),
        ("py_dequantize_vector", (np.array(calls.int8s(8 * calls.WIDTH), dtype=np.int8), 0.5, 1.0),
         None),
        ("py_dequantize_batch", (np.zeros((4, 2 * calls.WIDTH), dtype=np.int8), [1.0] * 4, [0.0] * 4),
         None),
        ("py_compute_retrieval_metrics", (np.arange(calls.WIDTH, dtype=np.uint64),
                                          array.array("q", range(500)), 10), None),
        # Declined by the buffer read, then refused item by item.
        ("py_dequantize_vector", (np.full(8 * calls.WIDTH, 300, dtype=np.int16), 1.0, 0.0),
         OverflowError),
        ("py_compute_retrieval_metrics", (np.full(calls.WIDTH, -1, dtype=np.int64), [], 1),
         OverflowError),
        ("py_dequantize_vector", (np.ones(8 * calls.WIDTH, dtype=np.float32), 1.0, 0.0), TypeError),
    ]


@pytest.mark.parametrize("case", range(11))
def test_buffer_paths(case):
    name, args, expected = buffer_cases()[case]
    check(name, args, None, expected)
