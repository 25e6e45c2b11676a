"""Threads: every function called from several threads at once gives what
it gives when called alone.

Calls hold the interpreter lock, but conversion runs Python hooks, so with
a tiny switch interval other threads run (and call the module) in the
middle of a conversion.  Error and fault paths are mixed in.
"""
import math
import sys
import threading

import pytest

import calls
from conftest import run_python
from zovudaveviv import _core

THREADS = 6
ROUNDS = 15


class Hooked:
    """A number converted through Python code."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value

    def __index__(self):
        return int(self.value)


def with_hooks(value):
    """The same structure with every few numbers behind a Python hook."""
    if isinstance(value, list):
        return [with_hooks(v) for v in value]
    if isinstance(value, tuple):
        return tuple(with_hooks(v) for v in value)
    if isinstance(value, dict):
        return {k: with_hooks(v) for k, v in value.items()}
    if type(value) in (int, float) and hash(value) % 3 == 0:
        return Hooked(value)
    return value


def small_args():
    """Valid calls of every function, a few hundred numbers each."""
    args = {
        "py_compute_isotropy": (calls.batch(6, 40),),
        "py_compute_coverage": (calls.batch(6, 40),),
        "py_compute_distinctiveness": (calls.batch(6, 40),),
        "py_detect_drift": (calls.batch(5, 30, 1), calls.batch(5, 30, 2)),
        "py_compute_retrieval_metrics": (calls.ids(80), calls.ids(30, 1030), 50),
        "py_compute_quality_score": (calls.batch(6, 40),),
        "py_quantize_vector": (calls.floats(300),),
        "py_dequantize_vector": (calls.int8s(300), 0.5, -1.0),
        "py_quantize_batch": (calls.batch(4, 50),),
        "py_dequantize_batch": ([calls.int8s(50)] * 3, [0.5, 1.0, 2.0], [0.0, -1.0, 1.0]),
        "py_rank_and_diversify_results": (calls.candidates(8, 16), 5),
        "py_compute_reranker_metrics": (calls.strings(60), calls.floats(60), calls.strings(9, "d0"),
                                        40),
    }
    return args


def work():
    """(function, args) pairs: successes, errors and faults."""
    items = []
    for name, args in small_args().items():
        if calls.available(name):
            fn = getattr(_core, name)
            items.append((fn, args))
            items.append((fn, with_hooks(args)))
    errors = [
        ("py_compute_isotropy", ([[1.0, Hooked(2.0)], [1.0, "x"]],)),
        ("py_compute_coverage", ([[1.0, Hooked(2.0)], [1.0, 2.0, 3.0]],)),
        ("py_compute_retrieval_metrics", ([Hooked(3), 4], [4], -1)),
        ("py_dequantize_batch", ([[1, Hooked(2)]], [1.0, 2.0], [0.0])),
        ("py_rank_and_diversify_results",
         ([("a", {"bm25": math.nan}, []), ("b", {"bm25": Hooked(1.0)}, [])], 2)),
        ("py_compute_reranker_metrics", (["a", "b"], [Hooked(1.0)], [], 1)),
    ]
    for name, args in errors:
        if calls.available(name):
            items.append((getattr(_core, name), args))
    return items


def outcome(fn, args):
    try:
        return repr(fn(*args))
    except BaseException as exc:  # noqa: BLE001 - PanicException is a BaseException
        return f"{type(exc).__module__}.{type(exc).__qualname__}: {exc}"


@pytest.fixture
def fast_switching():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


def test_concurrent_calls_match_serial_calls(fast_switching, capfd):
    items = work()
    expected = [outcome(fn, args) for fn, args in items]
    assert any("PanicException" in e for e in expected)
    results = [None] * THREADS
    barrier = threading.Barrier(THREADS)

    def worker(t):
        barrier.wait()
        got = []
        for r in range(ROUNDS):
            # Each thread walks the items from a different starting point.
            for i in range(len(items)):
                j = (i + t * 5 + r) % len(items)
                got.append((j, outcome(*items[j])))
        results[t] = got

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for got in results:
        assert got is not None
        for j, out in got:
            assert out == expected[j]
    capfd.readouterr()


def test_first_faults_in_many_threads_share_one_type():
    # The fault exception type is made when first needed; threads that fault
    # for the first time together must all get the same type.
    proc = run_python(
        """
        import sys, threading
        sys.setswitchinterval(1e-6)
        from zovudaveviv import _core

        class Slow:
            def __float__(self):
                return 1.0

        barrier = threading.Barrier(8)
        types = []

        def worker():
            barrier.wait()
            try:
                _core.py_compute_coverage([[Slow()] * 50, [1.0] * 51])
            except BaseException as exc:
                types.append(type(exc))

        threads = [threading.Thread(target=worker) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(len(types), len(set(map(id, types))), types[0].__module__, types[0].__name__)
        """
    )
    assert proc.stdout.split() == ["8", "1", "pyo3_runtime", "PanicException"], proc.stderr


def test_hooks_calling_the_module_from_other_threads(fast_switching):
    # A hook that starts a thread calling the module and waits for it: the
    # nested calls run while the outer conversion is suspended.
    inner = []

    class Joins:
        def __init__(self, value):
            self.value = value

        def __float__(self):
            def other():
                inner.append(_core.py_compute_isotropy([[1.0, 0.0], [0.0, 1.0]]))
            thread = threading.Thread(target=other)
            thread.start()
            thread.join()
            return self.value

    rows = [[Joins(1.0), 0.0], [0.0, Joins(1.0)], [1.0, 1.0]]
    assert _core.py_compute_isotropy(rows) == _core.py_compute_isotropy(
        [[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]])
    assert inner == [1.0, 1.0]
