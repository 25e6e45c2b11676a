"""Benchmarks of zovudaveviv._core against peers computing the same results.

Usage: python benchmarks/run.py [--quick]

Every case runs ours and its peer in one process, on the same data, and
prints the median time of each and the ratio ours / peer (below 1.0 means
ours is faster), next to the target ratio.  The peers are numpy (BLAS held
to one thread, through threadpoolctl when it is installed, otherwise through
the usual thread variables set before numpy is imported) and, for the
ranked-list metrics, plain Python; ranx is timed as well when installed.

The measurements run in a child interpreter whose environment leaves out
OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE, which some machines set to pin an
old OpenBLAS kernel and which would slow numpy's current one; the caller's
own environment is not changed.

Also printed: the pairwise kernel's multiply-adds per second against the
core's peak (two multiply and two add pipes, each lane one multiply-add per
cycle and pipe pair), isotropy and distinctiveness of large batches with
their distance from a float64 computation of the same definitions, and how
isotropy scales with n.
"""
import argparse
import os
import platform
import shutil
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
        done = subprocess.run([sys.executable, script] + extra + flags,
                              env=child_environment(single))
        status = status or done.returncode
    return status


# ---------------------------------------------------------------------------
# Timing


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
    def __init__(self):
        self.rows = []

    def add(self, case, ours, peer, target, note=""):
        ratio = ours / peer
        met = "" if target is None else ("met" if ratio <= target else "MISSED")
        self.rows.append((case, ours, peer, ratio, target, met, note))

    def show(self):
        header = ("case", "ours ms", "peer ms", "ratio", "target", "", "peer")
        lines = [header] + [
            (case, f"{ours * 1e3:.3f}", f"{peer * 1e3:.3f}", f"{ratio:.3f}",
             "-" if target is None else f"<= {target}", met, note)
            for case, ours, peer, ratio, target, met, note in self.rows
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


CALIBRATION = r"""
#include <stdio.h>
#include <time.h>
int main(void) {
  unsigned long n = 1000000000UL, x = 0;
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  __asm__ volatile("1:\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                   "sub $4, %1\n\tjnz 1b" : "+r"(x), "+r"(n));
  clock_gettime(CLOCK_MONOTONIC, &b);
  printf("%f\n", 1e9 / ((b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) * 1e-9));
  return 0;
}
"""


def clock_hz():
    """The core clock: a chain of dependent one-cycle integer adds timed with
    a C compiler when one is present (x86-64), else the kernel's maximum
    frequency, else /proc/cpuinfo's current figure."""
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if compiler and platform.machine() in ("x86_64", "AMD64"):
        with tempfile.TemporaryDirectory() as work:
            source = os.path.join(work, "clock.c")
            binary = os.path.join(work, "clock")
            with open(source, "w") as f:
                f.write(CALIBRATION)
            built = subprocess.run([compiler, "-O2", source, "-o", binary],
                                   capture_output=True)
            if built.returncode == 0:
                runs = []
                for _ in range(3):
                    out = subprocess.run([binary], capture_output=True, text=True)
                    runs.append(float(out.stdout))
                return max(runs), "timed chain of dependent adds"
    try:
        with open("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq") as f:
            return int(f.read()) * 1e3, "cpufreq maximum"
    except (OSError, ValueError):
        pass
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("cpu MHz"):
                    return float(line.split(":", 1)[1]) * 1e6, "/proc/cpuinfo"
    except OSError:
        pass
    return None, "unknown"


def kernel_lanes():
    """The pair kernel the module chose on this machine: lanes and label."""
    from zovudaveviv import _engine

    return {"avx512": (16, "AVX-512"), "avx2": (8, "AVX2")}.get(_engine.kernel_path(), (1, "scalar"))


# ---------------------------------------------------------------------------
# Peers


def numpy_pairwise(np, x):
    """Isotropy and distinctiveness the numpy way: normalise, U @ U.T, take
    the upper triangle."""
    norms = np.sqrt(np.einsum("ij,ij->i", x, x))
    unit = x / np.where(norms > 0, norms, 1)[:, None]
    sims = (unit @ unit.T)[np.triu_indices(len(x), 1)]
    isotropy = max(0.0, 1.0 - min(1.0, float(np.abs(sims).mean())))
    mean = float(sims.mean())
    spread = float(sims.std())
    distinct = min(1.0, max(0.0, (1.0 - abs(mean)) * (spread + 1.0)))
    return isotropy, distinct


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
    params = [{"scale": s, "offset": o, "min": a, "max": b}
              for s, o, a, b in zip(scale.tolist(), offset.tolist(), low.tolist(), high.tolist())]
    return {"values": q.tolist(), "params": params}


def numpy_dequantize_batch(np, q, scales, offsets):
    return (offsets[:, None] + scales[:, None] * q).tolist()


def numpy_rank_and_diversify(np, candidates, top_k):
    relevance = np.array([0.3 * s.get("bm25", 0.0) + 0.4 * s.get("semantic", 0.0)
                          + 0.15 * s.get("recency", 0.0) for _, s, _ in candidates], np.float32)
    order = np.argsort(-relevance, kind="stable")[:top_k]
    kept = np.asarray([candidates[i][2] for i in order], np.float32)
    norms = np.sqrt(np.einsum("ij,ij->i", kept, kept))
    unit = kept / np.where(norms > 0, norms, 1)[:, None]
    sims = np.triu(unit @ unit.T, 1)  # sims[a, b]: kept a above b
    largest = np.maximum(sims.max(axis=0), 0)
    adjusted = relevance[order] * (1 - 0.15 * largest)
    final = np.argsort(-adjusted, kind="stable")
    results = []
    for rank, index in enumerate(final.tolist(), 1):
        doc, scores, _ = candidates[order[index]]
        results.append({"document_id": doc, "relevance_score": float(adjusted[index]),
                        "rank": rank, "diversity_score": float(1 - largest[index]),
                        "ranking_factors": dict(scores)})
    return results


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


def python_reranker_metrics(ids, diversity, relevant, k):
    import math
    relevant_set = set(relevant)
    top = ids[:k]
    mrr = 0.0
    for i, d in enumerate(top):
        if d in relevant_set:
            mrr = 1.0 / (i + 1)
            break
    dcg = sum(1.0 / math.log2(i + 2.0) for i, d in enumerate(top) if d in relevant_set)
    idcg = sum(1.0 / math.log2(i + 2.0) for i in range(min(k, len(relevant))))
    hits = sum(1 for d in top if d in relevant_set)
    return {"mrr": mrr, "ndcg": dcg / idcg if idcg > 0 else 0.0,
            "precision_at_k": hits / len(top) if top else 0.0,
            "recall_at_k": hits / len(relevant) if relevant else 0.0,
            "diversity_score": sum(diversity[:k]) / len(top) if top else 0.0}


# ---------------------------------------------------------------------------
# Child: the measurements


def child(args):
    import numpy as np
    from zovudaveviv import _core as core

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    from ref_float64 import float64_metrics

    try:
        from threadpoolctl import threadpool_info, threadpool_limits
    except ImportError:
        threadpool_info = threadpool_limits = None

    quick = args.quick
    repeats = 3 if quick else 11
    rng = np.random.default_rng(20240601)
    table = Table()

    def one_thread():
        if threadpool_limits is None:
            import contextlib
            return contextlib.nullcontext()
        return threadpool_limits(limits=1)

    mode = args.child
    print(f"machine: {cpu_model()}, {os.cpu_count()} logical CPUs, {platform.system()} "
          f"{platform.release()}, Python {platform.python_version()}, numpy {np.__version__}")
    if threadpool_info is not None:
        for pool in threadpool_info():
            print(f"BLAS: {pool.get('internal_api')} {pool.get('version')} "
                  f"kernel {pool.get('architecture')}, {pool.get('num_threads')} threads by default")
    else:
        print(f"BLAS threads: {os.environ.get('OPENBLAS_NUM_THREADS', 'default')} "
              "(threadpoolctl not installed)")
    print(f"mode: {'quick' if quick else 'full'}, medians of {repeats} runs\n")

    n, d = (1000, 384) if quick else (2000, 384)
    x = rng.standard_normal((n, d)).astype(np.float32)
    rows = x.tolist()
    lanes, kernel = kernel_lanes()

    pairwise = [
        ("isotropy", core.py_compute_isotropy, lambda v: numpy_pairwise(np, v)[0]),
        ("distinctiveness", core.py_compute_distinctiveness, lambda v: numpy_pairwise(np, v)[1]),
        ("quality score", core.py_compute_quality_score,
         lambda v: 0.4 * numpy_pairwise(np, v)[0] + 0.3 * numpy_coverage(np, v)
         + 0.3 * numpy_pairwise(np, v)[1]),
    ]
    if mode == "threaded":
        # Only the default-threaded figure, which the single-thread child
        # cannot take.
        for name, ours, peer in pairwise:
            t_ours = median_time(lambda: ours(x), repeats)
            t_peer = median_time(lambda: peer(x), repeats)
            table.add(f"{name}, n={n} d={d}, numpy f32", t_ours, t_peer, None,
                      "numpy, default BLAS threads")
        table.show()
        return 0

    iso_time = None
    for name, ours, peer in pairwise:
        t_ours = median_time(lambda: ours(x), repeats)
        if name == "isotropy":
            iso_time = t_ours
        with one_thread():
            t_peer = median_time(lambda: peer(x), repeats)
        table.add(f"{name}, n={n} d={d}, numpy f32", t_ours, t_peer, 0.6, "numpy, 1 BLAS thread")
        if mode == "all":
            t_threaded = median_time(lambda: peer(x), repeats)
            table.add(f"{name}, n={n} d={d}, numpy f32", t_ours, t_threaded, None,
                      "numpy, default BLAS threads")
    for name, ours, peer in pairwise:
        t_ours = median_time(lambda: ours(rows), repeats)
        with one_thread():
            t_peer = median_time(lambda: peer(np.asarray(rows, np.float32)), repeats)
        table.add(f"{name}, n={n} d={d}, list of lists", t_ours, t_peer, 0.4,
                  "np.asarray + numpy, 1 BLAS thread")

    million = rng.standard_normal((2500, 400)).astype(np.float32).tolist()
    t_ours = median_time(lambda: core.py_compute_coverage(million), repeats)
    t_peer = median_time(lambda: numpy_coverage(np, np.asarray(million, np.float32)), repeats)
    table.add("convert 1,000,000 floats (coverage), list", t_ours, t_peer, 0.15,
              "np.asarray + numpy coverage")

    cn = 5000 if quick else 20000
    big = rng.standard_normal((cn, 384)).astype(np.float32)
    t_ours = median_time(lambda: core.py_compute_coverage(big), repeats)
    t_peer = median_time(lambda: numpy_coverage(np, big), repeats)
    table.add(f"coverage, n={cn} d=384, numpy f32", t_ours, t_peer, 1.0, "numpy variance")

    qn = 2000 if quick else 10000
    qx = rng.standard_normal((qn, 384)).astype(np.float32)
    t_ours = median_time(lambda: core.py_quantize_batch(qx), repeats)
    t_peer = median_time(lambda: numpy_quantize_batch(np, qx), repeats)
    table.add(f"quantize_batch, {qn}x384, numpy f32", t_ours, t_peer, 1.0,
              "numpy formula + .tolist() + dicts")
    quantized = core.py_quantize_batch(qx)
    q = np.asarray(quantized["values"], np.int8)
    scales = np.asarray([p["scale"] for p in quantized["params"]], np.float32)
    offsets = np.asarray([p["offset"] for p in quantized["params"]], np.float32)
    t_ours = median_time(lambda: core.py_dequantize_batch(q, scales, offsets), repeats)
    t_peer = median_time(lambda: numpy_dequantize_batch(np, q, scales, offsets), repeats)
    table.add(f"dequantize_batch, {qn}x384, numpy int8", t_ours, t_peer, 1.0,
              "numpy formula + .tolist()")

    candidates = [
        (f"doc{i}", {"bm25": float(rng.random()), "semantic": float(rng.random()),
                     "recency": float(rng.random())},
         rng.standard_normal(384).astype(np.float32))
        for i in range(1000)
    ]
    t_ours = median_time(lambda: core.py_rank_and_diversify_results(candidates, 100), repeats)
    with one_thread():
        t_peer = median_time(lambda: numpy_rank_and_diversify(np, candidates, 100), repeats)
    table.add("rank_and_diversify, 1000 cand. d=384 top 100", t_ours, t_peer, 0.5,
              "numpy sort + penalties + dicts")

    retrieved = [int(v) for v in rng.permutation(1000)[:100]]
    relevant = retrieved[::7][:10] + [int(v) for v in rng.integers(1000, 2000, 10)]
    calls = 200 if quick else 2000

    def per_call(function):
        def run():
            for _ in range(calls):
                function()
        return median_time(run, repeats) / calls

    t_ours = per_call(lambda: core.py_compute_retrieval_metrics(retrieved, relevant, 100))
    t_peer = per_call(lambda: python_retrieval_metrics(retrieved, relevant, 100))
    table.add("retrieval metrics, 100 ranked / 20 relevant", t_ours, t_peer, 0.1, "pure Python")
    ids = [f"doc{v}" for v in retrieved]
    diversity = [float(v) for v in rng.random(100)]
    relevant_ids = [f"doc{v}" for v in relevant]
    t_ours = per_call(lambda: core.py_compute_reranker_metrics(ids, diversity, relevant_ids, 100))
    t_peer = per_call(lambda: python_reranker_metrics(ids, diversity, relevant_ids, 100))
    table.add("reranker metrics, 100 ranked / 20 relevant", t_ours, t_peer, 0.1, "pure Python")
    try:
        from ranx import Qrels, Run, evaluate

        qrels = Qrels({"q": {str(v): 1 for v in relevant}})
        run = Run({"q": {str(v): float(100 - i) for i, v in enumerate(retrieved)}})
        t_peer = per_call(lambda: evaluate(qrels, run, ["precision@100", "recall@100",
                                                        "mrr", "ndcg@100"]))
        t_ours = per_call(lambda: core.py_compute_retrieval_metrics(retrieved, relevant, 100))
        table.add("retrieval metrics, 100 ranked / 20 relevant", t_ours, t_peer, None, "ranx")
    except ImportError:
        pass

    table.show()

    print("\npairwise kernel")
    macs = n * (n - 1) / 2 * d
    rate = macs / iso_time
    hz, source = clock_hz()
    print(f"  isotropy n={n} d={d}: {rate / 1e9:.1f} G multiply-adds/s "
          "(whole call: conversion, normalisation, kernel, ordered sum)")
    if hz:
        peak16 = 16 * hz
        print(f"  clock {hz / 1e9:.2f} GHz ({source}); 16 multiply-adds/cycle peak "
              f"(two multiply and two add pipes of 8 lanes) = {peak16 / 1e9:.1f} G/s: "
              f"{100 * rate / peak16:.0f} % (target >= 60 %)")
        if lanes != 8:
            peak = 2 * lanes * hz
            print(f"  kernel in use: {kernel}, {lanes} lanes; its own peak "
                  f"{2 * lanes} multiply-adds/cycle = {peak / 1e9:.1f} G/s: {100 * rate / peak:.0f} %")
    else:
        print(f"  kernel in use: {kernel}; clock unknown")

    # Rows around a common offset, as real embeddings sit around a mean
    # direction (the mean cosine of a pair is about 0.3), so that neither
    # metric is clamped.
    print("\nlong sums (d=384, shifted Gaussian rows, numpy f32 input): "
          "time, value, |value - float64 value|")
    offset = rng.standard_normal(384) * 0.65
    for size in ((2000, 5000) if quick else (2000, 20000)):
        batch = (rng.standard_normal((size, 384)) + offset).astype(np.float32)
        runs = repeats if size <= 5000 else 3
        exact = float64_metrics(np, batch)
        for name, function, want in (("isotropy", core.py_compute_isotropy, exact[0]),
                                     ("distinctiveness", core.py_compute_distinctiveness,
                                      exact[1])):
            t = median_time(lambda: function(batch), runs)
            got = function(batch)
            print(f"  {name:15s} n={size:5d}: {t * 1e3:9.3f} ms  {got:.7f}  "
                  f"error {abs(got - want):.1e}")

    print("\nisotropy scaling (d=384, numpy f32 input)")
    previous = None
    for size in ((500, 1000, 2000) if quick else (500, 1000, 2000, 4000)):
        batch = rng.standard_normal((size, 384)).astype(np.float32)
        t = median_time(lambda: core.py_compute_isotropy(batch), max(3, repeats // 2))
        growth = "" if previous is None else f"  x{t / previous:.2f} for 2x n"
        print(f"  n={size:5d}: {t * 1e3:9.3f} ms  "
              f"{size * (size - 1) / 2 * 384 / t / 1e9:6.1f} G multiply-adds/s{growth}")
        previous = t
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller sizes, fewer runs")
    parser.add_argument("--child", choices=("all", "single", "threaded"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(args)
    return parent(args)


if __name__ == "__main__":
    sys.exit(main())
