"""Benchmark of the randomization test of zv.compare: 10 runs (9 against
the baseline) x 10 000 queries x 10 000 sign-flip permutations, against the
same test in numpy (the same permutations of the same SplitMix64 stream, as
+-1 matrices multiplied by the differences in chunks, numpy's BLAS threads).

Both are timed on the same per-query differences, alternated in one
process, each call building its result afresh; numpy's sign matrix is drawn
once beforehand (drawing it in Python takes longer than either test) and
not timed.  Reported: medians and spread of the wall times, the load
average before and after, the thread counts, and whether the numpy counts
equal ours.  Also timed: the whole zv.compare of dict runs (evaluation
included) with that test.

    python benchmarks/compare.py --runs 10 --queries 10000 --permutations 10000

Needs numpy.
"""

from __future__ import annotations

import argparse
import array
import json
import os
import random
import statistics
import sys
import time
from typing import Any, Dict, List

import numpy as np

import zovudaveviv as zv
from zovudaveviv import _engine
from zovudaveviv._drift_test import splitmix64


def _spread(times: List[float]) -> Dict[str, Any]:
    return {
        "median_s": statistics.median(times),
        "min_s": min(times),
        "max_s": max(times),
        "runs": len(times),
    }


def _numpy_counts(signs: np.ndarray, d: np.ndarray, chunk: int = 500) -> List[int]:
    observed = np.abs(d.sum(axis=1))
    counts = np.zeros(d.shape[0], dtype=np.int64)
    for start in range(0, signs.shape[0], chunk):
        sums = signs[start : start + chunk] @ d.T
        counts += (np.abs(sums) >= observed).sum(axis=0)
    return [int(c) for c in counts]


def _signs(queries: int, permutations: int, seed: int) -> np.ndarray:
    words = (queries + 63) // 64
    stream = splitmix64(seed)
    raw = np.array([next(stream) for _ in range(permutations * words)], dtype=np.uint64)
    raw = raw.reshape(permutations, words)
    bits = np.unpackbits(
        raw.view(np.uint8).reshape(permutations, words * 8), axis=1, bitorder="little"
    )
    return np.where(bits[:, :queries] == 1, -1.0, 1.0)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--queries", type=int, default=10000)
    parser.add_argument("--permutations", type=int, default=10000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--json", metavar="FILE", help="also write the row to FILE")
    args = parser.parse_args()

    rng = np.random.default_rng(1)
    values = rng.beta(2, 5, size=(args.runs, args.queries))
    d = values[1:] - values[0]
    flat = array.array("d", d.ravel().tolist())
    print("drawing numpy's signs ...", file=sys.stderr, flush=True)
    signs = _signs(args.queries, args.permutations, args.seed)
    row: Dict[str, Any] = {
        "runs": args.runs,
        "queries": args.queries,
        "permutations": args.permutations,
        "load_before": os.getloadavg(),
        "zv_threads": zv.default_threads(),
        "cpus": os.cpu_count(),
    }
    ours: List[float] = []
    theirs: List[float] = []
    for r in range(args.repeats):
        start = time.perf_counter()
        counts = _engine.sign_flip_test(flat, args.queries, args.permutations, args.seed, -1)
        ours.append(time.perf_counter() - start)
        start = time.perf_counter()
        reference = _numpy_counts(signs, d)
        theirs.append(time.perf_counter() - start)
        row["counts_equal"] = counts == reference
        print(f"  run {r + 1}: zv {ours[-1]:.3f} s, numpy {theirs[-1]:.3f} s", file=sys.stderr)
    row["zv"] = _spread(ours)
    row["numpy"] = _spread(theirs)
    row["speedup"] = statistics.median(theirs) / statistics.median(ours)

    # The whole call: evaluation of dict runs, then the test.
    rnd = random.Random(2)
    qrels = {f"q{i}": {f"d{j}": rnd.randint(0, 1) for j in range(10)} for i in range(args.queries)}
    runs = {
        f"r{k}": {f"q{i}": {f"d{j}": rnd.random() for j in range(10)} for i in range(args.queries)}
        for k in range(args.runs)
    }
    whole: List[float] = []
    for _ in range(args.repeats):
        start = time.perf_counter()
        zv.compare(qrels, runs, "map", test="fisher", permutations=args.permutations, threads=-1)
        whole.append(time.perf_counter() - start)
    row["zv_compare_whole"] = _spread(whole)
    row["load_after"] = os.getloadavg()
    print(json.dumps(row, indent=2))
    if args.json:
        with open(args.json, "w") as out:
            json.dump(row, out, indent=2)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
