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

from support import calls
from support.outcomes import outcome
from support.processes import run_python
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
    # The finisher's block sums are those of the block-sums row.
    mmd_sums = (
        calls.function("mmd_block_sums")(
            calls.batch(5, 30, 1), calls.batch(5, 30, 2), "rbf", 1.5, 20, 3
        )
        if calls.available("mmd_block_sums")
        else b""
    )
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
        "py_compute_reranker_metrics": (
            calls.strings(60),
            calls.floats(60),
            calls.strings(9, "d0"),
            40,
        ),
        "kernel_path": (),
        "kernel_paths": (),
        "thread_count": (-1,),
        "isotropy": (calls.batch(6, 40), 2),
        "coverage": (calls.batch(6, 40), 2),
        "distinctiveness": (calls.batch(6, 40), 2),
        "quality_score": (calls.batch(6, 40), 2),
        "quality_report": (calls.batch(6, 40), 2),
        "drift": (calls.batch(5, 30, 1), calls.batch(5, 30, 2), 2),
        "pair_sums_block": (calls.batch(4, 30), calls.batch(3, 30, 1), 0, 4),
        "pair_abs_block": (calls.batch(4, 30), calls.batch(3, 30, 1), 0, 4),
        "pair_sqdev_block": (calls.batch(4, 30), calls.batch(3, 30, 1), 0, 4, 0.25),
        "column_sums_block": (calls.batch(5, 30),),
        "column_sqdev_block": (calls.batch(5, 30), calls.floats(30)),
        "finish_isotropy": (3.5, 6, 40),
        "distinctiveness_mean": (1.5, 6, 40),
        "finish_distinctiveness": (0.125, 2.5, 6, 40),
        "coverage_means": (calls.float64s(calls.floats(30)), 5),
        "finish_coverage": (calls.float64s(calls.floats(30)), 5),
        "finish_quality_score": (6, (0.5, 0.25, 0.75)),
        "finish_drift": (6, (0.5, 0.25, 0.75), 5, (0.375, 0.5, 0.625)),
        "trec_evaluate": calls.engine_trec_args(*calls.trec_inputs(3, 40)),
        "trec_judgements": (calls.trec_inputs(3, 40)[1], "qrels"),
        "trec_measures": (),
        "quantize_array": (calls.batch(4, 50), 2),
        "dequantize_array": ([calls.int8s(50)] * 3, [0.5, 1.0, 2.0], [0.0, -1.0, 1.0], 2),
        "shortest_rows": (calls.batch(4, 50), ","),
        "rank_and_diversify_arrays": (
            calls.strings(8),
            calls.batch(8, 16),
            5,
            calls.floats(8, 1),
            None,
            calls.floats(8, 2),
        ),
        "search": (
            calls.batch(3, 16),
            calls.batch(20, 16, seed=1),
            None,
            None,
            4,
            "cosine",
            2,
            None,
            None,
        ),
        "search_index": (calls.batch(20, 16, seed=1), None, None, "ip", 2),
        "mmd_bandwidth": (calls.batch(5, 30, 1), calls.batch(5, 30, 2)),
        "mmd_block_rows": (),
        "mmd_block_sums": (
            calls.batch(5, 30, 1),
            calls.batch(5, 30, 2),
            "rbf",
            1.5,
            20,
            3,
            0,
            None,
            2,
        ),
        "mmd_finish": (mmd_sums, 5, 5, 20, 1.5),
        "ks_test": (calls.batch(5, 30, 1), calls.batch(5, 30, 2), 2),
        "sign_flip_test": (calls.float64s(calls.floats(70)), 35, 200, 3, 2),
        "bootstrap_test": (calls.float64s(calls.floats(70)), 35, 200, 3, 2),
    }
    return args


def test_small_args_cover_the_call_table():
    assert set(small_args()) == set(calls.PARAMETERS) - calls.MEASUREMENTS


def work():
    """(function, args) pairs: successes, errors and faults."""
    items = []
    for name, args in small_args().items():
        if calls.available(name):
            fn = calls.function(name)
            items.append((fn, args))
            items.append((fn, with_hooks(args)))
    errors = [
        ("py_compute_isotropy", ([[1.0, Hooked(2.0)], [1.0, "x"]],)),
        ("py_compute_coverage", ([[1.0, Hooked(2.0)], [1.0, 2.0, 3.0]],)),
        ("py_compute_retrieval_metrics", ([Hooked(3), 4], [4], -1)),
        ("py_dequantize_batch", ([[1, Hooked(2)]], [1.0, 2.0], [0.0])),
        (
            "py_rank_and_diversify_results",
            ([("a", {"bm25": math.nan}, []), ("b", {"bm25": Hooked(1.0)}, [])], 2),
        ),
        ("py_compute_reranker_metrics", (["a", "b"], [Hooked(1.0)], [], 1)),
        ("coverage", ([[1.0, Hooked(2.0)], [1.0, 2.0, 3.0]], 2)),
        ("drift", ([[1.0, Hooked(2.0)]], [[1.0, "x"]], 2)),
        ("pair_sums_block", ([[1.0, Hooked(2.0)]], [[1.0, 2.0]], 0, 2**64)),
        ("finish_drift", (1, (Hooked(1.0), 2.0), 1, (1.0, 2.0, 3.0))),
        ("quantize_array", ([[1.0, Hooked(2.0)], [1.0]], 2)),
        ("dequantize_array", ([[1, Hooked(2)]], [1.0, 2.0], [0.0], 2)),
        (
            "rank_and_diversify_arrays",
            (["a", "b"], [[1.0], [Hooked(2.0)]], 2, [math.nan, 1.0], None, None),
        ),
    ]
    for name, args in errors:
        if calls.available(name):
            items.append((calls.function(name), args))
    return items


@pytest.fixture
def fast_switching():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


def test_concurrent_calls_match_serial_calls(fast_switching, capfd):
    items = work()
    expected = [outcome(fn, *args) for fn, args in items]
    assert any(kind == "PanicException" for kind, _ in expected)
    results = [None] * THREADS
    barrier = threading.Barrier(THREADS)

    def worker(t):
        barrier.wait()
        got = []
        for r in range(ROUNDS):
            # Each thread walks the items from a different starting point.
            for i in range(len(items)):
                j = (i + t * 5 + r) % len(items)
                fn, args = items[j]
                got.append((j, outcome(fn, *args)))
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
        [[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]]
    )
    assert inner == [1.0, 1.0]
