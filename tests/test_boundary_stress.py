"""The boundary under attack: shutdown, exhausted memory, the garbage
collector, misaligned or changing buffers, and errors of hooks.

Whatever crashes is run in a child interpreter, so that a crash is a failed
test and not a lost run; limits on memory are set with RLIMIT_AS in the
child only (and skipped under the sanitizer, which reserves address space
beyond any useful limit).
"""

import os
import subprocess
import sys
import traceback

import pytest

from support.processes import TESTS, run_python
from support.sanitizer import unless_sanitized
from zovudaveviv import _core, _engine

np = pytest.importorskip("numpy")

needs_memory_limit = unless_sanitized(
    "the sanitizer reserves address space beyond any useful limit"
)

# Sets RLIMIT_AS to the child's current size plus `headroom` bytes.
LIMIT = """
import resource

def limit_memory(headroom):
    usage = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (usage + headroom, resource.RLIM_INFINITY))

def unlimit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
"""


def clean_exit(proc):
    return proc.returncode == 0 and "FATAL" not in proc.stderr and "Abort" not in proc.stderr


# ---------------------------------------------------------------------------
# Interpreter shutdown while a daemon thread waits inside a conversion hook

SHUTDOWN = """
import threading, time, math, sys
import zovudaveviv._core as core

class Slow:
    def __float__(self):
        time.sleep(0.02)
        return 1.0
    def __index__(self):
        time.sleep(0.02)
        return 1

class Fresh:  # a sequence whose items exist only while they are converted
    def __len__(self):
        return 3
    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        return Slow()

calls = {
    "fsum": lambda: math.fsum([Slow(), Slow()]),
    "fresh": lambda: core.py_quantize_vector(Fresh()),
    "fresh rows": lambda: core.py_compute_coverage([[1.0, 1.0], Fresh(), Fresh()]),
    "fresh ids": lambda: core.py_dequantize_vector(Fresh(), 1.0, 0.0),
    "vector": lambda: core.py_quantize_vector([Slow(), 2.0, Slow()]),
    "batch": lambda: core.py_compute_isotropy(((1.0, 0.0), [Slow(), 1.0])),
    "ids": lambda: core.py_compute_retrieval_metrics(range(3), [Slow()], 2),
    "scores": lambda: core.py_rank_and_diversify_results([("a", {"bm25": Slow()}, [1.0])], 1),
}

def worker(call):
    while True:
        call()

for name in sys.argv[1:]:
    for _ in range(3):
        threading.Thread(target=worker, args=(calls[name],), daemon=True).start()
time.sleep(0.05)
"""


@unless_sanitized(
    "AddressSanitizer cannot follow the forced unwind of "
    "pthread_exit: frames it passes without a landing pad stay poisoned"
)
@pytest.mark.parametrize(
    "calls",
    [["fsum"], ["fresh"], ["fresh rows", "fresh ids"], ["vector", "batch", "ids", "scores"]],
)
def test_exit_while_daemon_threads_wait_in_hooks(calls):
    # A daemon thread that wants the lock back after finalisation began is
    # ended by a forced unwind through the module's frames: like math.fsum,
    # the process must still exit cleanly.
    for _ in range(6):
        proc = subprocess.run(
            [sys.executable, "-c", SHUTDOWN, *calls], capture_output=True, text=True, timeout=120
        )
        assert clean_exit(proc), (proc.returncode, proc.stderr[-2000:])


# ---------------------------------------------------------------------------
# Faults under exhausted memory


def test_fault_type_exists_before_the_first_fault():
    # Made when a module is initialised, and one type for both modules
    # (here made by _engine, imported first, and found by _core).
    proc = run_python(
        """
        import zovudaveviv._engine
        import zovudaveviv._core as core
        types = [c for c in BaseException.__subclasses__() if c.__name__ == "PanicException"]
        print([c.__module__ for c in types])
        try:
            core.py_compute_coverage([[1.0], [1.0, 2.0]])
        except BaseException as exc:
            print(type(exc) is types[0])
        """
    )
    assert proc.stdout.split() == ["['pyo3_runtime']", "True"], proc.stderr


