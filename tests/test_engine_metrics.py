"""The batch metrics of zovudaveviv._engine on native threads: the same bits as
_core for any number of threads, on the SIMD and scalar paths; interruptible
by Ctrl-C, observable through a progress callback, and leaving no thread
behind.
"""

import math
import os
import signal
import threading
import time

import pytest

import zovudaveviv as zv
from support.f32 import bits, same
from support.processes import interrupt, run_python
from support.sanitizer import unless_sanitized
from zovudaveviv import _core, _engine

np = pytest.importorskip("numpy")

ALL = os.cpu_count() or 1
THREADS = sorted({1, 2, 3, 7, ALL})


def tasks():
    """Native threads of this process."""
    return len(os.listdir("/proc/self/task"))


def shifted(n, d, seed, shift=0.3):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal((n, d)) + shift).astype(np.float32)


def ragged(n, seed):
    """Rows of 40 to 70 values (the scalar path), a few empty, zero or NaN."""
    rng = np.random.default_rng(seed)
    rows = [
        list(map(float, rng.standard_normal(int(rng.integers(40, 70))) + 0.2)) for _ in range(n)
    ]
    rows[0] = rows[0] + [0.5] * (70 - len(rows[0]))  # the longest row comes first
    rows[5] = []
    rows[9] = [0.0] * 50
    return rows


def with_nan(x):
    x = x.copy()
    x[11, 3] = np.nan
    return x


def core_values(x):
    return (
        _core.py_compute_isotropy(x),
        _core.py_compute_coverage(x),
        _core.py_compute_distinctiveness(x),
        _core.py_compute_quality_score(x),
    )


# Large enough for several workers (a call runs on the calling thread below
# about 2**26 multiply-adds, and gives each worker 2**25 at least), odd sizes
# so that no block or tile is full.
BATCHES = {
    # Shifted rows have a mean similarity the engine can guess from the rows
    # (one pass for distinctiveness); centred rows have one near zero, where
    # it takes a second pass.
    "uniform": lambda: shifted(4001, 67, seed=1),
    "centred": lambda: shifted(3999, 67, seed=15, shift=0.0),
    "two rows": lambda: shifted(2, 5, seed=2),
    "small": lambda: shifted(17, 9, seed=3),
    "ragged": lambda: ragged(2001, seed=4),
    "nan row": lambda: with_nan(shifted(2003, 61, seed=5)),
    "float64 list": lambda: shifted(2011, 77, seed=6).astype(np.float64).tolist(),
}


@pytest.mark.parametrize("name", BATCHES)
def test_every_thread_count_gives_the_core_bits(name):
    x = BATCHES[name]()
    want = core_values(x)
    for threads in THREADS:
        got = (
            _engine.isotropy(x, threads),
            _engine.coverage(x, threads),
            _engine.distinctiveness(x, threads),
            _engine.quality_score(x, threads),
        )
        assert all(same(g, w) for g, w in zip(got, want)), (threads, got, want)
        report = _engine.quality_report(x, threads)
        assert all(same(g, w) for g, w in zip(report, want)), (threads, report, want)


def test_drift_equals_core_for_every_thread_count():
    b, c = shifted(1733, 50, seed=7), shifted(1391, 50, seed=8, shift=0.9)
    want = _core.py_detect_drift(b, c)
    for threads in THREADS:
        assert same(_engine.drift(b, c, threads), want)
        assert same(zv.drift(b, c, threads=threads), want)
    assert _engine.drift([], c, 4) == 0.0 and _engine.drift(b, [], 4) == 0.0


def test_every_kernel_target_gives_the_scalar_bits(simd, scalar_kernels):
    # Every value of every thread count compared by its bits with the
    # scalar loops on one thread.
    rng = np.random.default_rng(9)
    x = (rng.standard_normal((2003, 71)) + 0.3).astype(np.float32)
    x[7, 7] = np.nan
    want = [bits(v) for v in scalar_kernels(_engine.quality_report, x, 1)]
    for threads in (1, 3, ALL):
        assert [bits(v) for v in _engine.quality_report(x, threads)] == want, (simd, threads)


@pytest.mark.parametrize(
    "rows, width",
    [
        (150, 20000),  # wide rows: fewer rows per piece and narrower tiles
        (37, 2**17 + 300),  # wider still: each piece in ranges of components
    ],
)
def test_pieces_bounded_by_work_give_the_scalar_bits(simd, scalar_kernels, rows, width):
    rng = np.random.default_rng(rows)
    x = (rng.standard_normal((rows, width)) + 0.3).astype(np.float32)
    want = [bits(v) for v in scalar_kernels(_engine.quality_report, x, 1)]
    for threads in (1, 3, ALL):
        assert [bits(v) for v in _engine.quality_report(x, threads)] == want, (simd, threads)


