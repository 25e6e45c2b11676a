"""The phases of the batch metrics as users meet them: how soon Ctrl-C stops
a call at shapes where one phase dominates, how the whole isotropy call
scales with threads against an embarrassingly parallel loop of the pair
kernel on the same machine, and the peak memory a call on a float32 array
adds.  Run as ``python benchmarks/phases.py [--scaling N,D ...] [--skip ...]``.

Latency: a fresh child per case gets SIGINT 0.1 s into the call; the time
from the signal to its KeyboardInterrupt is reported (median and spread of
the runs).  Scaling: medians of at least 5 calls of ``_engine.isotropy`` per
thread count (a fresh result each call, nothing reused), and the same thread
counts of Python threads each running ``_engine.time_pair_kernel`` on its
own batch (no data shared: the scaling this machine allows the kernel).
Memory: peak RSS (ru_maxrss) a fresh child adds over the input.  Peak: the
whole one-thread call (``_core``: isotropy, distinctiveness, the quality
report) in a fresh child pinned to one CPU, as a share of the AVX-512
non-FMA peak (two multiply and two add pipes of 16 lanes: 32 multiply-adds
per cycle of the clock ``_engine.measure_clock`` times), the pairs' dot
products counted once per call whatever passes the metric makes, beside the
kernel alone (``_engine.time_pair_kernel``) on the same shape; fastest of
the runs.  The load average and the CPU count are printed with every table.
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import textwrap
import threading
import time

LATENCY_CASES = [
    (
        "400 x 1e6 float32, isotropy",
        "np.ones((400, 1_000_000), np.float32)",
        "zv.isotropy(x, threads=-1)",
    ),
    (
        "2000 x 2e5 float32, report",
        "np.ones((2000, 200_000), np.float32)",
        "zv.quality_report(x, threads=-1)",
    ),
    (
        "200000 x 384 float64, converting",
        "rng.standard_normal((200_000, 384))",
        "zv.isotropy(x, threads=-1)",
    ),
]


def load():
    return "load %.1f %.1f %.1f, %d CPUs" % (*os.getloadavg(), os.cpu_count())


def spread(values, scale=1.0, unit=""):
    return "%.3g%s (%.3g-%.3g)" % (
        statistics.median(values) * scale,
        unit,
        min(values) * scale,
        max(values) * scale,
    )


def child(code):
    prelude = "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"
    return subprocess.Popen(
        [sys.executable, "-c", prelude + textwrap.dedent(code)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def latency(batch, call, runs):
    seen = []
    for _ in range(runs):
        process = child(
            f"""
            import time
            import numpy as np
            import zovudaveviv as zv
            rng = np.random.default_rng(0)
            x = {batch}
            x[:, ::3] = 2.0
            print("ready", flush=True)
            try:
                {call}
                print("finished", time.time(), flush=True)
            except KeyboardInterrupt:
                print("interrupted", time.time(), flush=True)
            """
        )
        try:
            assert process.stdout.readline().strip() == "ready"
            time.sleep(0.1)
            sent = time.time()
            process.send_signal(signal.SIGINT)
            out, err = process.communicate(timeout=120)
        finally:
            process.kill()
        word, when = out.split()
        if word != "interrupted":
            raise SystemExit(f"the call finished before the signal: {err}")
        seen.append(float(when) - sent)
    return seen


def scaling(n, d, counts, runs):
    import numpy as np

    from zovudaveviv import _engine

    x = np.random.default_rng(0).standard_normal((n, d)).astype(np.float32)
    ours = {}
    for _ in range(runs):
        # Thread counts alternated within each round, so load drifts alike.
        for threads in counts:
            start = time.perf_counter()
            _engine.isotropy(x, threads)
            ours.setdefault(threads, []).append(time.perf_counter() - start)
    # The reference: each thread its own batch, as large as one worker's
    # share is cache-wise (one tile's rows against the batch).
    ref_n = min(n, 2048)
    repeats = 3
    loop = {}
    for threads in counts:
        best = []

        def run():
            best.append(_engine.time_pair_kernel(ref_n, d, repeats))

        pool = [threading.Thread(target=run) for _ in range(threads)]
        for t in pool:
            t.start()
        for t in pool:
            t.join()
        # Work per second of all threads together.
        loop[threads] = sum(1.0 / b for b in best)
    one = statistics.median(ours[counts[0]])
    print(f"isotropy {n} x {d}, {load()}")
    print("  threads  ours (median, spread)       ours x   loop x   ours / loop")
    for threads in counts:
        speedup = one / statistics.median(ours[threads])
        reference = loop[threads] / loop[counts[0]]
        print(
            "  %7d  %-28s %6.2f   %6.2f   %5.0f %%"
            % (
                threads,
                spread(ours[threads], 1e3, " ms"),
                speedup,
                reference,
                100 * speedup / reference,
            )
        )


# Run pinned to one CPU in a fresh interpreter: the clock, the kernel alone,
# then each whole call, fastest of the runs.
PEAK_PROBE = r"""
import json, os, sys, time
os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[-1]})
import numpy as np
from zovudaveviv import _core, _engine
n, d, runs = map(int, sys.argv[1:4])
hz = _engine.measure_clock()
x = np.random.default_rng(5).standard_normal((n, d)).astype(np.float32)
out = {"path": _engine.kernel_path(), "kernel": _engine.time_pair_kernel(n, d, runs)}
for name in ("isotropy", "distinctiveness", "quality_score"):
    call = getattr(_core, "py_compute_" + name)
    times = []
    for _ in range(runs + 1):
        start = time.perf_counter()
        call(x)
        times.append(time.perf_counter() - start)
    out[name] = min(times[1:])