@needs_memory_limit
@pytest.mark.parametrize("spare", [1, 3, 10])
def test_first_fault_with_memory_exhausted(spare):
    # Memory is filled to the brim, then `spare` small blocks are given back:
    # the first fault of the process must still reach the caller (as the
    # fault, or as MemoryError when not even its message fits).
    proc = run_python(
        LIMIT
        + f"""
import zovudaveviv._core as core
args = [[1.0], [1.0, 2.0]]
limit_memory(32 << 20)
big, small = [], []
for make, into in ((lambda: bytearray(1 << 16), big), (lambda: bytes(1000), small),
                   (lambda: (None,), small)):
    try:
        while True:
            into.append(make())
    except MemoryError:
        pass
del small[-{spare}:]
try:
    core.py_compute_coverage(args)
    outcome = "no error"
except BaseException as exc:
    outcome = type(exc).__name__
del big, small
unlimit_memory()
print(outcome)
"""
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() in ("PanicException", "MemoryError"), proc.stderr[-2000:]
    assert "uncaught panic" not in proc.stderr


@needs_memory_limit
@pytest.mark.parametrize(
    "name, make_args",
    [
        ("py_quantize_vector", "(np.linspace(0, 1, n, dtype=np.float32),)"),
        ("py_dequantize_vector", "(np.arange(n, dtype=np.int64) % 200 - 100, 0.5, 1.0)"),
        ("py_quantize_batch", "(np.linspace(0, 1, n, dtype=np.float32).reshape(-1, 10),)"),
        (
            "py_dequantize_batch",
            "(np.zeros((n // 10, 10), np.int8), [0.5] * (n // 10), [1.0] * (n // 10))",
        ),
    ],
)
def test_memory_exhausted_while_building_the_result(name, make_args):
    # Wherever memory runs out (converting, computing or building the
    # result), the caller gets MemoryError, and nothing goes through the
    # excepthook or into sys.last_value.
    proc = run_python(
        LIMIT
        + f"""
import sys
import numpy as np
import zovudaveviv._core as core
n = 2_000_000
args = {make_args}
sys.excepthook = lambda *info: print("excepthook", info[0].__name__)
outcomes = set()
headroom = 0
while "ok" not in outcomes and headroom < 400 * n:
    limit_memory(headroom)
    headroom += 2 * n
    try:
        core.{name}(*args)
        outcomes.add("ok")
    except BaseException as exc:
        outcomes.add(type(exc).__name__)
    unlimit_memory()
print(sorted(outcomes), hasattr(sys, "last_value"))
"""
    )
    assert proc.stdout.strip() == "['MemoryError', 'ok'] False", (proc.stdout, proc.stderr[-2000:])
    assert "internal fault" not in proc.stderr


# ---------------------------------------------------------------------------
# The garbage collector never sees a half-built result


def test_results_are_complete_when_the_collector_looks():
    proc = run_python(
        """
        import gc
        import zovudaveviv._core as core

        def walk(phase, info):
            if phase == "start":
                for o in gc.get_objects():
                    if type(o) in (list, dict, tuple):
                        for item in (o.items() if type(o) is dict else o):
                            pass

        batch = [[float(i % 7), 1.0, 2.0, float(i % 5)] for i in range(300)]
        q = core.py_quantize_batch(batch)
        scales = [p["scale"] for p in q["params"]]
        offsets = [p["offset"] for p in q["params"]]
        candidates = [(str(i), {"bm25": float(i % 3), "semantic": 0.5}, row)
                      for i, row in enumerate(batch)]
        ids = [c[0] for c in candidates]
        bm25 = [c[1]["bm25"] for c in candidates]
        try:
            from zovudaveviv._engine import rank_and_diversify_arrays
        except ImportError:
            rank_and_diversify_arrays = lambda *args: None
        gc.callbacks.append(walk)
        gc.set_threshold(1)
        for _ in range(3):
            core.py_dequantize_batch(q["values"], scales, offsets)
            core.py_quantize_batch(batch)
            core.py_dequantize_vector(q["values"][0] * 100, 0.5, 1.0)
            core.py_quantize_vector(batch[0] * 100)
            core.py_rank_and_diversify_results(candidates, 50)
            rank_and_diversify_arrays(ids, batch, 50, bm25, None, bm25)
        gc.callbacks.remove(walk)
        print("ok")
        """
    )
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", (
        proc.returncode,
        proc.stderr[-2000:],
    )


