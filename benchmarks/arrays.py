"""Benchmark of the array entry points against numpy:
``python benchmarks/arrays.py [--rows N] [--dims D] [--repeats R] [--json PATH]``.

Each case alternates ours and its peers in one process, on the same data,
every call making a fresh output, and reports the median time with its
spread (min-max) and the ratio to the peer; the load average before and
after, the CPU count, the thread count ours uses on all threads and numpy's
BLAS threads are recorded with it.  Every peer's output is checked against
ours.  Cases:

* quantize_array on a rows x dims float32 batch, on one thread and on all,
  against numpy's vectorised per-row formula (run.py's, bitwise equal) and a
  numpy copy of the same float32 bytes (the memory-bandwidth reference);
* dequantize_array of those codes, on one thread and on all, against numpy's
  ``codes * scales[:, None] + offsets[:, None]`` (bitwise equal) and the
  same copy;
* rank_and_diversify_arrays at 1000 and 10 000 candidates, top 10 and 100,
  float32 embeddings (and float64 at 10 000, of which only the kept rows are
  read), against a numpy implementation of its definition (the same ranks
  and ids; scores within 1e-5, numpy's dot products being summed in another
  order).
"""

import argparse
import json
import os
import statistics
import time

import numpy as np
from run import numpy_quantize_array

import zovudaveviv as zv
from zovudaveviv import _engine

WEIGHTS = np.float32([0.3, 0.4, 0.15])
DIVERSITY = np.float32(0.15)


def alternate(cases, repeats):
    """{name: (median, min, max)} in seconds, the cases run in turn."""
    times = {name: [] for name, _ in cases}
    for name, function in cases:  # one warm-up call each
        function()
    for _ in range(repeats):
        for name, function in cases:
            start = time.perf_counter()
            function()
            times[name].append(time.perf_counter() - start)
    return {name: (statistics.median(t), min(t), max(t)) for name, t in times.items()}


def numpy_rank(ids, embeddings, top_k, bm25, semantic, recency):
    """rank_and_diversify_arrays's definition in numpy."""
    relevance = (bm25 * WEIGHTS[0] + semantic * WEIGHTS[1]) + recency * WEIGHTS[2]
    n = len(relevance)
    k = min(top_k, n)
    if k < n:
        # The first k by relevance, ties by position: all above the k-th
        # value, then the earliest of those equal to it.
        threshold = -np.partition(-relevance, k - 1)[k - 1]
        above = np.flatnonzero(relevance > threshold)
        level = np.flatnonzero(relevance == threshold)[: k - len(above)]
        kept = np.concatenate([above, level])
    else:
        kept = np.arange(n)
    kept = kept[np.lexsort((kept, -relevance[kept]))]
    rows = embeddings[kept].astype(np.float32)
    norms = np.sqrt(np.einsum("ij,ij->i", rows, rows))
    with np.errstate(divide="ignore", invalid="ignore"):
        cosine = (rows @ rows.T) / np.outer(norms, norms)
    cosine = np.nan_to_num(np.maximum(cosine, 0), nan=0.0)
    largest = np.tril(cosine, -1).max(axis=1) if k else cosine.sum(axis=1)
    penalty = DIVERSITY * largest.astype(np.float32)
    mine = relevance[kept]
    lowered = np.where(mine < 0, mine * (1 + penalty), mine * (1 - penalty)).astype(np.float32)
    order = np.lexsort((np.arange(k), -lowered))
    return [
        {
            "document_id": ids[kept[a]],
            "relevance_score": float(lowered[a]),
            "rank": rank,
            "diversity_score": float(np.float32(1) - np.float32(largest[a])),
            "ranking_factors": {
                "bm25": float(bm25[kept[a]]),
                "semantic": float(semantic[kept[a]]),
                "recency": float(recency[kept[a]]),
            },
        }
        for rank, a in enumerate(order.tolist(), 1)
    ]


def same_bits(a, b):
    return all(
        np.asarray(x).dtype == np.asarray(y).dtype
        and np.asarray(x).tobytes() == np.asarray(y).tobytes()
        for x, y in zip(a, b)
    )


