"""The worker pool kept between calls, where the process ends or splits:
daemon threads inside engine calls at exit, engine calls made while the
interpreter finalizes, and a fork from inside a call's progress callback.

Each case runs in a child interpreter with a timeout, so that a crash or a
hang is a failed test and not a lost run.
"""

import subprocess
import sys
import textwrap

import pytest

from support.sanitizer import unless_sanitized

pytest.importorskip("numpy")

# Work for every engine call below: large enough to run on several workers.
PRELUDE = """
import gc, os, sys, threading, time, weakref
import numpy as np
import zovudaveviv as zv
from zovudaveviv import _engine

x = np.random.default_rng(0).standard_normal((3000, 96), dtype=np.float32)
codes = np.zeros((20000, 2000), np.int16)
ones, zeros = np.ones(20000, np.float32), np.zeros(20000, np.float32)
run = {f"q{q}": {f"d{d}": float(d % 7) for d in range(200)} for q in range(400)}
qrels = {qid: {f"d{d}": d % 3 for d in range(0, 200, 5)} for qid in run}
"""

CALLS = {
    "dequantize_array": "zv.dequantize_array(codes, ones, zeros, threads=8)",
    "quantize_array": "zv.quantize_array(x, threads=4)",
    "evaluate": 'zv.evaluate(qrels, run, ["map", "P.10"])',
    "isotropy": "_engine.isotropy(x, 4)",
}


def run_child(code, timeout=120):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(PRELUDE) + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )


@unless_sanitized(
    "AddressSanitizer cannot follow the forced unwind of "
    "pthread_exit: frames it passes without a landing pad stay poisoned"
)
@pytest.mark.parametrize("call", list(CALLS))
def test_daemon_threads_inside_engine_calls_at_exit(call):
    # The interpreter ends (or parks) threads that want the lock back after
    # finalisation began, while the pool's own threads may be mid-run.
    code = f"""
        def loop():
            while True:
                {CALLS[call]}

        for _ in range(3):
            threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.5)
    """
    for _ in range(3):
        proc = run_child(code)
        assert proc.returncode == 0 and proc.stderr == "", (proc.returncode, proc.stderr[-2000:])


# Ways of making a call once the interpreter has begun to finalize.
AT_FINALIZATION = {
    "__del__": """
        class Late:
            def __del__(self):
                report()
        sys.modules["__main__"].late = Late()
    """,
    "weakref callback": """
        class Target:
            pass
        target = Target()
        target.me = target
        sys.keep = weakref.ref(target, lambda ref, report=report: report())
        gc.disable()  # the cycle is left to the collection at exit
        del target
    """,
    "cycle collected at exit": """
        class Cycle:
            def __del__(self):
                report()
        cycle = Cycle()
        cycle.me = cycle
        gc.disable()  # left to the collection at exit
        del cycle
    """,
}


# The module's own calls: numpy may be gone by then.
LATE_CALLS = {
    "isotropy": "_engine.isotropy(x, 4)",
    "quantize_array": "_engine.quantize_array(x, 4)",
    "evaluate": CALLS["evaluate"],
}


@pytest.mark.parametrize("call", list(LATE_CALLS))
@pytest.mark.parametrize("how", list(AT_FINALIZATION))
def test_engine_call_during_finalization_finishes(how, call):
    # The finalizing thread holds the lock: it keeps it and runs the call,
    # with the same result as before finalisation.
    code = textwrap.dedent(f"""
        # What the call needs, bound now: the module's globals may be gone.
        def value(_engine=_engine, zv=zv, x=x, run=run, qrels=qrels):
            return repr({LATE_CALLS[call]})

        def report(value=value, want=value(), os=os):
            os.write(1, ("same\\n" if value() == want else "different\\n").encode())
    """) + textwrap.dedent(AT_FINALIZATION[how])
    proc = run_child(code, timeout=60)
    assert proc.returncode == 0 and proc.stdout == "same\n", (proc.returncode, proc.stderr)


@pytest.mark.parametrize(
    "call", ["_engine.isotropy(big, 2, progress)", "_engine.quality_report(big, 3, progress)"]
)
def test_fork_inside_progress(call):
    # The child of the fork has none of the call's workers: its call raises
    # one clear error, while the parent's call finishes as usual.
    code = f"""
        big = np.random.default_rng(1).standard_normal((24000, 256), dtype=np.float32)
        children = []

        def progress(done, total):
            if not children and done < total:
                children.append(os.fork())
                if children[0] == 0:
                    raise SystemExit  # never reached: the call raises first

        try:
            {call}
        except RuntimeError as error:
            if children == [0]:
                os.write(1, f"child: {{error}}\\n".encode())
                os._exit(0)
            raise
        if children == [0]:
            os._exit(1)
        _, status = os.waitpid(children[0], 0)
        print("parent done, child exit", os.waitstatus_to_exitcode(status))
    """
    proc = run_child(code, timeout=120)
    assert proc.returncode == 0, proc.stderr
    child, parent = proc.stdout.splitlines()
    assert child == (
        "child: the process forked while this call's worker threads ran; the child has no "
        "such threads and cannot finish the call (fork before or after the call)"
    )
    assert parent == "parent done, child exit 0"
