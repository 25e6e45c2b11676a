"""Benchmarks of zovudaveviv against peers computing the same results.

Usage: python benchmarks/run.py [--quick] [--scaling] [--large] [--json PATH]
       python benchmarks/run.py --search [--n N] [--nq NQ] [--d D]  (see search.py)

Every case is measured as users call it: ours and its peer alternate call
by call in one process (the order turning every round), on the same data,
each call making a fresh result that is dropped before the next; the tables
give the median of each with its spread (fastest and slowest call) and the
ratio ours / peer (below 1.0 means ours is faster), next to the target
ratio, and whether the peer's result equals ours where both compute the
same thing (to the stated tolerance when the peer sums in another order).
The load average and the BLAS thread count are printed and recorded.  The
peers are run as users run them: numpy on its default BLAS threads and on
one (through threadpoolctl when it is installed, otherwise through the
usual thread variables set before numpy is imported), the pair metrics as a
row-blocked numpy triangle (blocks of rows against the rows from theirs on,
upper part only) and the same in torch on the CPU, pyversity's MMR from the
same tuples, pytrec_eval and ranx per query.  A second table times the
libraries a user might pick instead, on the same data: simsimd's cosine
cdist, faiss's 8-bit scalar quantizer, pyversity's MMR, pytrec_eval and
ranx over many queries (each only when installed: the `bench` extra
installs them all).

With --json PATH every figure of the run is also written to PATH: the
commit, the date, the machine, the load before and after, every table row
and the printed text, so that runs can be compared across commits.

The measurements run in a child interpreter whose environment leaves out
OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE, which some machines set to pin an
old OpenBLAS kernel and which would slow numpy's current one; the caller's
own environment is not changed.

Also printed: the pair kernel alone, per instruction set (each in a fresh
interpreter, as ZOVUDAVEVIV_SIMD chooses), in multiply-adds per cycle of the
clock the engine measures (a timed chain of dependent adds) against the
set's non-FMA peak (two multiply and two add pipes, each one vector of lanes
per cycle), the same for the whole isotropy call, isotropy and distinctiveness of large batches with
their distance from a float64 computation of the same definitions, and how
isotropy scales with n.

Scaling of zovudaveviv._engine on native threads (run after the rest, or
alone with --scaling; --large adds n = 20000 and 50000): isotropy for
threads 1, 2, 4, 8 and all, the speedup against one thread, numpy with its
default BLAS threads (normalise, X @ X.T, mean of the upper triangle), the
peak memory each call adds (every case in a child of its own), the size
below which the engine keeps to the calling thread (against _core), the
one-pass quality report against one isotropy call, and the time from
SIGINT to KeyboardInterrupt (the batch sized so that the call lasts about
four seconds on this machine), and the parallel reference: the same
one-thread isotropy run by 1, 2, 4, 8 and all threads at once, each on its
own batch, which says how far this machine lets a kernel scale.

The batch metrics on the calling thread and on threads (run last, or alone
with --metric-paths): _core against _engine with one thread and with all,
alternated round by round, on centred rows (no guess of the mean: the
similarities are kept between distinctiveness's passes up to 2**24 pairs)
and on rows around a common offset (the guessed mean saves the second
pass), n = 2000 and 6000, d = 384.
"""

import argparse
import datetime
import io
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time

THREAD_VARIABLES = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")


# ---------------------------------------------------------------------------
# Parent: start the measuring interpreter with a clean environment


def child_environment(single_thread):
    env = dict(os.environ)
    env.pop("OPENBLAS_CORETYPE", None)
    env.pop("OPENBLAS_L2_SIZE", None)
    if single_thread:
        for name in THREAD_VARIABLES:
            env[name] = "1"
    return env


def have_threadpoolctl():
    try:
        import threadpoolctl  # noqa: F401
    except ImportError:
        return False
    return True


def parent(args):
    script = os.path.abspath(__file__)
    flags = ["--quick"] if args.quick else []
    if have_threadpoolctl():
        runs = [(["--child", "all"], False)]
    else:
        # Threads can only be limited before numpy loads: one child with one
        # thread for the peers, one with the default for the threaded figure.
        runs = [(["--child", "single"], True), (["--child", "threaded"], False)]
    status = 0
    for extra, single in runs:
        with tempfile.TemporaryDirectory() as where:
            part = os.path.join(where, "part.json")
            done = subprocess.run(
                [sys.executable, script] + extra + flags + ["--json-part", part],
                env=child_environment(single),
            )
            if os.path.exists(part):
                with open(part) as f:
                    RECORD["children"].append(json.load(f))
        status = status or done.returncode
    return status


# ---------------------------------------------------------------------------
# The record of a run (written by --json)

RECORD = {"rows": [], "children": [], "sections": {}}


def load_average():
    try:
        return list(os.getloadavg())
    except OSError:
        return None