# ---------------------------------------------------------------------------
# Buffers: misaligned, changed or resized by a later argument's hook


def test_misaligned_buffers_read_like_lists():
    # Under the undefined-behaviour sanitizer a misaligned read ends the
    # process, hence the child.
    proc = run_python(
        """
        import numpy as np
        import zovudaveviv._core as core

        def misaligned(dtype, count):
            raw = bytearray(np.dtype(dtype).itemsize * count + 1)
            a = np.frombuffer(raw, dtype, count, offset=1)
            a[:] = (np.arange(count) % 7 + 1).astype(dtype)
            assert a.ctypes.data % a.dtype.alignment != 0
            return a

        f32 = misaligned(np.float32, 24)
        f64 = misaligned(np.float64, 24)
        i64 = misaligned(np.int64, 24)
        checks = [
            (core.py_quantize_vector, f32), (core.py_quantize_vector, f64),
            (core.py_compute_isotropy, f32.reshape(4, 6)),
            (core.py_quantize_batch, f32.reshape(6, 4)),
            (core.py_compute_coverage, f64.reshape(3, 8)),
            (core.py_dequantize_vector, i64, 0.5, 1.0),
            (core.py_compute_retrieval_metrics, i64, i64[:3], 5),
        ]
        for fn, *args in checks:
            as_lists = [a.tolist() if isinstance(a, np.ndarray) else a for a in args]
            assert repr(fn(*args)) == repr(fn(*as_lists)), fn.__name__
        print("ok")
        """
    )
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", (
        proc.returncode,
        proc.stderr[-2000:],
    )


class Hook:
    """A number whose conversion first runs `action`."""

    def __init__(self, value, action):
        self.value, self.action = value, action

    def __float__(self):
        self.action()
        return float(self.value)


def test_later_hook_cannot_change_an_earlier_array():
    rng = np.random.default_rng(7)
    base = rng.standard_normal((16, 8)).astype(np.float32)
    current = rng.standard_normal((16, 8)).astype(np.float32)
    expected = _core.py_detect_drift(base.tolist(), current.tolist())
    rows = current.tolist()
    rows[3][2] = Hook(rows[3][2], lambda: base.__setitem__(slice(None), current))
    assert _core.py_detect_drift(base, rows) == expected

    values = np.arange(-20, 20, dtype=np.int8).reshape(4, 10)
    expected = _core.py_dequantize_batch(values.tolist(), [0.5] * 4, [1.0] * 4)
    scales = [0.5, 0.5, Hook(0.5, lambda: values.fill(7)), 0.5]
    assert _core.py_dequantize_batch(values, scales, [1.0] * 4) == expected


class Index:
    """An integer whose conversion first runs `action`."""

    def __init__(self, value, action):
        self.value, self.action = value, action

    def __index__(self):
        self.action()
        return self.value


def engine_array_calls():
    """A call with a later hook that changes an earlier argument, and the
    same call on the values before the change, for each case."""
    rng = np.random.default_rng(11)
    x = rng.standard_normal((40, 24)).astype(np.float32)
    codes = rng.integers(-128, 128, (40, 24)).astype(np.int8)
    scales = [0.25] * 40
    ids = [f"d{i}" for i in range(40)]
    bm25 = rng.random(40).astype(np.float32)

    def quantize():
        batch = x.copy()
        return _engine.quantize_array(batch, Index(2, lambda: batch.fill(7)))

    def dequantize():
        values = codes.copy()
        hooked = scales[:3] + [Hook(0.25, lambda: values.fill(3))] + scales[4:]
        return _engine.dequantize_array(values, hooked, [1.0] * 40, 2)

    def rank(dtype, change):
        def call():
            rows, names = x.astype(dtype), list(ids)
            hook = Index(5, lambda: change(rows, names))
            return _engine.rank_and_diversify_arrays(names, rows, hook, bm25, None, None)

        return call

    def plain_rank():
        return _engine.rank_and_diversify_arrays(ids, x, 5, bm25, None, None)

    cases = [
        pytest.param(quantize, lambda: _engine.quantize_array(x, 2), id="quantize_array"),
        pytest.param(
            dequantize,
            lambda: _engine.dequantize_array(codes, scales, [1.0] * 40, 2),
            id="dequantize_array",
        ),
    ]
    changes = {"rows": lambda rows, names: rows.fill(1.0), "ids": lambda rows, names: names.clear()}
    for dtype in (np.float32, np.float64):
        for what, change in changes.items():
            name = f"rank_and_diversify_arrays-{np.dtype(dtype).name}-{what}"
            cases.append(pytest.param(rank(dtype, change), plain_rank, id=name))
    return cases


