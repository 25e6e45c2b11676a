"""Isotropy of a large batch on a Dask LocalCluster against one process.

Times ``zovudaveviv.dask.isotropy`` of an n x d float32 batch (default
50 000 x 384) on LocalClusters of 1, 2 and 4 single-threaded worker
processes, against ``zovudaveviv.isotropy`` in this process with one thread
and with as many threads as the largest cluster has workers, checks that
every result has the same bits, and prints each worker's resident memory:
idle, then holding its share of the batch's chunks, then the peak during
the call (its chunks plus the blocks it was sent), and the seconds the
workers spent computing the metric's tasks against the engine's own walk
on one thread (the baseline of every speed-up here).

The machine's own limit is measured alongside, without Dask: as many
independent processes as the largest cluster has workers, each running the
block primitives the tasks call over an even share (by pair work) of the
same block pairs, and each running the engine on one thread over its own
batch of the same share of pairs (n / sqrt(workers) rows), against the
engine on as many threads.  A cluster cannot beat these rows: when they miss
the target, the machine bounds it.

The batch is persisted on the cluster before the clock starts, so the times
are of the metric, not of sending the data.  Each cluster call alternates
with the engine's call on as many threads as the cluster has workers (the
target's comparison), medians of --repeats with their spread.

    python benchmarks/dask_cluster.py [--rows 50000] [--width 384] [--workers 1 2 4] [--repeats 5]
"""

from __future__ import annotations

import argparse
import logging
import math
import multiprocessing
import os
import statistics
import struct
import time
from typing import Any, Dict, List, Tuple

import numpy as np

import zovudaveviv as zv

try:
    import dask
    import dask.array as da
    import distributed

    import zovudaveviv.dask as zd
except ImportError as exc:
    raise SystemExit(f'{exc}: pip install "zovudaveviv[dask]"')