def commit():
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        head = subprocess.run(
            ["git", "-C", here, "rev-parse", "--short", "HEAD"],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.strip()
        dirty = subprocess.run(
            ["git", "-C", here, "status", "--porcelain", "--untracked-files=no"],
            capture_output=True,
            text=True,
        ).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None
    return head + ("-dirty" if dirty else "")


def machine():
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return {
        "cpu": cpu_model(),
        "logical_cpus": os.cpu_count(),
        "usable_cpus": cores,
        "system": f"{platform.system()} {platform.release()}",
        "python": platform.python_version(),
    }


def write_record(path, started):
    RECORD.update(
        {
            "commit": commit(),
            "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
            "machine": machine(),
            "load_before": started,
            "load_after": load_average(),
        }
    )
    with open(path, "w") as out:
        json.dump(RECORD, out, indent=1)
    print(f"\nrecord written to {path}")


class Tee(io.TextIOBase):
    """Standard output that also keeps what was printed, for the record."""

    def __init__(self, stream):
        self.stream = stream
        self.kept = []

    def write(self, text):
        self.kept.append(text)
        return self.stream.write(text)

    def flush(self):
        self.stream.flush()


# ---------------------------------------------------------------------------
# Timing


class Stats:
    """The times of one callable in seconds: median, fastest, slowest."""

    def __init__(self, times):
        self.times = sorted(times)
        self.median = statistics.median(self.times)
        self.low = self.times[0]
        self.high = self.times[-1]

    def spread(self):
        return f"{self.low * 1e3:.3f}-{self.high * 1e3:.3f}"

    def as_dict(self):
        return {"median": self.median, "min": self.low, "max": self.high, "n": len(self.times)}


def alternate(functions, repeats, warmup=1, calls=1):
    """Stats of each function, called in turn round by round (the first of
    a round turning), so that a change of load hits them alike.  Each call
    makes its own result, dropped before the next call starts; with calls
    > 1 a timing is of that many calls in a row, divided by them."""
    repeats = max(5, repeats)
    for function in functions:
        for _ in range(warmup):
            function()
    times = [[] for _ in functions]
    order = list(range(len(functions)))
    for round_ in range(repeats):
        turn = round_ % len(order)
        for index in order[turn:] + order[:turn]:
            function = functions[index]
            start = time.perf_counter()
            for _ in range(calls):
                result = function()
                del result
            times[index].append((time.perf_counter() - start) / calls)
    return [Stats(t) for t in times]


def median_time(function, repeats, warmup=1):
    for _ in range(warmup):
        function()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


class Table:
    def __init__(self, section):
        self.section = section
        self.rows = []

    def add(self, case, ours, peer, target, note="", check=""):
        ours = ours if isinstance(ours, Stats) else Stats([ours])
        peer = peer if isinstance(peer, Stats) else Stats([peer])
        ratio = ours.median / peer.median
        met = "" if target is None else ("met" if ratio <= target else "MISSED")
        self.rows.append((case, ours, peer, ratio, target, met, note, check))
        RECORD["rows"].append(
            {
                "section": self.section,
                "case": case,
                "ours_s": ours.as_dict(),
                "peer_s": peer.as_dict(),
                "ratio": ratio,
                "target": target,
                "met": met or None,
                "peer": note,
                "peer_result": check or None,
            }
        )

    def show(self):
        header = (
            "case",
            "ours ms",
            "(spread)",
            "peer ms",
            "(spread)",
            "ratio",
            "target",
            "",
            "peer",
            "peer's result",
        )
        lines = [header] + [
            (
                case,
                f"{ours.median * 1e3:.3f}",
                ours.spread(),
                f"{peer.median * 1e3:.3f}",
                peer.spread(),
                f"{ratio:.3f}",
                "-" if target is None else f"<= {target}",
                met,
                note,
                check,
            )
            for case, ours, peer, ratio, target, met, note, check in self.rows
        ]
        widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
        for line in lines:
            print("  ".join(text.ljust(width) for text, width in zip(line, widths)).rstrip())


# ---------------------------------------------------------------------------
# Machine description


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


# ---------------------------------------------------------------------------
# The pair kernel at the core's limit

# Run in a fresh interpreter per instruction set, chosen there by
# ZOVUDAVEVIV_SIMD as a user would: the clock, the kernel alone on each
# size, then the whole isotropy call.
KERNEL_PROBE = r"""
import json, sys, time
import numpy as np
from zovudaveviv import _core, _engine
sizes, repeats, whole = json.loads(sys.argv[1]), int(sys.argv[2]), json.loads(sys.argv[3])
hz = _engine.measure_clock()
times = [_engine.time_pair_kernel(n, d, repeats) for n, d in sizes]
x = np.random.default_rng(5).standard_normal(whole).astype(np.float32)
calls = []
for _ in range(repeats + 1):
    start = time.perf_counter()
    _core.py_compute_isotropy(x)
    calls.append(time.perf_counter() - start)
hz = max(hz or 0.0, _engine.measure_clock() or 0.0) or None
print(json.dumps({"path": _engine.kernel_path(), "hz": hz, "times": times,
                  "whole": min(calls[1:])}))
"""

# Multiply-adds per cycle at the instruction set's non-FMA peak: two multiply
# and two add pipes, each retiring one vector of lanes per cycle.
KERNEL_PEAKS = {"avx512": ("AVX-512", 32), "avx2": ("AVX2", 16), "scalar": ("scalar", None)}


def report_pair_kernels(quick):
    print(
        "\npair kernel alone (_engine.time_pair_kernel: every pair of an n x d batch, "
        "fastest of runs; clock timed in the same process), then the whole isotropy call"
    )
    sizes = [(2000, 384)] if quick else [(2000, 256), (2000, 384), (4000, 384), (2000, 768)]
    seen = set()
    # The quick run (CI's) probes the chosen path only.
    for setting in (None,) if quick else (None, "avx2", "off"):
        env = child_environment(False)
        env.pop("ZOVUDAVEVIV_SIMD", None)
        if setting is not None:
            env["ZOVUDAVEVIV_SIMD"] = setting
        probe, whole = ([(1000, 384)], (1000, 384)) if setting == "off" else (sizes, (2000, 384))
        repeats = 2 if setting == "off" else (5 if quick else 15)
        done = subprocess.run(
            [
                sys.executable,
                "-c",
                KERNEL_PROBE,
                json.dumps(probe),
                str(repeats),
                json.dumps(whole),
            ],
            env=env,
            capture_output=True,
            text=True,
        )
        if done.returncode != 0:
            print(f"  ZOVUDAVEVIV_SIMD={setting}: probe failed: {done.stderr.strip()}")
            continue
        result = json.loads(done.stdout)
        if result["path"] in seen:
            continue
        seen.add(result["path"])
        label, peak = KERNEL_PEAKS[result["path"]]
        hz = result["hz"]
        clock = f"clock {hz / 1e9:.2f} GHz" if hz else "clock unknown"
        print(f"  {label} ({clock}; peak {peak or '-'} multiply-adds/cycle)")
        rows = [(f"n={n:5d} d={d:4d}", n, d, t) for (n, d), t in zip(probe, result["times"])]
        rows.append((f"isotropy n={whole[0]} d={whole[1]}, whole call", *whole, result["whole"]))
        for name, n, d, t in rows:
            rate = n * (n - 1) / 2 * d / t
            line = f"    {name}: {t * 1e3:8.3f} ms  {rate / 1e9:6.1f} G/s"
            if hz:
                line += f"  {rate / hz:5.1f} per cycle"
                if peak:
                    line += f"  {100 * rate / hz / peak:4.0f} % of peak"
                    if name.startswith("n="):
                        line += " (target >= 80 %)"
            print(line)


# ---------------------------------------------------------------------------
# Peers


# Rows per block of the numpy and torch triangles: a block of rows against
# the rows from its own on, so that the product never holds much more than
# the pairs wanted (about half of a full n x n product).
PEER_BLOCK_ROWS = 512


def pair_statistics(sums, n):
    """(isotropy, distinctiveness) from float64 sums over the pairs of the
    upper triangle: of |s|, of s and of s * s."""
    absolute, total, squares = sums
    pairs = n * (n - 1) / 2
    isotropy = max(0.0, 1.0 - min(1.0, absolute / pairs))
    mean = total / pairs
    spread = max(0.0, squares / pairs - mean * mean) ** 0.5
    distinct = min(1.0, max(0.0, (1.0 - abs(mean)) * (spread + 1.0)))
    return isotropy, distinct


def numpy_pairwise(np, x):
    """Isotropy and distinctiveness the numpy way, row-blocked: normalise,
    then each block of rows times the rows from its own on, the upper part
    of it summed in float64."""
    norms = np.sqrt(np.einsum("ij,ij->i", x, x))
    unit = x / np.where(norms > 0, norms, 1)[:, None]
    n = len(unit)
    sums = [0.0, 0.0, 0.0]
    for i in range(0, n - 1, PEER_BLOCK_ROWS):
        part = np.triu(unit[i : i + PEER_BLOCK_ROWS] @ unit[i:].T, 1)
        sums[0] += float(np.abs(part).sum(dtype=np.float64))
        sums[1] += float(part.sum(dtype=np.float64))
        sums[2] += float(np.square(part).sum(dtype=np.float64))
    return pair_statistics(sums, n)


def torch_pairwise(torch, x):
    """The same row-blocked triangle in torch on the CPU."""
    unit = torch.nn.functional.normalize(x, dim=1)
    n = len(unit)
    sums = [0.0, 0.0, 0.0]
    for i in range(0, n - 1, PEER_BLOCK_ROWS):
        part = torch.triu(unit[i : i + PEER_BLOCK_ROWS] @ unit[i:].T, 1)
        sums[0] += float(part.abs().sum(dtype=torch.float64))
        sums[1] += float(part.sum(dtype=torch.float64))
        sums[2] += float(part.square().sum(dtype=torch.float64))
    return pair_statistics(sums, n)


def agreement_of(ours, peer, names, tolerance=1e-6):
    """The same for dicts of metrics: ours[k] against peer[names[k]]."""
    gap = max(abs(float(ours[k]) - float(peer[v])) for k, v in names.items())
    return f"{'equal' if gap <= tolerance else 'DIFFERS'} (|d| {gap:.1e} <= {tolerance:g})"


def pyversity_from_tuples(np, pyversity, candidates, top_k):
    """pyversity's MMR as a user calls it on the tuples ours takes: the
    embedding matrix and the same weighted relevance, then the diversified
    top k."""
    emb = np.asarray([e for _, _, e in candidates], np.float32)
    rel = np.asarray(
        [
            0.3 * s.get("bm25", 0.0) + 0.4 * s.get("semantic", 0.0) + 0.15 * s.get("recency", 0.0)
            for _, s, _ in candidates
        ],
        np.float32,
    )
    return pyversity.diversify(emb, rel, top_k, strategy="mmr", diversity=0.15)


def agreement(ours, peer, tolerance):
    """How the peer's value compares with ours, for the table."""
    gap = abs(ours - peer)
    return f"{'equal' if gap <= tolerance else 'DIFFERS'} (|d| {gap:.1e} <= {tolerance:g})"


def numpy_coverage(np, x):
    centre = x.mean(axis=0)
    variance = ((x - centre) ** 2).mean(axis=0)
    a = float(variance.mean())
    return min(1.0, a / (a + 1.0))


def numpy_quantize_batch(np, x):
    low = x.min(axis=1)
    high = x.max(axis=1)
    scale = (high - low) / np.float32(255)
    offset = low + scale * np.float32(128)
    safe = np.where(scale > 0, scale, 1)[:, None]
    t = (x - low[:, None]) / safe
    r = np.sign(t) * np.floor(np.abs(t) + 0.5)
    q = np.clip(r - 128, -128, 127).astype(np.int8)
    q[scale == 0] = 0
    params = [
        {"scale": s, "offset": o, "min": a, "max": b}
        for s, o, a, b in zip(scale.tolist(), offset.tolist(), low.tolist(), high.tolist())
    ]
    return {"values": q.tolist(), "params": params}


def numpy_dequantize_batch(np, q, scales, offsets):
    return (offsets[:, None] + scales[:, None] * q).tolist()


def python_retrieval_metrics(retrieved, relevant, top_k):
    import math

    relevant_set = set(relevant)
    top = retrieved[:top_k]
    hits = sum(1 for d in top if d in relevant_set)
    precision = hits / len(top) if top else 0.0
    recall = hits / len(relevant_set) if relevant_set else 0.0
    f1 = 2 * precision * recall / (precision + recall) if precision + recall > 0 else 0.0
    mrr = 0.0
    for i, d in enumerate(retrieved):
        if d in relevant_set:
            mrr = 1.0 / (i + 1)
            break
    dcg = sum(1.0 / max(math.log2(i + 1.0), 1.0) for i, d in enumerate(top) if d in relevant_set)
    idcg = sum(1.0 / max(math.log2(i + 1.0), 1.0) for i in range(min(top_k, len(relevant))))
    ndcg = dcg / idcg if idcg > 0 else 0.0
    return {"precision": precision, "recall": recall, "f1_score": f1, "mrr": mrr, "ndcg": ndcg}


# ---------------------------------------------------------------------------
# Other libraries a user might pick instead, each imported only if installed
# (pip install "zovudaveviv[bench]" installs them all)


def version(distribution):
    from importlib import metadata

    try:
        return metadata.version(distribution)
    except metadata.PackageNotFoundError:
        return "?"


def optional(name):
    import importlib

    try:
        return importlib.import_module(name)
    except ImportError:
        return None


def compare_with_other_libraries(np, core, data, repeats, calls):
    """Ours against other libraries on the same data: pair similarities
    (simsimd), int8 quantization (faiss), diversification (pyversity) and
    ranked-list metrics over many queries (pytrec_eval, ranx).  Their
    definitions differ in places (noted per row), so these rows compare
    time only."""
    import zovudaveviv as zv

    table = Table("other libraries")
    missing = []
    x = data["pairs"]
    n, d = x.shape
    threads = os.cpu_count() or 1

    simsimd = optional("simsimd")
    if simsimd is None:
        missing.append("simsimd")
    else:
        for count in (1, threads):
            t_ours, t_peer = alternate(
                [
                    lambda: core.py_compute_isotropy(x),
                    lambda: simsimd.cdist(x, x, metric="cosine", threads=count),
                ],
                repeats,
            )
            label = "1 thread" if count == 1 else f"{count} threads"
            table.add(
                f"isotropy, n={n} d={d}, numpy f32",
                t_ours,
                t_peer,
                None,
                f"simsimd cdist cosine (n^2 pairs), {label}",
            )
        norms = np.sqrt(np.einsum("ij,ij->i", x, x))
        unit = x / np.where(norms > 0, norms, 1)[:, None]
        t_ours, t_peer = alternate(
            [
                lambda: core.py_compute_isotropy(x),
                lambda: simsimd.cdist(unit, unit, metric="dot", out_dtype="float32"),
            ],
            repeats,
        )
        table.add(
            f"isotropy, n={n} d={d}, numpy f32",
            t_ours,
            t_peer,
            None,
            "simsimd cdist dot of unit rows, 1 thread",
        )

    faiss = optional("faiss")
    if faiss is None:
        missing.append("faiss-cpu")
    else:
        qx = data["quantize"]
        qn = len(qx)
        default_threads = faiss.omp_get_max_threads()
        faiss.omp_set_num_threads(1)
        try:
            quantizer = faiss.ScalarQuantizer(qx.shape[1], faiss.ScalarQuantizer.QT_8bit)

            def faiss_encode():
                quantizer.train(qx)
                return quantizer.compute_codes(qx)

            codes = faiss_encode()
            encode = "faiss SQ8 train + encode (per-dimension range), 1 thread"
            decode = "faiss SQ8 decode to an array, 1 thread"
            q, scales, offsets = data["dequantize"]
            codes8, scales8, offsets8 = zv.quantize_array(qx, threads=1)
            for case, ours, peer, note in (
                (
                    f"quantize_batch, {qn}x384, numpy f32",
                    lambda: core.py_quantize_batch(qx),
                    faiss_encode,
                    encode,
                ),
                (
                    f"dequantize_batch, {qn}x384, numpy int8",
                    lambda: core.py_dequantize_batch(q, scales, offsets),
                    lambda: quantizer.decode(codes),
                    decode,
                ),
                (
                    f"quantize_array, {qn}x384 f32, 1 thread",
                    lambda: zv.quantize_array(qx, threads=1),
                    faiss_encode,
                    encode,
                ),
                (
                    f"dequantize_array, {qn}x384 int8, 1 thread",
                    lambda: zv.dequantize_array(codes8, scales8, offsets8, threads=1),
                    lambda: quantizer.decode(codes),
                    decode,
                ),
            ):
                t_ours, t_peer = alternate([ours, peer], repeats)
                table.add(case, t_ours, t_peer, None, note)
        finally:
            faiss.omp_set_num_threads(default_threads)

    pyversity = optional("pyversity")
    if pyversity is None:
        missing.append("pyversity")
    else:
        candidates = data["candidates"]
        embeddings = np.asarray([e for _, _, e in candidates], np.float32)
        relevance = np.asarray(
            [
                0.3 * s.get("bm25", 0.0)
                + 0.4 * s.get("semantic", 0.0)
                + 0.15 * s.get("recency", 0.0)
                for _, s, _ in candidates
            ],
            np.float32,
        )
        for top_k in (10, 100):
            t_ours, t_peer = alternate(
                [
                    lambda: core.py_rank_and_diversify_results(candidates, top_k),
                    lambda: pyversity.diversify(
                        embeddings, relevance, top_k, strategy="mmr", diversity=0.15
                    ),
                ],
                repeats,
            )
            table.add(
                f"rank_and_diversify, 1000 cand. d=384 top {top_k}",
                t_ours,
                t_peer,
                None,
                "pyversity MMR, arrays ready (from tuples: the first table)",
            )
            # rank_and_diversify_arrays against it: the array section's table.

    # Many queries at once: each of 1000 ranked lists of 100 ids against its
    # 20 relevant ids.
    rng = np.random.default_rng(7)
    queries = []
    for _ in range(1000):
        ranked = [int(v) for v in rng.permutation(1000)[:100]]
        queries.append((ranked, ranked[::7][:10] + [int(v) for v in rng.integers(1000, 2000, 10)]))

    def ours_queries():
        for ranked, wanted in queries:
            core.py_compute_retrieval_metrics(ranked, wanted, 100)

    few = max(5, repeats // 2)
    pytrec_eval = optional("pytrec_eval")
    if pytrec_eval is None:
        missing.append("pytrec-eval-terrier")
    else:
        measures = {"P_100", "recall_100", "recip_rank", "ndcg_cut_100"}
        many = pytrec_eval.RelevanceEvaluator(
            {f"q{i}": {str(v): 1 for v in wanted} for i, (_, wanted) in enumerate(queries)},
            measures,
        )
        many_run = {
            f"q{i}": {str(v): float(100 - r) for r, v in enumerate(ranked)}
            for i, (ranked, _) in enumerate(queries)
        }
        t_ours, t_peer = alternate([ours_queries, lambda: many.evaluate(many_run)], few)
        table.add(
            "retrieval metrics, 1000 queries x 100 ranked",
            t_ours,
            t_peer,
            None,
            "pytrec_eval, one call for all queries (evaluator built once)",
        )
    ranx = optional("ranx")
    if ranx is None:
        missing.append("ranx")
    else:
        qrels = ranx.Qrels(
            {f"q{i}": {str(v): 1 for v in wanted} for i, (_, wanted) in enumerate(queries)}
        )
        run = ranx.Run(
            {
                f"q{i}": {str(v): float(100 - r) for r, v in enumerate(ranked)}
                for i, (ranked, _) in enumerate(queries)
            }
        )
        metrics = ["precision@100", "recall@100", "mrr", "ndcg@100"]
        t_ours, t_peer = alternate([ours_queries, lambda: ranx.evaluate(qrels, run, metrics)], few)
        table.add(
            "retrieval metrics, 1000 queries x 100 ranked",
            t_ours,
            t_peer,
            None,
            "ranx (numba), one call for all queries",
        )

    print("\nother libraries, same data (time only where definitions differ)")
    table.show()
    if missing:
        print(
            f"  not installed, not compared: {', '.join(missing)} "
            '(pip install "zovudaveviv[bench]")'
        )


# Array outputs and ranking from arrays (zovudaveviv._engine)


def numpy_quantize_array(np, x):
    """The quantizer's formula vectorised: per-row min/max, scale, offset,
    (x - min) / scale rounded half away from zero, shifted by -128, clipped,
    NaN to 0, as int8."""
    low = x.min(axis=1)
    high = x.max(axis=1)
    scale = (high - low) / np.float32(255)
    offset = low + scale * np.float32(128)
    with np.errstate(divide="ignore", invalid="ignore"):
        t = (x - low[:, None]) / scale[:, None]
        r = np.trunc(t)
        r = np.where(np.abs(t - r) >= np.float32(0.5), r + np.copysign(np.float32(1), t), r)
        u = np.clip(r + np.float32(-128), np.float32(-128), np.float32(127))
        codes = np.where(np.isnan(u), np.float32(0), u).astype(np.int8)
    return codes, scale, offset


def numpy_dequantize_array(np, codes, scales, offsets):
    return offsets[:, None] + scales[:, None] * codes.astype(np.float32)


def differences(np, ours, peer):
    """'bitwise equal', or where the peer's values differ from ours."""
    found = []
    for name, a, b in zip(("codes", "scales", "offsets"), ours, peer):
        a = np.asarray(a)
        b = np.asarray(b)
        same = a.view(np.uint8) == b.view(np.uint8) if a.dtype == b.dtype else a == b
        if not same.all():
            found.append(f"{name}: {int((~same).sum())} differ")
    return "bitwise equal" if not found else "; ".join(found)


def array_section(np, rng, quick, repeats):
    table = Table("array outputs")
    notes = []
    n, d = (20000, 384) if quick else (100000, 384)
    x = rng.standard_normal((n, d)).astype(np.float32)
    import zovudaveviv as zv

    ours = zv.quantize_array(x, threads=1)
    notes.append(
        "numpy quantizer vs quantize_array: " + differences(np, ours, numpy_quantize_array(np, x))
    )
    t_one, t_all, t_peer = alternate(
        [
            lambda: zv.quantize_array(x, threads=1),
            lambda: zv.quantize_array(x),
            lambda: numpy_quantize_array(np, x),
        ],
        repeats,
    )
    table.add(
        f"quantize_array, {n}x{d} f32, 1 thread", t_one, t_peer, 0.2, "numpy vectorised formula"
    )
    table.add(
        f"quantize_array, {n}x{d} f32, all threads", t_all, t_peer, None, "numpy vectorised formula"
    )

    codes, scales, offsets = ours
    back = zv.dequantize_array(codes, scales, offsets, threads=1)
    notes.append(
        "numpy dequantizer vs dequantize_array: "
        + differences(np, [back], [numpy_dequantize_array(np, codes, scales, offsets)])
    )
    t_one, t_all, t_peer = alternate(
        [
            lambda: zv.dequantize_array(codes, scales, offsets, threads=1),
            lambda: zv.dequantize_array(codes, scales, offsets),
            lambda: numpy_dequantize_array(np, codes, scales, offsets),
        ],
        repeats,
    )
    table.add(
        f"dequantize_array, {n}x{d} int8, 1 thread",
        t_one,
        t_peer,
        0.7,
        "numpy offset + scale * codes",
    )
    table.add(
        f"dequantize_array, {n}x{d} int8, all threads",
        t_all,
        t_peer,
        None,
        "numpy offset + scale * codes",
    )

    try:
        import pyversity
    except ImportError:
        pyversity = None
        notes.append("pyversity not installed (pip install '.[bench]'): ranking rows skipped")
    if pyversity is not None:
        count = 1000
        ids = [f"doc{i}" for i in range(count)]
        embeddings = rng.standard_normal((count, 384)).astype(np.float32)
        bm25, semantic, recency = (rng.random(count).astype(np.float32) for _ in range(3))

        def peer(k):
            scores = (
                np.float32(0.3) * bm25 + np.float32(0.4) * semantic + np.float32(0.15) * recency
            )
            return pyversity.diversify(embeddings, scores, k, strategy="mmr", diversity=0.15)

        for k in (10, 100):
            t_ours, t_peer = alternate(
                [
                    lambda: zv.rank_and_diversify_arrays(
                        ids, embeddings, k, bm25=bm25, semantic=semantic, recency=recency
                    ),
                    lambda: peer(k),
                ],
                repeats * 5,
            )
            table.add(
                f"rank_and_diversify_arrays, {count} cand. d=384 top {k}",
                t_ours,
                t_peer,
                0.5,
                f"weighted scores + pyversity {pyversity.__version__} MMR",
            )

    print("\narray outputs and ranking from arrays (zovudaveviv._engine)")
    table.show()
    for note in notes:
        print(f"  {note}")


# ---------------------------------------------------------------------------
# Child: the measurements


def child(args):
    """The measurements, their printed text and rows kept for the parent."""
    tee = Tee(sys.stdout)
    sys.stdout = tee
    try:
        status = measure(args)
    finally:
        sys.stdout = tee.stream
        if args.json_part:
            with open(args.json_part, "w") as out:
                json.dump(
                    {"mode": args.child, "rows": RECORD["rows"], "text": "".join(tee.kept)}, out
                )
    return status


def measure(args):
    import numpy as np

    from zovudaveviv import _core as core

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    from support.ref_float64 import float64_metrics

    try:
        from threadpoolctl import threadpool_info, threadpool_limits
    except ImportError:
        threadpool_info = threadpool_limits = None

    quick = args.quick
    repeats = 3 if quick else 11
    rng = np.random.default_rng(20240601)
    table = Table("against peers")

    def one_thread():
        if threadpool_limits is None:
            import contextlib

            return contextlib.nullcontext()
        return threadpool_limits(limits=1)

    mode = args.child
    torch = optional("torch")
    print(
        f"machine: {cpu_model()}, {os.cpu_count()} logical CPUs, {platform.system()} "
        f"{platform.release()}, Python {platform.python_version()}, numpy {np.__version__}"
        + (f", torch {torch.__version__} ({torch.get_num_threads()} threads)" if torch else "")
    )
    print(f"load average before: {', '.join(f'{v:.2f}' for v in load_average() or [])}")
    if threadpool_info is not None:
        for pool in threadpool_info():
            print(
                f"BLAS: {pool.get('internal_api')} {pool.get('version')} "
                f"kernel {pool.get('architecture')}, {pool.get('num_threads')} threads by default"
            )
    else:
        print(
            f"BLAS threads: {os.environ.get('OPENBLAS_NUM_THREADS', 'default')} "
            "(threadpoolctl not installed)"
        )
    print(
        f"mode: {'quick' if quick else 'full'}; medians of {max(5, repeats)} alternated calls, "
        "spread fastest-slowest\n"
    )

    import zovudaveviv as zv

    n, d = (1000, 384) if quick else (2000, 384)
    x = rng.standard_normal((n, d)).astype(np.float32)
    rows = x.tolist()
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()

    def quality_peer(pairs):
        def peer(v):
            isotropy, distinct = pairs(v)
            return 0.4 * isotropy + 0.3 * numpy_coverage(np, v) + 0.3 * distinct

        return peer

    numpy_peers = [
        ("isotropy", lambda v: numpy_pairwise(np, v)[0]),
        ("distinctiveness", lambda v: numpy_pairwise(np, v)[1]),
        ("quality score", quality_peer(lambda v: numpy_pairwise(np, v))),
    ]
    ours_core = {
        "isotropy": core.py_compute_isotropy,
        "distinctiveness": core.py_compute_distinctiveness,
        "quality score": core.py_compute_quality_score,
    }
    ours_engine = {
        "isotropy": zv.isotropy,
        "distinctiveness": zv.distinctiveness,
        "quality score": zv.quality_score,
    }
    # The row-blocked triangle sums in another order (and s * s for the
    # spread): its values agree with ours to a few binary32 steps.
    tolerance = 1e-5
    if mode == "threaded":
        # Only the default-threaded figure, which the single-thread child
        # cannot take.
        for name, peer in numpy_peers:
            t_ours, t_peer = alternate([lambda: ours_engine[name](x), lambda: peer(x)], repeats)
            table.add(
                f"{name}, n={n} d={d}, numpy f32, all threads",
                t_ours,
                t_peer,
                None,
                "numpy row-blocked triangle, default BLAS threads",
                agreement(ours_engine[name](x), peer(x), tolerance),
            )
        table.show()
        return 0

    for name, peer in numpy_peers:
        with one_thread():
            t_ours, t_peer = alternate([lambda: ours_core[name](x), lambda: peer(x)], repeats)
        table.add(
            f"{name}, n={n} d={d}, numpy f32",
            t_ours,
            t_peer,
            0.6,
            "numpy row-blocked triangle, 1 BLAS thread",
            agreement(ours_core[name](x), peer(x), tolerance),
        )
        if mode == "all":
            t_ours, t_peer = alternate([lambda: ours_engine[name](x), lambda: peer(x)], repeats)
            table.add(
                f"{name}, n={n} d={d}, numpy f32, all threads",
                t_ours,
                t_peer,
                None,
                f"numpy row-blocked triangle, default BLAS threads (ours {cores} threads)",
                agreement(ours_engine[name](x), peer(x), tolerance),
            )
    if torch is not None:
        tx = torch.from_numpy(x)
        torch_threads = torch.get_num_threads()
        for count, engine_threads, label in (
            (1, 1, "1 thread"),
            (torch_threads, None, "all threads"),
        ):
            torch.set_num_threads(count)
            try:
                t_ours, t_peer = alternate(
                    [
                        lambda: zv.isotropy(x, threads=engine_threads),
                        lambda: torch_pairwise(torch, tx)[0],
                    ],
                    repeats,
                )
                check = agreement(zv.isotropy(x), torch_pairwise(torch, tx)[0], tolerance)
            finally:
                torch.set_num_threads(torch_threads)
            table.add(
                f"isotropy, n={n} d={d}, numpy f32, {label}",
                t_ours,
                t_peer,
                None,
                f"torch CPU row-blocked triangle, {count} thread{'s' * (count > 1)}",
                check,
            )
    for name, peer in numpy_peers:
        with one_thread():
            t_ours, t_peer = alternate(
                [lambda: ours_core[name](rows), lambda: peer(np.asarray(rows, np.float32))],
                repeats,
            )
        table.add(
            f"{name}, n={n} d={d}, list of lists",
            t_ours,
            t_peer,
            0.4,
            "np.asarray + numpy row-blocked triangle, 1 BLAS thread",
            agreement(ours_core[name](rows), peer(np.asarray(rows, np.float32)), tolerance),
        )

    million = rng.standard_normal((2500, 400)).astype(np.float32).tolist()
    t_ours, t_peer = alternate(
        [
            lambda: core.py_compute_coverage(million),
            lambda: numpy_coverage(np, np.asarray(million, np.float32)),
        ],
        repeats,
    )
    table.add(
        "convert 1,000,000 floats (coverage), list",
        t_ours,
        t_peer,
        0.15,
        "np.asarray + numpy coverage",
        agreement(
            core.py_compute_coverage(million),
            numpy_coverage(np, np.asarray(million, np.float32)),
            tolerance,
        ),
    )

    cn = 5000 if quick else 20000
    big = rng.standard_normal((cn, 384)).astype(np.float32)
    t_ours, t_peer = alternate(
        [lambda: core.py_compute_coverage(big), lambda: numpy_coverage(np, big)], repeats
    )
    table.add(
        f"coverage, n={cn} d=384, numpy f32",
        t_ours,
        t_peer,
        1.0,
        "numpy variance",
        agreement(core.py_compute_coverage(big), numpy_coverage(np, big), tolerance),
    )

    qn = 2000 if quick else 10000
    qx = rng.standard_normal((qn, 384)).astype(np.float32)
    t_ours, t_peer = alternate(
        [lambda: core.py_quantize_batch(qx), lambda: numpy_quantize_batch(np, qx)], repeats
    )
    ours_q = core.py_quantize_batch(qx)
    same_codes = ours_q["values"] == numpy_quantize_batch(np, qx)["values"]
    table.add(
        f"quantize_batch, {qn}x384, numpy f32",
        t_ours,
        t_peer,
        1.0,
        "numpy formula + .tolist() + dicts",
        "codes equal" if same_codes else "codes DIFFER",
    )
    quantized = ours_q
    q = np.asarray(quantized["values"], np.int8)
    scales = np.asarray([p["scale"] for p in quantized["params"]], np.float32)
    offsets = np.asarray([p["offset"] for p in quantized["params"]], np.float32)
    t_ours, t_peer = alternate(
        [
            lambda: core.py_dequantize_batch(q, scales, offsets),
            lambda: numpy_dequantize_batch(np, q, scales, offsets),
        ],
        repeats,
    )
    table.add(
        f"dequantize_batch, {qn}x384, numpy int8", t_ours, t_peer, 1.0, "numpy formula + .tolist()"
    )

    candidates = [
        (
            f"doc{i}",
            {
                "bm25": float(rng.random()),
                "semantic": float(rng.random()),
                "recency": float(rng.random()),
            },
            rng.standard_normal(384).astype(np.float32),
        )
        for i in range(1000)
    ]
    pyversity = optional("pyversity")
    if pyversity is not None:
        for top_k in (10, 100):
            with one_thread():
                t_ours, t_peer = alternate(
                    [
                        lambda: core.py_rank_and_diversify_results(candidates, top_k),
                        lambda: pyversity_from_tuples(np, pyversity, candidates, top_k),
                    ],
                    repeats,
                )
            table.add(
                f"rank_and_diversify, 1000 cand. d=384 top {top_k}",
                t_ours,
                t_peer,
                0.5,
                f"pyversity {pyversity.__version__} MMR from the same tuples, 1 BLAS thread",
                "time only (MMR is another definition)",
            )

    retrieved = [int(v) for v in rng.permutation(1000)[:100]]
    relevant = retrieved[::7][:10] + [int(v) for v in rng.integers(1000, 2000, 10)]
    calls = 200 if quick else 2000

    def per_call(*functions, calls=calls):
        return alternate(list(functions), repeats, calls=calls)

    t_ours, t_peer = per_call(
        lambda: core.py_compute_retrieval_metrics(retrieved, relevant, 100),
        lambda: python_retrieval_metrics(retrieved, relevant, 100),
    )
    ours_r = core.py_compute_retrieval_metrics(retrieved, relevant, 100)
    peer_r = python_retrieval_metrics(retrieved, relevant, 100)
    table.add(
        "retrieval metrics, 100 ranked / 20 relevant",
        t_ours,
        t_peer,
        0.1,
        "pure Python",
        agreement_of(ours_r, peer_r, {k: k for k in peer_r}),
    )
    ids = [f"doc{v}" for v in retrieved]
    diversity = [float(v) for v in rng.random(100)]
    relevant_ids = [f"doc{v}" for v in relevant]
    ours_rr = core.py_compute_reranker_metrics(ids, diversity, relevant_ids, 100)
    # The reranker metrics per query, against what a user would call for one
    # query: pytrec_eval (its evaluator built once for the query's
    # judgements, as a loop over queries would not) and ranx.
    names = {"mrr": "mrr", "ndcg": "ndcg", "precision_at_k": "precision", "recall_at_k": "recall"}
    pytrec_eval = optional("pytrec_eval")
    if pytrec_eval is not None:
        measures = {"P_100", "recall_100", "recip_rank", "ndcg_cut_100"}
        renamed = {
            "P_100": "precision",
            "recall_100": "recall",
            "recip_rank": "mrr",
            "ndcg_cut_100": "ndcg",
        }
        evaluator = pytrec_eval.RelevanceEvaluator({"q": dict.fromkeys(relevant_ids, 1)}, measures)

        def pytrec_one():
            run = {"q": {r: float(100 - i) for i, r in enumerate(ids)}}
            return evaluator.evaluate(run)["q"]

        t_ours, t_peer = per_call(
            lambda: core.py_compute_reranker_metrics(ids, diversity, relevant_ids, 100), pytrec_one
        )
        peer_rr = {renamed[k]: v for k, v in pytrec_one().items()}
        table.add(
            "reranker metrics, 100 ranked / 20 relevant",
            t_ours,
            t_peer,
            0.1,
            f"pytrec_eval {version('pytrec-eval-terrier')} per query (evaluator built once)",
            agreement_of(ours_rr, peer_rr, names),
        )
        # The same query through the TREC evaluator, each built once for
        # the query's judgements, a fresh run dict every call.
        import zovudaveviv as zv

        ours_evaluator = zv.Evaluator({"q": dict.fromkeys(relevant_ids, 1)}, sorted(measures))

        def ours_one():
            run = {"q": {r: float(100 - i) for i, r in enumerate(ids)}}
            return ours_evaluator.evaluate(run)["q"]

        t_ours, t_peer = per_call(ours_one, pytrec_one)
        table.add(
            "Evaluator.evaluate, one query of 100 ranked / 20 relevant",
            t_ours,
            t_peer,
            None,
            f"pytrec_eval {version('pytrec-eval-terrier')} per query (evaluator built once)",
            agreement_of(ours_one(), pytrec_one(), {k: k for k in measures}, 0.0),
        )
    ranx = optional("ranx")
    if ranx is not None:
        metrics = ["mrr", "ndcg@100", "precision@100", "recall@100"]
        renamed = {"mrr": "mrr", "ndcg@100": "ndcg", "precision@100": "precision"}
        renamed["recall@100"] = "recall"

        def ranx_one():
            qrels = ranx.Qrels({"q": dict.fromkeys(relevant_ids, 1)})
            run = ranx.Run({"q": {r: float(100 - i) for i, r in enumerate(ids)}})
            return ranx.evaluate(qrels, run, metrics)

        t_ours, t_peer = per_call(
            lambda: core.py_compute_reranker_metrics(ids, diversity, relevant_ids, 100),
            ranx_one,
            calls=max(1, calls // 20),
        )
        peer_rr = {renamed[k]: float(v) for k, v in ranx_one().items()}
        table.add(
            "reranker metrics, 100 ranked / 20 relevant",
            t_ours,
            t_peer,
            0.1,
            f"ranx {version('ranx')} per query (Qrels and Run built per call)",
            agreement_of(ours_rr, peer_rr, names),
        )

    table.show()
    array_section(np, rng, quick, repeats)

    compare_with_other_libraries(
        np,
        core,
        {
            "pairs": x,
            "quantize": qx,
            "dequantize": (q, scales, offsets),
            "candidates": candidates,
            "retrieved": retrieved,
            "relevant": relevant,
        },
        repeats,
        calls,
    )

    report_pair_kernels(quick)

    # Rows around a common offset, as real embeddings sit around a mean
    # direction (the mean cosine of a pair is about 0.3), so that neither
    # metric is clamped.
    print(
        "\nlong sums (d=384, shifted Gaussian rows, numpy f32 input): "
        "time, value, |value - float64 value|"
    )
    offset = rng.standard_normal(384) * 0.65
    for size in (2000,) if quick else (2000, 20000):
        batch = (rng.standard_normal((size, 384)) + offset).astype(np.float32)
        runs = repeats if size <= 5000 else 3
        exact = float64_metrics(np, batch)
        for name, function, want in (
            ("isotropy", core.py_compute_isotropy, exact[0]),
            ("distinctiveness", core.py_compute_distinctiveness, exact[1]),
        ):
            t = median_time(lambda: function(batch), runs)
            got = function(batch)
            print(
                f"  {name:15s} n={size:5d}: {t * 1e3:9.3f} ms  {got:.7f}  "
                f"error {abs(got - want):.1e}"
            )

    print("\nisotropy scaling (d=384, numpy f32 input)")
    previous = None
    for size in (500, 1000, 2000) if quick else (500, 1000, 2000, 4000):
        batch = rng.standard_normal((size, 384)).astype(np.float32)
        t = median_time(lambda: core.py_compute_isotropy(batch), max(3, repeats // 2))
        growth = "" if previous is None else f"  x{t / previous:.2f} for 2x n"
        print(
            f"  n={size:5d}: {t * 1e3:9.3f} ms  "
            f"{size * (size - 1) / 2 * 384 / t / 1e9:6.1f} G multiply-adds/s{growth}"
        )
        previous = t
    return 0


# ---------------------------------------------------------------------------
# Scaling of the threaded engine (each measurement in a child of its own)


def scaling_case(spec):
    """Child: time one call and the memory it adds; prints "seconds MiB"."""
    import resource

    import numpy as np

    kind, metric, n, d, threads, repeats = spec.split(",")
    n, d, threads, repeats = int(n), int(d), int(threads), int(repeats)
    # Made as float32 directly, so that no larger temporary sets the peak
    # the call's own memory is measured against.
    rng = np.random.default_rng(n + d)
    x = rng.standard_normal((n, d), dtype=np.float32)
    if kind == "shifted":
        # Rows around a common offset, as real embeddings sit around a mean
        # direction (mean cosine about 0.3).
        x += (rng.standard_normal(d) * 0.65).astype(np.float32)
    if kind == "core":
        from zovudaveviv import _core

        function = getattr(_core, "py_compute_" + metric)

        def call():
            return function(x)
    elif kind == "numpy":

        def call():
            return numpy_pairwise(np, x)[0]
    else:
        from zovudaveviv import _engine

        function = getattr(_engine, metric)

        def call():
            return function(x, threads)

    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    best = min(median_time(call, 1, warmup=0) for _ in range(repeats))
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"{best} {(after - before) / 1024}")
    return 0


def run_case(kind, metric, n, d, threads, repeats):
    script = os.path.abspath(__file__)
    spec = f"{kind},{metric},{n},{d},{threads},{repeats}"
    done = subprocess.run(
        [sys.executable, script, "--scaling-case", spec],
        env=child_environment(False),
        capture_output=True,
        text=True,
    )
    if done.returncode != 0:
        raise RuntimeError(done.stderr)
    seconds, mib = done.stdout.split()
    return float(seconds), float(mib)


def interrupt_latency(d, threads, seconds):
    """(seconds from SIGINT to KeyboardInterrupt, whether the child's thread
    count came back, rows) for a child running a quality report of a batch
    sized to last about `seconds` on this machine now (timed on a smaller
    batch first, the pair work growing as rows squared), the signal sent a
    quarter of the way in.  The latency is None if the call ended first."""
    import signal

    script = (
        "import math, os, sys, time, numpy as np\n"
        "from zovudaveviv import _engine\n"
        "rng = np.random.default_rng(0)\n"
        f"probe = rng.standard_normal((8000, {d}), dtype=np.float32)\n"
        "start = time.perf_counter()\n"
        f"_engine.quality_report(probe, {threads})\n"
        "took = max(time.perf_counter() - start, 1e-4)\n"
        f"n = min(400000, max(8000, int(8000 * math.sqrt({seconds} / took))))\n"
        f"x = rng.standard_normal((n, {d}), dtype=np.float32)\n"
        "before = len(os.listdir('/proc/self/task'))\n"
        "print('ready', n, flush=True)\n"
        "try:\n"
        f"    _engine.quality_report(x, {threads})\n"
        "    print('finished', 0, flush=True)\n"
        "except KeyboardInterrupt:\n"
        "    print(time.time(), before == len(os.listdir('/proc/self/task')), flush=True)\n"
    )
    child = subprocess.Popen(
        [sys.executable, "-c", script],
        stdout=subprocess.PIPE,
        text=True,
        env=child_environment(False),
    )
    try:
        _, rows = child.stdout.readline().split()
        time.sleep(seconds / 4)
        sent = time.time()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=120)
    finally:
        child.kill()
    when, same_threads = out.split()
    if when == "finished":
        return None, True, int(rows)
    return float(when) - sent, same_threads == "True", int(rows)


def reference_case(spec):
    """Child: the parallel reference.  For each count t, t processes each
    run the one-thread isotropy on a batch of its own (made, and the call
    warmed, before a barrier), and the time from the barrier to the last
    one's end is kept (fastest of `repeats`); prints them as JSON."""
    import multiprocessing

    import numpy as np

    from zovudaveviv import _engine

    n, d, repeats, counts = spec.split(",", 3)
    n, d, repeats = int(n), int(d), int(repeats)
    counts = [int(c) for c in counts.split(",")]
    context = multiprocessing.get_context("fork")

    def worker(seed, barrier, queue):
        x = np.random.default_rng(seed).standard_normal((n, d), dtype=np.float32)
        _engine.isotropy(x, 1)
        for _ in range(repeats):
            barrier.wait()
            start = time.perf_counter()
            _engine.isotropy(x, 1)
            queue.put((start, time.perf_counter()))

    times = {}
    for count in counts:
        barrier = context.Barrier(count)
        queue = context.Queue()
        workers = [
            context.Process(target=worker, args=(seed, barrier, queue)) for seed in range(count)
        ]
        for w in workers:
            w.start()
        spans = []
        for _ in range(repeats):
            marks = [queue.get() for _ in range(count)]
            spans.append(max(end for _, end in marks) - min(start for start, _ in marks))
        for w in workers:
            w.join()
        times[count] = min(spans)
    print(json.dumps(times))
    return 0


def parallel_reference(n, d, counts, repeats):
    done = subprocess.run(
        [
            sys.executable,
            os.path.abspath(__file__),
            "--reference-case",
            f"{n},{d},{repeats}," + ",".join(str(c) for c in counts),
        ],
        env=child_environment(False),
        capture_output=True,
        text=True,
    )
    if done.returncode != 0:
        raise RuntimeError(done.stderr)
    return {int(k): v for k, v in json.loads(done.stdout).items()}


def thresholds_case():
    """Child: each size below which a call keeps to one thread
    (src/compute/thresholds.h), timed at 1, 2 and 4 times that size on one
    thread, on two, and with the count the engine picks; the three settings
    alternate in one process (each in turn first), a fresh output each call,
    medians of 15 with their quartiles."""
    import numpy as np

    import zovudaveviv as zv

    rng = np.random.default_rng(3)
    d = 384

    def row(label, settings):
        times = {name: [] for name in settings}
        order = list(settings)
        for round_ in range(15):
            # Each setting in turn first, so none always follows another.
            for name in order[round_ % 3 :] + order[: round_ % 3]:
                start = time.perf_counter()
                settings[name]()
                times[name].append(time.perf_counter() - start)
        cells = []
        for name, values in times.items():
            values.sort()
            cells.append(
                f"{name} {statistics.median(values) * 1e3:7.2f} ms "
                f"({values[3] * 1e3:.2f}-{values[11] * 1e3:.2f})"
            )
        print(f"  {label:34s} " + "  ".join(cells))

    per_thread = {"quantize_array": 1 << 19, "dequantize_array": 1 << 22}
    for name, values in per_thread.items():
        for k in (1, 2, 4):
            n = -(-k * values // d)  # at least k thresholds' worth
            x = rng.standard_normal((n, d), dtype=np.float32)
            if name == "quantize_array":
                row(
                    f"{name}, {k} x 2**{values.bit_length() - 1} values",
                    {
                        "1 thr": lambda: zv.quantize_array(x, threads=1),
                        "2 thr": lambda: zv.quantize_array(x, threads=2),
                        "default": lambda: zv.quantize_array(x),
                    },
                )
            else:
                q = zv.quantize_array(x)
                row(
                    f"{name}, {k} x 2**{values.bit_length() - 1} values",
                    {
                        "1 thr": lambda: zv.dequantize_array(*q, threads=1),
                        "2 thr": lambda: zv.dequantize_array(*q, threads=2),
                        "default": lambda: zv.dequantize_array(*q),
                    },
                )

    # The evaluation takes its thread count from ZOVUDAVEVIV_THREADS, read
    # on every call.
    def evaluate_with(threads, run, qrels):
        def call():
            if threads is None:
                os.environ.pop("ZOVUDAVEVIV_THREADS", None)
            else:
                os.environ["ZOVUDAVEVIV_THREADS"] = str(threads)
            zv.evaluate(qrels, run, ["map", "ndcg_cut.10"])

        return call

    for k in (1, 2, 4):
        queries = k * 20000 // 100
        run = {
            f"q{q}": {f"d{j}": float(rng.integers(50)) for j in range(100)} for q in range(queries)
        }
        qrels = {qid: {f"d{j}": int(rng.integers(4)) for j in range(0, 100, 4)} for qid in run}
        row(
            f"trec_evaluate, {k} x 20000 entries",
            {
                "1 thr": evaluate_with(1, run, qrels),
                "2 thr": evaluate_with(2, run, qrels),
                "default": evaluate_with(None, run, qrels),
            },
        )
    return 0


def scaling(args):
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    counts = [t for t in (1, 2, 4, 8) if t < cores] + [cores]
    sizes = [(n, d) for n in (2000, 8000) for d in (384, 768)]
    if args.large:
        sizes += [(n, d) for n in (20000, 50000) for d in (384, 768)]
    if args.quick:
        sizes = [(2000, 384)]
    record = {"cores": cores, "counts": counts, "load_before": load_average(), "isotropy": []}
    RECORD["sections"]["scaling"] = record
    print(
        f"\nisotropy on native threads (zovudaveviv._engine), {cores} cores, load average "
        f"{', '.join(f'{v:.2f}' for v in load_average() or [])}; seconds (speedup against 1 "
        "thread); numpy row-blocked triangle with its default BLAS threads; memory each call adds"
    )
    header = f"  {'n':>6} {'d':>4} " + " ".join(f"{f'{t} thr':>15}" for t in counts)
    print(header + f" {'numpy':>9} {'numpy/all':>9} {'MiB ours':>8} {'MiB numpy':>9}")
    for n, d in sizes:
        repeats = 3 if n <= 8000 else 1
        times = {}
        memory = 0.0
        for t in counts:
            times[t], mib = run_case("ours", "isotropy", n, d, t, repeats)
            memory = max(memory, mib)
        peer, peer_mib = run_case("numpy", "isotropy", n, d, 0, repeats)
        peer_text = f"{peer:9.3f} {peer / times[cores]:9.1f} "
        cells = " ".join(f"{times[t]:8.3f} ({times[1] / times[t]:4.1f})" for t in counts)
        print(f"  {n:6d} {d:4d} {cells} {peer_text}{memory:8.0f} {peer_mib:9.0f}")
        record["isotropy"].append(
            {"n": n, "d": d, "seconds": times, "numpy_seconds": peer, "mib": memory}
        )

    # How far this machine lets the same kernel scale with nothing shared:
    # t processes at once, each its own batch and the one-thread call.
    print(
        "\nparallel reference: the one-thread isotropy run by t processes at once, each on its "
        "own batch; throughput speedup t * T(1) / T(t), against the speedup of one call on t "
        "threads (ours / reference)"
    )
    record["reference"] = []
    references = {}
    for n, d in sizes:
        # Larger batches are compared with the reference at 8000 rows (the
        # same kernel; a batch of its own per process would not fit).
        rn = min(n, 8000)
        if (rn, d) not in references:
            references[rn, d] = parallel_reference(rn, d, counts, 3)
        reference = references[rn, d]
        ours = next(r["seconds"] for r in record["isotropy"] if (r["n"], r["d"]) == (n, d))
        cells = []
        for t in counts:
            ideal = t * reference[1] / reference[t]
            got = ours[1] / ours[t]
            cells.append(f"{t} thr {ideal:5.2f}x / ours {got:5.2f}x ({100 * got / ideal:3.0f} %)")
        label = f"n={n} d={d}" + ("" if rn == n else f" (reference at n={rn})")
        print(f"  {label}: " + "  ".join(cells))
        record["reference"].append({"n": rn, "d": d, "for_n": n, "seconds": reference})

    if not args.quick:
        print(
            "\nsmall batches (d=384): _core against the engine with all threads "
            "(below a measured size it keeps to the calling thread)"
        )
        for n in (64, 128, 256, 512, 724, 1024, 1448, 2048):
            core_time, _ = run_case("core", "isotropy", n, 384, 1, 5)
            engine_time, _ = run_case("ours", "isotropy", n, 384, cores, 5)
            print(
                f"  n={n:4d}: _core {core_time * 1e6:9.1f} us, engine {cores} threads "
                f"{engine_time * 1e6:9.1f} us  ({core_time / engine_time:5.2f}x)"
            )

        print(
            "\nthresholds (src/compute/thresholds.h): below 2x its size a call keeps to one "
            "thread; medians of 15 (quartiles)"
        )
        done = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--thresholds-case"],
            env=child_environment(False),
            capture_output=True,
            text=True,
        )
        print(done.stdout.rstrip() if done.returncode == 0 else f"  failed: {done.stderr.strip()}")

        n = 20000 if args.large else 4000
        print(f"\nquality_report n={n} d=384, {cores} threads, against one isotropy call")
        for kind, rows in (
            ("shifted", "rows around a common offset (mean cosine about 0.3)"),
            ("ours", "centred Gaussian rows (mean cosine near 0: two passes)"),
        ):
            iso, _ = run_case(kind, "isotropy", n, 384, cores, 3)
            report, _ = run_case(kind, "quality_report", n, 384, cores, 3)
            print(f"  {rows}: {report:.3f} s, {report / iso:.2f}x isotropy ({iso:.3f} s)")

    latencies = []
    left = False
    seconds = 2.0 if args.quick else 4.0
    for _ in range(1 if args.quick else 3):
        latency, same_threads, rows = interrupt_latency(384, cores, seconds)
        left = left or not same_threads
        latencies.append(latency)
    measured = [v for v in latencies if v is not None]
    text = ", ".join("ended first" if v is None else f"{1e3 * v:.0f}" for v in latencies)
    worst = f"{1e3 * max(measured):.0f} ms at most" if measured else "not measured"
    print(
        f"Ctrl-C during a quality report of {rows} x 384 (about {seconds:.0f} s), {cores} "
        f"threads: KeyboardInterrupt after {worst} ({text} ms)"
        f"; threads left behind: {'SOME' if left else 'none'}"
    )
    record["interrupt"] = {"rows": rows, "seconds": latencies, "threads_left": left}
    record["load_after"] = load_average()
    return 0


# ---------------------------------------------------------------------------
# The batch metrics on the calling thread and on the engine's threads


def metric_paths(args):
    """_core's batch metrics against _engine's with one thread and with all,
    on the shapes where keeping the similarities between distinctiveness's
    passes (centred rows, up to 2**24 pairs) and guessing the mean (rows
    around a common offset, any size) pay off.  The three callers alternate
    within every round, so that a change of load hits them alike; medians
    with the lowest and highest of the rounds."""
    import numpy as np

    from zovudaveviv import _core, _engine

    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    rounds = 3 if args.quick else 9
    shapes = [("centred", 2000), ("centred", 6000), ("shifted", 2000), ("shifted", 6000)]
    metrics = [
        ("isotropy", "isotropy"),
        ("coverage", "coverage"),
        ("distinctiveness", "distinctiveness"),
        ("quality_score", "quality_score"),
    ]
    print(
        f"\nbatch metrics, d=384: _core, _engine threads=1 and threads={cores}; "
        f"ms, median [min, max] of {rounds} alternated rounds; "
        f"load average {os.getloadavg()[0]:.2f} before"
    )
    for kind, n in shapes:
        rng = np.random.default_rng(n)
        x = rng.standard_normal((n, 384), dtype=np.float32)
        if kind == "shifted":
            x += (rng.standard_normal(384) * 0.65).astype(np.float32)
        for name, engine_name in metrics:
            callers = [
                ("_core", lambda f=getattr(_core, "py_compute_" + name): f(x)),
                ("t=1", lambda f=getattr(_engine, engine_name): f(x, 1)),
                (f"t={cores}", lambda f=getattr(_engine, engine_name): f(x, cores)),
            ]
            times = {label: [] for label, _ in callers}
            for label, call in callers:
                call()
            for _ in range(rounds):
                for label, call in callers:
                    start = time.perf_counter()
                    call()
                    times[label].append(time.perf_counter() - start)
            cells = "  ".join(
                f"{label} {statistics.median(t) * 1e3:8.2f} [{min(t) * 1e3:.2f}, "
                f"{max(t) * 1e3:.2f}]"
                for label, t in times.items()
            )
            print(f"  {kind:7s} n={n:5d} {name:15s} {cells}")
    print(f"  load average {os.getloadavg()[0]:.2f} after")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller sizes, fewer runs")
    parser.add_argument("--child", choices=("all", "single", "threaded"), help=argparse.SUPPRESS)
    parser.add_argument(
        "--scaling", action="store_true", help="only the scaling of the threaded engine"
    )
    parser.add_argument(
        "--large", action="store_true", help="scaling also at n = 20000 and 50000 (minutes)"
    )
    parser.add_argument(
        "--metric-paths",
        action="store_true",
        help="only the batch metrics on the calling thread and on threads",
    )
    parser.add_argument("--json", help="also write every figure of the run to this file")
    parser.add_argument("--json-part", help=argparse.SUPPRESS)
    parser.add_argument("--scaling-case", help=argparse.SUPPRESS)
    parser.add_argument(
        "--search",
        action="store_true",
        help="only the nearest-neighbour search against faiss and numpy",
    )
    parser.add_argument(
        "--search-index-only",
        action="store_true",
        help="with --search: only the prepared index (zv.SearchIndex) against faiss",
    )
    parser.add_argument("--n", type=int, default=1_000_000, help="corpus rows of --search")
    parser.add_argument("--nq", type=int, default=10_000, help="queries of --search")
    parser.add_argument(
        "--nq-single", type=int, default=500, help="queries of --search's one-thread cases"
    )
    parser.add_argument("--d", type=int, default=384, help="width of --search")
    parser.add_argument("--repeats", type=int, default=3, help="runs of each --search case")
    parser.add_argument(
        "--numpy-repeats",
        type=int,
        default=3,
        help="runs of --search's numpy case (minutes each at full size)",
    )
    parser.add_argument("--thresholds-case", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--reference-case", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.search:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import search

        return search.run(args)
    if args.scaling_case:
        return scaling_case(args.scaling_case)
    if args.thresholds_case:
        return thresholds_case()
    if args.reference_case:
        return reference_case(args.reference_case)
    if args.child:
        return child(args)
    started = load_average()
    tee = Tee(sys.stdout)
    sys.stdout = tee
    if args.metric_paths:
        status = metric_paths(args)
    elif args.scaling:
        status = scaling(args)
    else:
        # The quick run (CI's) leaves out the batch metrics' paths.
        status = parent(args) or scaling(args) or (0 if args.quick else metric_paths(args))
    sys.stdout = tee.stream
    RECORD["text"] = "".join(tee.kept)
    if args.json:
        write_record(args.json, started)
    return status


if __name__ == "__main__":
    sys.exit(main())