def test_typed_api_routes_and_validates(monkeypatch):
    x = shifted(1800, 40, seed=10)
    want = core_values(x)
    report = zv.quality_report(x, threads=3)
    assert all(
        same(g, w)
        for g, w in zip(
            (report.isotropy, report.coverage, report.distinctiveness, report.quality_score), want
        )
    )
    assert same(zv.isotropy(x, threads=1), want[0])
    assert same(zv.coverage(x, threads=2), want[1])
    assert same(zv.distinctiveness(x), want[2])
    assert same(zv.quality_score(x, threads=5), want[3])
    assert same(zv.isotropy(x, threads=-1), want[0])
    with pytest.raises(ValueError, match="threads must be at least 1, or -1 for all cores, got 0"):
        zv.isotropy(x, threads=0)
    with pytest.raises(TypeError, match="'str' object cannot be interpreted as an integer"):
        zv.isotropy(x, threads="2")  # type: ignore[arg-type]
    with pytest.raises(TypeError, match="argument 'progress': expected a callable or None"):
        _engine.isotropy(x, 2, 5)
    cores = len(os.sched_getaffinity(0))
    monkeypatch.setenv("ZOVUDAVEVIV_THREADS", "3")
    assert zv.default_threads() == min(3, cores) == _engine.thread_count(None)
    # Anything but a positive integer in ASCII digits leaves the count alone:
    # the native module's rule, which Python asks rather than repeats.
    for setting in ("many", "0", "-2", "", "+3", " 3", "3 ", "\u0663", "\u00b2"):
        monkeypatch.setenv("ZOVUDAVEVIV_THREADS", setting)
        assert zv.default_threads() == cores, setting
    assert same(_engine.isotropy(x, None), want[0])


def test_progress_reports_pairs_and_ends_at_the_total():
    x = shifted(1500, 64, seed=11)
    n = len(x)
    pairs = n * (n - 1) // 2
    for call, total in [
        (lambda p: zv.isotropy(x, threads=3, progress=p), pairs),
        (lambda p: zv.distinctiveness(x, threads=3, progress=p), 2 * pairs),
        (lambda p: zv.quality_report(x, threads=3, progress=p), 2 * pairs),
        (lambda p: zv.drift(x, x[:100], threads=3, progress=p), 2 * pairs + 2 * 4950),
        (lambda p: zv.isotropy(x[:10], threads=3, progress=p), 45),
        (lambda p: zv.isotropy(x, threads=1, progress=p), pairs),
        # Rows converted item by item count one each, before the pairs.
        (lambda p: zv.isotropy(x.tolist(), threads=3, progress=p), n + pairs),
        (lambda p: zv.coverage(tuple(x.tolist()), progress=p), n),
        (lambda p: zv.drift(x.tolist(), x[:100], threads=3, progress=p), n + 2 * pairs + 2 * 4950),
        (lambda p: zv.drift([], x.tolist(), progress=p), n),
    ]:
        seen = []
        start = time.monotonic()
        call(lambda done, total: seen.append((done, total, threading.get_ident())))
        elapsed = time.monotonic() - start
        assert seen[-1][:2] == (total, total)
        assert all(t == total and 0 <= d <= total for d, t, _ in seen)
        assert [d for d, _, _ in seen] == sorted(d for d, _, _ in seen)
        assert {ident for _, _, ident in seen} == {threading.get_ident()}
        assert len(seen) <= 2 + elapsed * 5


class Stop(Exception):
    pass


class Slow:
    """A number whose conversion takes a while, so that converting a few
    rows of them outlasts the pace of the progress reports."""

    def __float__(self):
        time.sleep(0.02)
        return 0.5


def test_progress_reports_the_conversion_of_rows_and_its_error_stops_it():
    rows = [[Slow(), 1.0, float(i)] for i in range(20)]
    seen = []
    zv.isotropy(rows, progress=lambda done, total: seen.append((done, total)))
    assert seen[0][0] < 20 and all(total == 20 + 190 for _, total in seen)
    assert seen[-1] == (210, 210)

    def stop(done, total):
        raise TypeError("from progress")

    # Raised as it is: not an error of the argument being converted.
    with pytest.raises(TypeError, match="^from progress$"):
        zv.quality_report(rows, progress=stop)


