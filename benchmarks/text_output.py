"""The text writers of ``dequantize``: the shortest text of each binary32
value against the binary64 repr the writers printed before and numpy's
``savetxt`` with the 9 significant digits binary32 needs.

Quantizes a seeded 100 000 x 384 float32 batch (``--rows`` for fewer),
dequantizes it, then writes it as CSV in the command's chunks, each writer
in turn (alternated, a fresh file each call, in a temporary directory), and
prints the median time with its spread and the size of each file, with the
load average and the threads the machine has.  Every file is read back and
compared bit for bit with the dequantized values.  Not part of the test
suite; run with ``python benchmarks/text_output.py`` (about two minutes).
"""

from __future__ import annotations

import argparse
import os
import statistics
import tempfile
import time

import numpy as np

import zovudaveviv as zv
from zovudaveviv.cli import int8 as int8_command

CHUNK_VALUES = 1 << 22  # as the dequantize command writes


def binary64_repr(handle, kind, values, ids, first):
    # The writer as it was: Python's repr of each value widened to binary64.
    for row in values.tolist():
        handle.write(",".join(map(repr, row)) + "\n")


def savetxt_9g(handle, kind, values, ids, first):
    np.savetxt(handle, values, fmt="%.9g", delimiter=",")


WRITERS = {
    "shortest (zovudaveviv)": int8_command._write_text_rows,
    "binary64 repr (before)": binary64_repr,
    "numpy savetxt %.9g": savetxt_9g,
}


def write(writer, values, path):
    step = max(1, CHUNK_VALUES // values.shape[1])
    started = time.perf_counter()
    with open(path, "w", encoding="utf-8") as handle:
        for start in range(0, len(values), step):
            writer(handle, ".csv", values[start : start + step], None, start + 1)
    return time.perf_counter() - started


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--dims", type=int, default=384)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    batch = (rng.standard_normal((args.rows, args.dims)) * 0.05).astype(np.float32)
    codes, scales, offsets = zv.quantize_array(batch)
    values = zv.dequantize_array(codes, scales, offsets)
    times = {name: [] for name in WRITERS}
    sizes = {}
    with tempfile.TemporaryDirectory() as directory:
        for _ in range(args.repeats):
            for number, (name, writer) in enumerate(WRITERS.items()):
                path = os.path.join(directory, f"{number}.csv")
                times[name].append(write(writer, values, path))
                sizes[name] = os.path.getsize(path)
                back = np.loadtxt(path, delimiter=",", dtype=np.float64).astype(np.float32)
                assert back.tobytes() == values.tobytes(), name
                os.unlink(path)
    print(
        f"{args.rows} x {args.dims} float32 as CSV, {args.repeats} runs each, alternated; "
        f"load average {os.getloadavg()[0]:.1f}, {os.cpu_count()} CPUs (the writers use one)"
    )
    base = statistics.median(times["binary64 repr (before)"])
    for name in WRITERS:
        median = statistics.median(times[name])
        print(
            f"  {name:24} median {median:6.2f} s (min {min(times[name]):.2f}, max "
            f"{max(times[name]):.2f}), {sizes[name] / 1e6:7.1f} MB, {base / median:4.1f}x the "
            "binary64 repr's speed"
        )
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
