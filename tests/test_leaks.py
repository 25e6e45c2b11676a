"""Nothing leaks: every function's success and error paths, run in a loop.

Each path is called a few hundred times after a warm-up.  Memory the
interpreter allocates (tracemalloc) and the process's resident size must
not grow beyond a small slack, and the reference counts of the argument
objects and of every item inside them must be what they were before.
"""

import sys

import pytest

from support import calls
from support.calls import PARAMETERS, HookError
from support.leaks import LOOPS, assert_no_growth, contents, run
from support.outcomes import panic_type
from zovudaveviv import _core


def check(name, args, kwargs=None, expected=None):
    if not calls.available(name):
        pytest.skip(f"{name} is not built")
    if name in calls.SLOW:
        pytest.skip(f"{name} is too slow to loop")
    fn = calls.function(name)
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
    fn = calls.function(name)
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
        (
            "py_dequantize_vector",
            (np.array(calls.int8s(8 * calls.WIDTH), dtype=np.int8), 0.5, 1.0),
            None,
        ),
        (
            "py_dequantize_batch",
            (np.zeros((4, 2 * calls.WIDTH), dtype=np.int8), [1.0] * 4, [0.0] * 4),
            None,
        ),
        (
            "py_compute_retrieval_metrics",
            (np.arange(calls.WIDTH, dtype=np.uint64), array.array("q", range(500)), 10),
            None,
        ),
        # Declined by the buffer read, then refused item by item.
        (
            "py_dequantize_vector",
            (np.full(8 * calls.WIDTH, 300, dtype=np.int16), 1.0, 0.0),
            OverflowError,
        ),
        (
            "py_compute_retrieval_metrics",
            (np.full(calls.WIDTH, -1, dtype=np.int64), [], 1),
            OverflowError,
        ),
        ("py_dequantize_vector", (np.ones(8 * calls.WIDTH, dtype=np.float32), 1.0, 0.0), TypeError),
    ]


@pytest.mark.parametrize("case", range(11))
def test_buffer_paths(case):
    name, args, expected = buffer_cases()[case]
    check(name, args, None, expected)
