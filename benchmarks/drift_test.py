"""Benchmark of zv.drift_test (MMD with a permutation test) against
alibi-detect's MMDDrift (PyTorch backend, CPU, its default threads).

Both run on the same float32 data and the same Gaussian bandwidth (the
median heuristic of zv, handed to alibi-detect as ``sigma``), with the same
number of permutations, alternated in one process, each call building its
result afresh.  Reported per size: the medians and the spread (min, max) of
the wall times, the load average before and after, the thread counts, the
peak resident memory of the process, and how far the two squared MMD
statistics lie apart.  alibi-detect builds the (2n) x (2n) kernel matrix,
so it is skipped where that matrix would not fit (``--peer-limit`` rows a
side).

    python benchmarks/drift_test.py --sizes 5000 50000 --repeats 3 --peer-repeats 1

Needs numpy; alibi-detect and torch (the ``bench`` extra) for the peer.
alibi-detect 0.13 needs numpy 1 (through numba), which pyarrow 27 refuses:
give the benchmark an environment of its own.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import resource
import statistics
import sys
import time
from typing import Any, Dict, List, Optional

import numpy as np

import zovudaveviv as zv


def _peer() -> Optional[Any]:
    try:
        from alibi_detect.cd import MMDDrift
    except ImportError:
        return None
    return MMDDrift


def _spread(times: List[float]) -> Dict[str, Any]:
    if not times:
        return {}
    return {
        "median_s": statistics.median(times),
        "min_s": min(times),
        "max_s": max(times),
        "runs": len(times),
    }


def _peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def run_size(
    rows: int,
    dim: int,
    permutations: int,
    repeats: int,
    peer_repeats: int,
    peer_limit: int,
    shift: float,
) -> Dict[str, Any]:
    rng = np.random.default_rng(rows)
    baseline = rng.standard_normal((rows, dim)).astype(np.float32)
    current = (rng.standard_normal((rows, dim)) + shift).astype(np.float32)
    bandwidth = zv._engine.mmd_bandwidth(baseline, current)
    peer_class = _peer() if rows <= peer_limit else None
    ours: List[float] = []
    theirs: List[float] = []
    row: Dict[str, Any] = {
        "rows_per_side": rows,
        "dim": dim,
        "permutations": permutations,
        "bandwidth": bandwidth,
        "load_before": os.getloadavg(),
        "zv_threads": zv.default_threads(),
    }
    for r in range(repeats):
        start = time.perf_counter()
        result = zv.drift_test(baseline, current, bandwidth=bandwidth, permutations=permutations)
        ours.append(time.perf_counter() - start)
        row["zv_statistic"], row["zv_p_value"] = result.statistic, result.p_value
        if peer_class is not None and r < peer_repeats:
            import torch

            row["torch_threads"] = torch.get_num_threads()
            start = time.perf_counter()
            detector = peer_class(
                baseline,
                backend="pytorch",
                p_val=0.05,
                n_permutations=permutations,
                sigma=np.array([bandwidth], dtype=np.float32),
                configure_kernel_from_x_ref=False,
                device="cpu",
            )
            answer = detector.predict(current)
            theirs.append(time.perf_counter() - start)
            row["alibi_statistic"] = float(answer["data"]["distance"])
            row["alibi_p_value"] = float(answer["data"]["p_val"])
        print(
            f"  rows {rows}: run {r + 1}: zv {ours[-1]:.2f} s"
            + (f", alibi-detect {theirs[-1]:.2f} s" if len(theirs) == r + 1 else ""),
            file=sys.stderr,
            flush=True,
        )
    row["zv"] = _spread(ours)
    if theirs:
        row["alibi_detect"] = _spread(theirs)
        row["speedup"] = statistics.median(theirs) / statistics.median(ours)
        row["statistic_difference"] = abs(row["zv_statistic"] - row["alibi_statistic"])
    elif peer_class is None:
        row["alibi_detect"] = (
            "not installed"
            if _peer() is None
            else f"skipped: its {2 * rows} x {2 * rows} kernel matrix needs "
            f"{(2 * rows) ** 2 * 4 / 1e9:.0f} GB"
        )
    row["load_after"] = os.getloadavg()
    row["peak_rss_mb"] = _peak_rss_mb()
    return row


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[5000, 50000])
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--permutations", type=int, default=1000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--peer-repeats", type=int, default=1)
    parser.add_argument("--peer-limit", type=int, default=10000)
    parser.add_argument(
        "--shift", type=float, default=0.02, help="mean shift of the current batch (a small drift)"
    )
    parser.add_argument("--json", metavar="FILE", help="also write the rows to FILE")
    args = parser.parse_args()
    rows = []
    for size in args.sizes:
        rows.append(
            run_size(
                size,
                args.dim,
                args.permutations,
                args.repeats,
                args.peer_repeats,
                args.peer_limit,
                args.shift,
            )
        )
        print(json.dumps(rows[-1]), flush=True)
    document = {
        "machine": platform.machine(),
        "cpus": os.cpu_count(),
        "python": platform.python_version(),
        "rows": rows,
    }
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(document, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