def test_an_exception_from_progress_stops_the_call_and_its_threads():
    x = shifted(6000, 256, seed=12)
    calls = []

    def progress(done, total):
        calls.append(done)
        raise Stop(done)

    def stopped_call():
        calls.clear()
        with pytest.raises(Stop):
            zv.quality_report(x, threads=4, progress=progress)
        assert len(calls) == 1

    before = tasks()
    stopped_call()
    kept = tasks()
    stopped_call()
    # The pool keeps no more threads than a call asked for, parked, and the
    # next call takes the same ones.
    assert kept - before <= 4 and tasks() == kept


def test_the_call_owns_the_data_its_threads_read():
    # The progress callback runs in the middle of the call and overwrites
    # the caller's array: the workers read the call's own copy.
    x = shifted(10000, 256, seed=13)
    want = _engine.quality_report(x, 2)
    seen = []

    def scribble(done, total):
        if done < total:
            x[:] = 0.0
        seen.append(done)

    assert _engine.quality_report(x, 2, scribble) == want
    assert len(seen) >= 1


@pytest.mark.parametrize(
    "batch, call, after",
    [
        # Well into the passes over the pairs.
        (
            "rng.standard_normal((60000, 384)).astype(np.float32)",
            "zv.quality_report(x, threads=2)",
            1.0,
        ),
        # Few very wide rows: normalisation, packing and the pair pieces.
        (
            "np.ones((64, 2_000_000), np.float32); x[:, ::3] = 2.0",
            "zv.isotropy(x, threads=-1)",
            0.1,
        ),
        # Coverage, normalisation and the mean guess before the pairs.
        ("rng.standard_normal((2000, 50_000), np.float32)", "zv.quality_report(x, threads=2)", 0.1),
        # Converted from binary64 first.
        ("rng.standard_normal((200_000, 384))", "zv.isotropy(x, threads=2)", 0.1),
    ],
)
def test_ctrl_c_stops_every_phase_promptly_and_leaves_only_pool_threads(batch, call, after):
    out, err, sent = interrupt(
        f"""
        import os, time
        import numpy as np
        import zovudaveviv as zv
        rng = np.random.default_rng(0)
        x = {batch}
        before = len(os.listdir("/proc/self/task"))
        print("ready", flush=True)
        try:
            {call}
            print("finished", time.time(), before, before, flush=True)
        except KeyboardInterrupt:
            print("interrupted", time.time(), before, len(os.listdir("/proc/self/task")),
                  flush=True)
    """,
        after=after,
    )
    word, when, before, left = out.split()
    assert word == "interrupted", err
    # Generous for a loaded machine; the benchmark measures the latency itself.
    assert float(when) - sent < 1.0
    # The workers stay in the pool, parked, for the next call: no more of
    # them than the call asked for.
    assert int(before) <= int(left) <= int(before) + (os.cpu_count() or 1)


class Alarm(Exception):
    pass


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs setitimer")
def test_a_signal_is_handled_while_a_list_batch_converts():
    # The handler runs between rows, not once the whole list is converted:
    # it raises well before an uninterrupted conversion would end.
    rows = np.ones((500, 384), np.float32).tolist() * 200
    start = time.monotonic()
    _core.py_compute_coverage(rows)
    whole = time.monotonic() - start
    raised = []

    def handler(signum, frame):
        raised.append(time.monotonic())
        raise Alarm

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        start = time.monotonic()
        signal.setitimer(signal.ITIMER_REAL, whole / 10)
        with pytest.raises(Alarm):
            _core.py_compute_coverage(rows)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert raised[0] - start < whole * 0.6


@pytest.mark.parametrize(
    "call",
    [
        "_core.py_compute_isotropy(x)",
        "_engine.isotropy(x, 4)",
        "_core.py_compute_distinctiveness(x)",
        "_engine.distinctiveness(x, 2)",
        # Coverage keeps its column sums a block of components at a time.
        "_core.py_compute_coverage(x)",
        "_core.py_compute_quality_score(x)",
        "_engine.quality_report(x, 4)",
    ],
)
@unless_sanitized("the sanitizers keep memory of their own")
def test_a_float32_array_is_borrowed_only_its_normalised_copy_made(call):
    # Peak memory in a fresh child: a converted copy beside the normalised
    # one would double the growth.
    result = run_python(
        f"""
        import resource
        import numpy as np
        from zovudaveviv import _core, _engine
        x = np.random.default_rng(0).standard_normal((2, 20_000_000), np.float32)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        {call}
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before, x.nbytes // 1024)
    """
    )
    grown, size = map(int, result.stdout.split())
    assert grown < 1.25 * size, result.stderr