def same_ranking(ours, peer):
    return [(r["rank"], r["document_id"]) for r in ours] == [
        (r["rank"], r["document_id"]) for r in peer
    ] and all(
        abs(a[key] - b[key]) <= 1e-5 * max(1.0, abs(b[key]))
        for a, b in zip(ours, peer)
        for key in ("relevance_score", "diversity_score")
    )


def blas_threads():
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return None
    return [info.get("num_threads") for info in threadpool_info()]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--dims", type=int, default=384)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--json", help="also write every figure to this file")
    args = parser.parse_args()
    repeats = max(args.repeats, 5)
    rng = np.random.default_rng(0)
    record = {
        "load_before": os.getloadavg(),
        "cpus": os.cpu_count(),
        "threads_all": _engine.thread_count(-1),
        "blas_threads": blas_threads(),
        "kernel_paths": _engine.kernel_paths(),
        "repeats": repeats,
        "cases": {},
    }
    rows = []

    def report(title, timed, ours, peer, check):
        median, low, high = timed[ours]
        peer_median = timed[peer][0]
        ratio = median / peer_median
        record["cases"][title] = {
            "ours_s": [median, low, high],
            "peer": peer,
            "peer_s": list(timed[peer]),
            "ratio": ratio,
            "check": check,
        }
        rows.append(
            f"{title:<46} {median * 1e3:9.3f} ({low * 1e3:.3f}-{high * 1e3:.3f})"
            f"  {peer_median * 1e3:9.3f}  {ratio:6.3f}  {peer}; {check}"
        )

    x = rng.standard_normal((args.rows, args.dims), dtype=np.float32)
    shape = f"{args.rows}x{args.dims}"
    codes, scales, offsets = zv.quantize_array(x)
    calls = {
        "quantize_array": (
            lambda threads: zv.quantize_array(x, threads=threads),
            lambda: numpy_quantize_array(np, x),
        ),
        "dequantize_array": (
            lambda threads: zv.dequantize_array(codes, scales, offsets, threads=threads),
            lambda: codes * scales[:, None] + offsets[:, None],
        ),
    }
    for name, (ours, peer) in calls.items():
        mine = ours(None)
        theirs = peer()
        if name == "dequantize_array":
            mine, theirs = [mine], [theirs]
        check = "bitwise equal" if same_bits(mine, theirs) else "DIFFERENT"
        timed = alternate(
            [
                ("numpy formula", peer),
                ("ours, 1 thread", lambda: ours(1)),
                ("ours, all threads", lambda: ours(-1)),
                ("numpy copy", x.copy),
            ],
            repeats,
        )
        for threads in ("1 thread", "all threads"):
            title = f"{name} {shape}, {threads}"
            report(title, timed, f"ours, {threads}", "numpy formula", check)
        report(title, timed, "ours, all threads", "numpy copy", "-")

    for n, dtype in ((1000, np.float32), (10_000, np.float32), (10_000, np.float64)):
        embeddings = rng.standard_normal((n, args.dims)).astype(dtype)
        ids = [f"doc{i}" for i in range(n)]
        bm25, semantic, recency = (rng.random(n, dtype=np.float32) for _ in range(3))
        for top_k in (10, 100):

            def ours():
                return zv.rank_and_diversify_arrays(
                    ids, embeddings, top_k, bm25=bm25, semantic=semantic, recency=recency
                )

            def peer():
                return numpy_rank(ids, embeddings, top_k, bm25, semantic, recency)

            check = "same ranking" if same_ranking(ours(), peer()) else "DIFFERENT"
            timed = alternate([("numpy definition", peer), ("ours", ours)], max(repeats, 21))
            title = f"rank_and_diversify_arrays {n} {np.dtype(dtype).name}, top {top_k}"
            report(title, timed, "ours", "numpy definition", check)

    record["load_after"] = os.getloadavg()
    print(
        f"load {record['load_before'][0]:.1f} -> {record['load_after'][0]:.1f}, "
        f"{record['cpus']} CPUs, all threads = {record['threads_all']}, "
        f"BLAS threads {record['blas_threads']}, kernels {record['kernel_paths']}, "
        f"medians of {repeats}"
    )
    print(f"{'case':<46} {'ours ms (spread)':>26}  {'peer ms':>9}  {'ratio':>6}  peer; check")
    print("\n".join(rows))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(record, f, indent=1)


if __name__ == "__main__":
    main()
