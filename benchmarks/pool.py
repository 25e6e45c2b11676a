"""Small batches on every core: zv.isotropy with all threads against one
thread and against torch on all threads, and the threads a call leaves.

Usage: python benchmarks/pool.py [--rounds R] [--calls C]

Each round times ours on all threads, ours on one thread and torch on all
threads (when installed) one after the other, each the median of C calls,
on the same data; the figures are the medians over the rounds with their
spread (lowest and highest round).  torch's value is checked against ours
to 1e-5 (it sums in another order).  Also printed: the load average before
and after, the thread counts, and whether the threads of the process are
the same ones before and after a hundred calls (a pool kept between calls)
or new ones each time.
"""

import argparse
import os
import statistics
import threading
import time

import numpy as np

import zovudaveviv as zv
from zovudaveviv import _engine

SIZES = [(2000, 384), (2000, 768), (8000, 384)]


def median_call(call, calls):
    times = []
    for _ in range(calls):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def torch_isotropy(torch, x):
    """Normalise, U @ U.T on all threads, the mean absolute similarity of
    the pairs from the whole product (symmetric: twice the upper triangle
    plus the diagonal)."""
    u = torch.nn.functional.normalize(x, dim=1)
    sims = (u @ u.T).abs_()
    n = x.shape[0]
    upper = (sims.sum() - sims.diagonal().sum()) / 2
    return max(0.0, 1.0 - min(1.0, float(upper) / (n * (n - 1) / 2)))


def threads_seen(call, calls):
    """Distinct native threads seen while `call` runs `calls` times, and
    the number alive at the end."""
    seen = set(os.listdir("/proc/self/task"))
    done = threading.Event()

    def sample():
        while not done.is_set():
            seen.update(os.listdir("/proc/self/task"))

    sampler = threading.Thread(target=sample)
    sampler.start()
    for _ in range(calls):
        call()
    done.set()
    sampler.join()
    return len(seen), len(os.listdir("/proc/self/task"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--calls", type=int, default=21)
    args = parser.parse_args()
    cores = _engine.thread_count(None)
    print(f"load average {os.getloadavg()[0]:.2f} before; {cores} threads")
    rng = np.random.default_rng(0)
    x = rng.standard_normal((2000, 384), dtype=np.float32)
    seen, alive = threads_seen(lambda: zv.isotropy(x, threads=cores), 100)
    print(f"100 calls on {cores} threads: {seen} distinct threads seen, {alive} alive after")
    try:
        import torch

        torch.set_num_threads(cores)
    except ImportError:
        torch = None
    print(f"torch {torch.__version__ if torch else 'not installed'}")
    for n, d in SIZES:
        x = rng.standard_normal((n, d), dtype=np.float32)
        cases = {
            "ours, all threads": lambda: zv.isotropy(x, threads=cores),
            "ours, 1 thread": lambda: zv.isotropy(x, threads=1),
        }
        if torch is not None:
            tx = torch.from_numpy(x)
            peer = torch_isotropy(torch, tx)
            ours = zv.isotropy(x, threads=cores)
            assert abs(peer - ours) <= 1e-5, (peer, ours)
            cases["torch, all threads"] = lambda: torch_isotropy(torch, tx)
        rounds = {name: [] for name in cases}
        for _ in range(args.rounds):
            for name, call in cases.items():
                rounds[name].append(median_call(call, args.calls))
        print(f"\nisotropy n={n} d={d}")
        mid = {name: statistics.median(times) for name, times in rounds.items()}
        for name, times in rounds.items():
            print(
                f"  {name:20} {1e3 * mid[name]:8.2f} ms  "
                f"({1e3 * min(times):.2f} .. {1e3 * max(times):.2f})"
            )
        print(f"  all threads over one: {mid['ours, 1 thread'] / mid['ours, all threads']:.2f}x")
        if torch is not None:
            print(
                f"  ours / torch, all threads: "
                f"{mid['ours, all threads'] / mid['torch, all threads']:.2f}"
            )

    print(f"load average {os.getloadavg()[0]:.2f} after")


if __name__ == "__main__":
    main()