@pytest.mark.parametrize("hooked, plain", engine_array_calls())
def test_later_hook_cannot_change_an_earlier_engine_argument(hooked, plain):
    # A later argument that runs Python code makes the earlier ones copies.
    assert repr(hooked()) == repr(plain())


def test_later_hook_cannot_free_an_earlier_array():
    # The hook frees the array's memory and fills what was freed with NaNs
    # (under AddressSanitizer any read of it ends the process).
    proc = run_python(
        """
        import numpy as np
        import zovudaveviv._core as core

        class Hook:
            def __init__(self, value, array):
                self.value, self.array = value, array
            def __float__(self):
                n = self.array.nbytes
                self.array.resize((4096, 64), refcheck=False)
                global filler
                filler = [np.full(n // 4, np.nan, np.float32) for _ in range(8)]
                return self.value

        rng = np.random.default_rng(3)
        base = rng.standard_normal((64, 32)).astype(np.float32)
        current = rng.standard_normal((64, 32)).astype(np.float32)
        expected = core.py_detect_drift(base.tolist(), current.tolist())
        rows = current.tolist()
        rows[1][0] = Hook(rows[1][0], base)
        print(core.py_detect_drift(base, rows) == expected)

        values = np.empty((64, 32), np.int8)
        values.flat = np.arange(64 * 32) % 200 - 100
        expected = core.py_dequantize_batch(values.tolist(), [0.5] * 64, [1.0] * 64)
        scales = [0.5] * 64
        scales[5] = Hook(0.5, values)
        print(core.py_dequantize_batch(values, scales, [1.0] * 64) == expected)

        # The engine's options come after the batch: `threads` frees it.
        from zovudaveviv import _engine
        base = rng.standard_normal((64, 32)).astype(np.float32)
        expected = core.py_compute_isotropy(base.tolist())
        class Threads(Hook):
            def __index__(self):
                self.__float__()
                return 1
        print(_engine.isotropy(base, Threads(1, base), None) == expected)
        """
    )
    assert proc.stdout.split() == ["True"] * 3, (proc.returncode, proc.stderr[-2000:])


# ---------------------------------------------------------------------------
# Buffer errors come before buffer-sized allocations


def item_error(fn, first_item, *rest):
    """The error item-by-item conversion raises at `first_item`."""
    with pytest.raises(Exception) as info:
        fn([first_item], *rest)
    return type(info.value), str(info.value)


@needs_memory_limit
def test_broadcast_buffer_errors_come_before_allocating():
    # 2**33 items behind one: the error at the first item must come at once,
    # equal to item-by-item conversion's, even under a 1 GiB limit.
    proc = run_python(
        LIMIT
        + f"import sys\nsys.path.insert(0, {TESTS!r})\n"
        + """
import time
import numpy as np
import zovudaveviv._core as core
from support.outcomes import outcome
huge = 2 ** 33
cases = [
    (lambda a: core.py_dequantize_vector(a, 1.0, 0.0), np.float64(1.5), (huge,)),
    (lambda a: core.py_dequantize_vector(a, 1.0, 0.0), np.int64(300), (huge,)),
    (lambda a: core.py_compute_retrieval_metrics(a, [], 1), np.int64(-1), (huge,)),
    (lambda a: core.py_compute_retrieval_metrics([], a, 1), np.float32(1.0), (huge,)),
    (lambda a: core.py_dequantize_batch(a, [1.0], [0.0]), np.float64(1.5), (1, huge)),
    (lambda a: core.py_dequantize_batch([a], [1.0], [0.0]), np.float64(1.5), (huge,)),
    (lambda a: core.py_dequantize_batch(a, [1.0] * 2 ** 20, [0.0] * 2 ** 20), np.int16(-129),
     (2 ** 20, 2 ** 13)),
]

limit_memory(1 << 30)
for fn, item, shape in cases:
    start = time.monotonic()
    got = outcome(fn, np.broadcast_to(item, shape))
    seconds = time.monotonic() - start
    expected = outcome(fn, [[item]] if len(shape) == 2 else [item])
    print(got == expected, seconds < 5, got, "|", expected)
"""
    )
    lines = proc.stdout.splitlines()
    assert len(lines) == 7, proc.stderr[-2000:]
    for line in lines:
        assert line.startswith("True True "), line