def resident() -> Dict[str, float]:
    """This process's resident and peak resident size in MiB (Linux)."""
    fields = {}
    with open("/proc/self/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0]) / 1024
    return fields


def reset_peak() -> bool:
    """Restarts the peak resident size from the current one (Linux >= 4.0)."""
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        return True
    except OSError:
        return False


def scattered(client: distributed.Client, x: np.ndarray, chunk_rows: int) -> da.Array:
    """The batch as a dask array whose chunks already sit on the workers."""
    starts = range(0, len(x), chunk_rows)
    futures = client.scatter([x[s : s + chunk_rows] for s in starts])
    return da.concatenate(
        [
            da.from_delayed(
                dask.delayed(f), shape=(len(x[s : s + chunk_rows]), x.shape[1]), dtype=x.dtype
            )
            for s, f in zip(starts, futures)
        ]
    )


def task_compute(records: List[Dict[str, Any]]) -> float:
    """Seconds spent computing the recorded tasks (not moving their data)."""
    return task_spans(records)["compute"][1]


def task_spans(records: List[Dict[str, Any]]) -> Dict[str, List[float]]:
    """{action: [spans, seconds]} over the recorded tasks (compute, transfer,
    disk-read, ...), to tell the metric's work from moving its blocks."""
    spans: Dict[str, List[float]] = {"compute": [0, 0.0], "transfer": [0, 0.0]}
    for record in records:
        for span in record.get("startstops", ()):
            entry = spans.setdefault(span.get("action", "?"), [0, 0.0])
            entry[0] += 1
            entry[1] += span["stop"] - span["start"]
    return spans


def batch(rows: int, width: int) -> np.ndarray:
    """The benchmark's batch (the same rows in every process)."""
    rng = np.random.default_rng(7)
    return (rng.standard_normal((rows, width)) + 0.5 * rng.standard_normal(width)).astype(
        np.float32
    )


def shares(rows: int, blocks: int, parts: int) -> List[List[Tuple[int, int, int, int]]]:
    """The block pairs (row start, row stop, column start, column stop) of
    isotropy's triangle on ``blocks`` row blocks, dealt out to ``parts``
    processes largest first, each to the least loaded (diagonal blocks are
    half a block's pairs)."""
    cuts = [rows * k // blocks for k in range(blocks + 1)]
    pairs = [(a, b) for a in range(blocks) for b in range(a, blocks)]
    work = [0.0] * parts
    out: List[List[Tuple[int, int, int, int]]] = [[] for _ in range(parts)]
    for a, b in sorted(pairs, key=lambda p: -(p[0] != p[1])):
        part = work.index(min(work))
        work[part] += 1.0 if a != b else 0.5
        out[part].append((cuts[a], cuts[a + 1], cuts[b], cuts[b + 1]))
    return out


def share_process(connection: Any, rows: int, width: int, mode: str, part: List[Any]) -> None:
    """One independent process of the machine's limit: on each request, its
    share of the work, answered with the monotonic clock's (start, stop)."""
    from zovudaveviv import _engine

    x = batch(rows, width)
    connection.send("ready")
    while connection.recv():
        start = time.perf_counter()
        if mode == "blocks":
            for r0, r1, c0, c1 in part:
                _engine.pair_abs_block(x[r0:r1], x[c0:c1], r0, c0, None)
        else:
            zv.isotropy(x, threads=1)
        connection.send((start, time.perf_counter()))
    connection.close()


def independent(
    x: np.ndarray, workers: int, blocks: int, repeats: int, mode: str
) -> Tuple[List[float], List[float]]:
    """Wall seconds of ``workers`` independent processes (first start to
    last stop), each alternated with the engine on ``workers`` threads."""
    n, d = x.shape
    context = multiprocessing.get_context("spawn")
    if mode == "blocks":
        parts = shares(n, blocks, workers)
        rows = n
    else:
        parts = [[] for _ in range(workers)]
        rows = int(round(n / math.sqrt(workers)))
    pipes, processes = [], []
    for part in parts:
        here, there = context.Pipe()
        process = context.Process(target=share_process, args=(there, rows, d, mode, part))
        process.start()
        pipes.append(here)
        processes.append(process)
    for pipe in pipes:
        pipe.recv()
    times: List[float] = []
    engine: List[float] = []
    for _ in range(repeats):
        start = time.perf_counter()
        zv.isotropy(x, threads=workers)
        engine.append(time.perf_counter() - start)
        for pipe in pipes:
            pipe.send(True)
        spans = [pipe.recv() for pipe in pipes]
        times.append(max(s[1] for s in spans) - min(s[0] for s in spans))
    for pipe in pipes:
        pipe.send(False)
    for process in processes:
        process.join()
    return times, engine


def bits(value: float) -> int:
    return struct.unpack("<I", struct.pack("<f", value))[0]


def median_spread(times: List[float]) -> str:
    return f"{statistics.median(times):.2f} ({min(times):.2f}..{max(times):.2f})"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=50_000)
    parser.add_argument("--width", type=int, default=384)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4])
    parser.add_argument("--chunk-rows", type=int, default=5_000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    n, d = args.rows, args.width
    x = batch(n, d)
    batch_mib = x.nbytes / 2**20
    print(
        f"isotropy of {n} x {d} float32 ({batch_mib:.1f} MiB), "
        f"chunks of {args.chunk_rows} rows; {os.cpu_count()} CPUs; "
        f"medians of {args.repeats} (fastest..slowest), each cluster call alternated with "
        "the engine in this process on as many threads as the cluster has workers"
    )
    print(f"load average before: {', '.join(f'{v:.2f}' for v in os.getloadavg())}")
    print()

    want = zv.isotropy(x, threads=1)
    single: List[float] = []
    for _ in range(args.repeats):
        start = time.perf_counter()
        zv.isotropy(x, threads=1)
        single.append(time.perf_counter() - start)
    single_median = statistics.median(single)

    rows = [("one process, 1 thread", single, [], want, "")]
    # The machine's limit, before any cluster runs: the blocks of the
    # default plan for the largest cluster (four per worker).
    most = max(args.workers)
    limits = [
        (f"{most} processes, blocks", *independent(x, most, 4 * most, args.repeats, "blocks")),
        (f"{most} processes, engine", *independent(x, most, 0, args.repeats, "engine")),
    ]
    compute: Dict[int, float] = {}
    spans: Dict[int, str] = {}
    for workers in args.workers:
        with (
            distributed.LocalCluster(
                n_workers=workers,
                threads_per_worker=1,
                processes=True,
                dashboard_address=None,
                silence_logs=logging.ERROR,
            ) as cluster,
            distributed.Client(cluster) as client,
        ):
            idle = client.run(resident)
            data = scattered(client, x, args.chunk_rows)
            before = client.run(resident)
            client.run(reset_peak)
            zd.isotropy(data)  # the workers' imports and first allocations
            times: List[float] = []
            engine: List[float] = []
            got = want
            for repeat in range(args.repeats):
                start = time.perf_counter()
                zv.isotropy(x, threads=workers)
                engine.append(time.perf_counter() - start)
                with distributed.get_task_stream(client) as stream:
                    start = time.perf_counter()
                    got = zd.isotropy(data)
                    times.append(time.perf_counter() - start)
                if repeat == 0:
                    compute[workers] = task_compute(stream.data)
                    # Where the cluster's time goes: the tasks, the blocks
                    # moved between workers, and how busy the workers were.
                    moved = task_spans(stream.data)
                    spans[workers] = (
                        f"{len(stream.data)} tasks, {moved['transfer'][0]:.0f} transfers "
                        f"({moved['transfer'][1]:.2f} s), workers busy "
                        f"{compute[workers] / (workers * times[0]):.0%} of the call"
                    )
            after = client.run(resident)
            memory = ", ".join(
                f"{idle[w]['VmRSS']:.0f}/{before[w]['VmRSS']:.0f}/{after[w]['VmHWM']:.0f}"
                for w in sorted(after)
            )
            name = f"LocalCluster, {workers} worker{'s' * (workers > 1)}"
            rows.append((name, times, engine, got, memory))

    print(
        f"{'run':<24}{'seconds':>20}{'speed-up':>10}{'engine, same threads':>24}"
        f"{'cluster/engine':>16}  {'same bits':<10} MiB per worker: idle/holding its chunks/peak"
    )
    for name, times, engine, value, memory in rows:
        same = bits(value) == bits(want) or (math.isnan(value) and math.isnan(want))
        seconds = statistics.median(times)
        against = (
            f"{median_spread(engine):>24}{seconds / statistics.median(engine):>15.2f}x"
            if engine
            else f"{'':>24}{'':>16}"
        )
        print(
            f"{name:<24}{median_spread(times):>20}{single_median / seconds:>9.2f}x"
            f"{against}  {str(same):<10} {memory}"
        )
    print(
        f"\nthe machine's limit without Dask: {most} independent processes against one "
        f"process on {most} threads ({4 * most} blocks dealt out by pair work; the engine "
        f"rows each over {int(round(n / math.sqrt(most)))} rows of their own)"
    )
    for name, times, engine in limits:
        seconds = statistics.median(times)
        print(
            f"{name:<24}{median_spread(times):>20}{single_median / seconds:>9.2f}x"
            f"{median_spread(engine):>24}{seconds / statistics.median(engine):>15.2f}x"
        )
    print()
    print(
        "task compute (seconds the workers spent in the metric's tasks, all workers, first "
        "timed call), against the engine on one thread:"
    )
    for workers, seconds in compute.items():
        print(
            f"  {workers} worker{'s' * (workers > 1)}: {seconds:.2f} s, "
            f"{seconds / single_median:.2f}x; {spans[workers]}"
        )
    print(f"\nload average after: {', '.join(f'{v:.2f}' for v in os.getloadavg())}")
    print(f"isotropy = {want!r}")


if __name__ == "__main__":
    main()