out["hz"] = max(hz or 0.0, _engine.measure_clock() or 0.0) or None
print(json.dumps(out))
"""

# Multiply-adds per cycle at the non-FMA peak of each vector path.
NON_FMA_PEAK = {"avx512": 32, "avx2": 16}


def peak(shapes, runs):
    print(f"whole one-thread calls against the non-FMA peak, {load()}")
    for shape in shapes:
        n, d = map(int, shape.split(","))
        done = subprocess.run(
            [sys.executable, "-c", PEAK_PROBE, str(n), str(d), str(runs)],
            capture_output=True,
            text=True,
            check=True,
        )
        result = json.loads(done.stdout)
        per_cycle = NON_FMA_PEAK.get(result["path"])
        if not result["hz"] or not per_cycle:
            print(f"  {n} x {d}: no peak known for path {result['path']}")
            continue
        work = n * (n - 1) / 2 * d
        print(f"  {n} x {d}, {result['path']}, clock {result['hz'] / 1e9:.2f} GHz")
        for name in ("kernel", "isotropy", "distinctiveness", "quality_score"):
            t = result[name]
            share = work / t / result["hz"] / per_cycle
            print(f"    {name:16} {t * 1e3:8.3f} ms  {100 * share:4.0f} % of peak")


def memory(call):
    out = subprocess.run(
        [
            sys.executable,
            "-c",
            textwrap.dedent(
                f"""
                import resource
                import numpy as np
                from zovudaveviv import _core, _engine
                x = np.random.default_rng(0).standard_normal((2, 50_000_000), np.float32)
                before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
                {call}
                print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before, x.nbytes // 1024)
                """
            ),
        ],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    grown, size = map(int, out.split())
    return grown / 1024, size / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scaling", nargs="*", default=["2000,384", "2000,768", "8000,384"])
    parser.add_argument("--peak", nargs="*", default=["2000,384", "4000,768"])
    parser.add_argument(
        "--skip", nargs="*", default=[], choices=["latency", "scaling", "memory", "peak"]
    )
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    all_threads = len(os.sched_getaffinity(0))
    counts = sorted({c for c in (1, 2, 4, 8, all_threads) if c <= all_threads})
    if "latency" not in args.skip:
        print(f"Ctrl-C 0.1 s into the call, {load()}")
        for name, batch, call in LATENCY_CASES:
            print(
                f"  {name}: KeyboardInterrupt after {spread(latency(batch, call, args.runs), 1e3, ' ms')}"
            )
    if "scaling" not in args.skip:
        for shape in args.scaling:
            n, d = map(int, shape.split(","))
            scaling(n, d, counts, max(5, args.runs))
    if "peak" not in args.skip:
        peak(args.peak, max(5, args.runs))
    if "memory" not in args.skip:
        print(f"peak memory a call adds on 2 x 5e7 float32, {load()}")
        for call in ("_core.py_compute_isotropy(x)", "_engine.isotropy(x, 4)"):
            grown, size = memory(call)
            print(f"  {call}: +{grown:.0f} MiB for a {size:.0f} MiB input")


if __name__ == "__main__":
    main()