@needs_memory_limit
def test_reservations_follow_what_exists():
    # Claimed lengths and the first row's width are hints: a small batch
    # converts under a 512 MiB limit whatever it claims.
    proc = run_python(
        LIMIT
        + """
import sys
import zovudaveviv._core as core

class Claims(list):
    def __len__(self):
        return sys.maxsize

width = 256
cases = [
    (core.py_compute_coverage, lambda: Claims([Claims([0.0] * width), Claims([2.0] * width)])),
    (core.py_compute_coverage, lambda: Claims([[0.0] * width, [2.0] * width])),
    (core.py_compute_coverage, lambda: [[0.0] * width] + [[]] * (2 ** 20 - 1)),
    (lambda v: core.py_dequantize_batch(v, [1.0] * len(v), [0.0] * len(v)),
     lambda: [[1] * 1024] + [()] * (2 ** 20 - 1)),
    (core.py_compute_isotropy, lambda: ([1.0] * (2 ** 20),) + ((),) * 1000),
    (lambda r: core.py_rank_and_diversify_results(r, 1), lambda: Claims([("a", {}, [1.0])])),
    (lambda ids: core.py_compute_reranker_metrics(ids, [1.0], ids, 1), lambda: Claims(["a"])),
    (lambda ids: core.py_compute_retrieval_metrics(ids, ids, 1), lambda: Claims([1])),
    (core.py_quantize_vector, lambda: Claims([1.0, 2.0])),
]
expected = [repr(fn(list(iter(make())))) for fn, make in cases]
limit_memory(512 << 20)
for (fn, make), want in zip(cases, expected):
    try:
        got = repr(fn(make()))
    except MemoryError:
        got = "MemoryError"
    print(got == want)
"""
    )
    assert proc.stdout.split() == ["True"] * 9, (proc.stdout, proc.stderr[-2000:])


# ---------------------------------------------------------------------------
# A hook's TypeError, prefixed with the argument's name


def test_prefixed_hook_error_keeps_traceback_and_context():
    class Bad:
        def __float__(self):
            try:
                raise KeyError("inner")
            except KeyError:
                raise TypeError("hook says no")

    with pytest.raises(TypeError) as info:
        _core.py_compute_isotropy([[Bad()]])
    error = info.value
    assert str(error) == "argument 'embeddings': hook says no"
    assert type(error.__context__) is KeyError and error.__cause__ is None
    assert not error.__suppress_context__
    frames = [frame.name for frame in traceback.extract_tb(error.__traceback__)]
    assert frames[-1] == "__float__"

    root = ValueError("root")

    class Caused:
        def __index__(self):
            raise TypeError("caused") from root

    with pytest.raises(TypeError) as info:
        _core.py_compute_retrieval_metrics([1], [Caused()], 1)
    assert str(info.value) == "argument 'relevant': caused"
    assert info.value.__cause__ is root and info.value.__suppress_context__
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == "__index__"


# ---------------------------------------------------------------------------
# The fuzz script with a relative interpreter path

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.mark.skipif(not os.path.exists(os.path.join(ROOT, ".ci", "fuzz")), reason="no source tree")
def test_fuzz_script_takes_a_relative_interpreter_path(tmp_path):
    # The script changes directory before it starts the interpreter.
    wrapper = tmp_path / "python"
    wrapper.write_text(f'#!/bin/sh\nexec "{sys.executable}" "$@"\n')
    wrapper.chmod(0o755)
    env = dict(os.environ, PYTHON="./python", FUZZ_SECONDS="1")
    proc = subprocess.run(
        ["bash", os.path.join(ROOT, ".ci", "fuzz")],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-2000:]