@pytest.mark.parametrize(
    "make",
    [
        lambda x: x.astype(np.float64),
        lambda x: x.astype(np.float16),
        lambda x: (x * 100).astype(np.int32),
        lambda x: x > 0.3,  # bool
        lambda x: x.astype(np.float64)[:, ::2],  # strided
        lambda x: np.asfortranarray(x),
    ],
)
def test_batches_converted_on_the_workers_give_the_core_bits(make):
    # Large enough to be converted on several workers.
    batch = make(shifted(3001, 130, seed=17))
    want = [bits(v) for v in core_values(batch)]
    for threads in (2, ALL, None):
        assert [bits(v) for v in _engine.quality_report(batch, threads)] == want, threads
    assert bits(_engine.drift(batch, batch[:1500], 3)) == bits(
        _core.py_detect_drift(batch, batch[:1500])
    )


def test_conversion_errors_and_faults_as_in_core():
    with pytest.raises(TypeError, match="argument 'embeddings'"):
        _engine.isotropy([[1.0, "x"]], 2)
    with pytest.raises(TypeError, match="argument 'current_embeddings'"):
        _engine.drift([[1.0]], 5, 2)
    with pytest.raises(BaseException, match="the len is 1 but the index is 1") as info:
        _engine.quality_report([[1.0]] * 20000 + [[1.0, 2.0]], 3)
    assert type(info.value).__name__ == "PanicException"
    # Isotropy and distinctiveness never look at coverage's rule.
    rows = [[1.0], [1.0, 2.0]] * 3000
    assert same(_engine.isotropy(rows, 3), _core.py_compute_isotropy(rows))
    isotropy, coverage, distinctiveness, score = _engine.quality_report(
        with_nan(shifted(2400, 30, seed=14)), 3
    )
    assert (isotropy, coverage) == (0.0, 1.0)
    assert math.isnan(distinctiveness) and math.isnan(score)


@unless_sanitized("AddressSanitizer keeps freed memory in quarantine")
def test_no_leaks_on_success_and_error_paths():
    # Each call converts and normalises 600 KiB at least; a lost batch, panel
    # or accumulator would add hundreds of megabytes over the loop.
    x = shifted(1200, 128, seed=16)
    bad = x.tolist()
    bad[-1][-1] = "x"

    def stop(done, total):
        raise Stop

    calls = [
        lambda: _engine.quality_report(x, 3),
        lambda: _engine.drift(x, x[:600], 2),
        lambda: pytest.raises(TypeError, _engine.isotropy, bad, 3),
        lambda: pytest.raises(Stop, _engine.distinctiveness, x, 2, stop),
        lambda: _engine.pair_sums_block(x[:300], x, 0, 0),
        lambda: pytest.raises(ValueError, _engine.pair_sums_block, x, x, 0, 0, b"1234"),
    ]

    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    for call in calls:
        for _ in range(20):
            call()
        before = resident()
        for _ in range(200):
            call()
        assert resident() - before < 16 << 20


# Calls that take the lock back between look-ins and at their end: a batch
# metric, and an evaluation called over and over (each call short).
AT_EXIT_CALLS = {
    "quality_report": """
        x = np.random.default_rng(0).standard_normal((40000, 384), dtype=np.float32)
        def call():
            _engine.quality_report(x, 4)
    """,
    "evaluate": """
        run = {f"q{q}": {f"d{d}": float(d % 7) for d in range(400)} for q in range(2000)}
        qrels = {qid: {f"d{d}": d % 3 for d in range(0, 400, 5)} for qid in run}
        def call():
            while True:
                zv.evaluate(qrels, run, ["map", "ndcg_cut.10"])
    """,
}


@pytest.mark.parametrize("name", list(AT_EXIT_CALLS))
def test_a_daemon_thread_in_a_call_at_interpreter_exit(name):
    # The interpreter ends a thread that takes the lock while it exits; the
    # engine's waiting thread wakes every few milliseconds to take it, so it
    # must wait for the end of the process instead of being ended inside a
    # call (which used to crash the exit).
    proc = run_python(
        """
        import builtins, sys, threading, time
        import numpy as np
        import zovudaveviv as zv
        from zovudaveviv import _engine
    """
        + AT_EXIT_CALLS[name]
        + """
        threading.Thread(target=call, daemon=True).start()

        class SlowExit:
            def __del__(self):
                time.sleep(0.5)  # the interpreter is finalizing meanwhile
                sys.stderr.write("finalized\\n")

        builtins.slow_exit = SlowExit()
        time.sleep(0.3)
    """
    )
    assert proc.returncode == 0 and "finalized" in proc.stderr, (proc.returncode, proc.stderr)
