"""Evaluation of a large TREC run: zovudaveviv against pytrec_eval and ranx.

Generates, in a temporary directory and from a fixed seed, a run of 10 000
queries x 950 documents (9.5 M lines, about 400 MB) with graded qrels
(0-3, ties, queries missing from the run and queries without judgements),
then times in separate child processes, each from a fresh interpreter:

- files: ``zv.evaluate(qrels_path, run_path, measures)``; pytrec_eval's
  ``RelevanceEvaluator(qrels, measures).evaluate(run)`` after a plain Python
  parser; ranx's ``Run.from_file`` / ``Qrels.from_file`` + ``evaluate``
  (numba compiled beforehand on a tiny input, so compilation is not timed);
- the command: ``trec-eval -q`` with the measures, its per-query and
  ``all`` lines written to /dev/null (in process, through the function the
  command runs), for its time and its peak memory;
- dicts: the same run and qrels as pytrec_eval's dicts, built before the
  clock starts: ``zv.evaluate(qrels, run, measures)`` against pytrec_eval's
  evaluator construction plus ``evaluate``.

Prints wall times, the peak resident memory of each child (its
``ru_maxrss``, the whole process from the interpreter's start), that peak
over the run file's size, and ratios.
Not part of the test suite; run with ``python benchmarks/evaluate.py``
(about two minutes).  ``--queries`` and ``--per-query`` shape the run;
``--all-trec`` times every measure of trec_eval's ``all_trec``, pytrec_eval
asked those of them it computes (ranx left out: it has no such set); ``--repeats N`` times each case
N times, the cases alternated, and prints medians with their spread, the
load average and the threads; ``--files-only`` leaves out the dict cases.

``--threads`` instead times ``zv.evaluate`` of the files alone, on one
thread and on all (ZOVUDAVEVIV_THREADS, read at every call), alternated in
one process with a fresh call each time: medians and spread of ``--repeats``
calls each (5 when not given), the load average, and the results checked
equal.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import textwrap

MEASURES = ["P.10", "recall.100", "ndcg_cut.10", "recip_rank", "map"]
RANX_METRICS = ["precision@10", "recall@100", "ndcg@10", "mrr", "map"]

PARSER = """
def read_run(path):
    run = {}
    with open(path) as handle:
        for line in handle:
            qid, _, docid, _, score, _ = line.split()
            run.setdefault(qid, {})[docid] = float(score)
    return run

def read_qrels(path):
    qrels = {}
    with open(path) as handle:
        for line in handle:
            qid, _, docid, relevance = line.split()
            qrels.setdefault(qid, {})[docid] = int(relevance)
    return qrels
"""

CHILD_PRELUDE = (
    """
import json, resource, sys, time
run_path, qrels_path = sys.argv[1], sys.argv[2]
MEASURES = %r
RANX_METRICS = %r
"""
    % (MEASURES, RANX_METRICS)
    + PARSER
)

CASES = {
    "zovudaveviv files": """
import zovudaveviv as zv
start = time.perf_counter()
result = zv.evaluate(qrels_path, run_path, MEASURES)
elapsed = time.perf_counter() - start
means = zv.mean_measures(result)
""",
    "pytrec_eval files": """
import pytrec_eval
start = time.perf_counter()
run, qrels = read_run(run_path), read_qrels(qrels_path)
result = pytrec_eval.RelevanceEvaluator(qrels, set(MEASURES)).evaluate(run)
elapsed = time.perf_counter() - start
import zovudaveviv as zv
means = zv.mean_measures(result)
""",
    "ranx files": """
from ranx import Qrels, Run, evaluate
evaluate(Qrels({"q": {"d": 1}}), Run({"q": {"d": 1.0, "e": 0.5}}), RANX_METRICS)
start = time.perf_counter()
means = evaluate(Qrels.from_file(qrels_path, kind="trec"), Run.from_file(run_path, kind="trec"),
                 RANX_METRICS, make_comparable=True)
elapsed = time.perf_counter() - start
""",
    "zovudaveviv trec-eval -q": """
import os
from zovudaveviv.cli.trec_eval import trec_eval
with open(os.devnull, "w") as out:
    start = time.perf_counter()
    status = trec_eval(["-q"] + ["-m" + m for m in MEASURES] + [qrels_path, run_path], out)
    elapsed = time.perf_counter() - start
if status != 0:
    sys.exit("trec-eval failed")
means = {}
""",
    "zovudaveviv dicts": """
import zovudaveviv as zv
run, qrels = read_run(run_path), read_qrels(qrels_path)
start = time.perf_counter()
result = zv.evaluate(qrels, run, MEASURES)
elapsed = time.perf_counter() - start
means = zv.mean_measures(result)
""",
    "pytrec_eval dicts": """
import pytrec_eval
run, qrels = read_run(run_path), read_qrels(qrels_path)
start = time.perf_counter()
result = pytrec_eval.RelevanceEvaluator(qrels, set(MEASURES)).evaluate(run)
elapsed = time.perf_counter() - start
import zovudaveviv as zv
means = zv.mean_measures(result)
""",
}

CHILD_END = """
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({"seconds": elapsed, "peak": peak,
                  "means": {k: float(v) for k, v in dict(means).items()}}))
"""


def generate(directory: str, queries: int, per_query: int, seed: int) -> tuple:
    """A run and qrels written deterministically; returns their paths."""
    rng = random.Random(seed)
    corpus = 3_000_000
    run_path = os.path.join(directory, "run.trec")
    qrels_path = os.path.join(directory, "qrels.trec")
    with open(run_path, "w") as run, open(qrels_path, "w") as qrels:
        for q in range(queries):
            qid = f"q{q:05d}"
            docs = rng.sample(range(corpus), per_query + 20)
            ranked, extra = docs[:per_query], docs[per_query:]
            if q % 50 != 7:  # some judged queries are missing from the run
                # Scores with few decimals, so that ties are common.
                scores = sorted((round(rng.uniform(0, 30), 1) for _ in ranked), reverse=True)
                run.write(
                    "".join(
                        f"{qid} Q0 doc{d:07d} {r} {s:.4f} zv-bench\n"
                        for r, (d, s) in enumerate(zip(ranked, scores), start=1)
                    )
                )
            if q % 40 == 3:  # some run queries have no judgements
                continue
            judged = rng.sample(ranked[:200], 15) + extra[:5]
            qrels.write(
                "".join(f"{qid} 0 doc{d:07d} {rng.choice((0, 0, 1, 1, 2, 3))}\n" for d in judged)
            )
    return run_path, qrels_path


def measure(case: str, run_path: str, qrels_path: str, measures: list) -> dict:
    prelude = CHILD_PRELUDE.replace(repr(MEASURES), repr(measures), 1)
    code = prelude + textwrap.dedent(CASES[case]) + CHILD_END
    done = subprocess.run(
        [sys.executable, "-c", code, run_path, qrels_path],
        capture_output=True,
        text=True,
        check=False,
    )
    if done.returncode != 0:
        return {"error": done.stderr.strip().splitlines()[-1] if done.stderr else "failed"}
    result: dict = json.loads(done.stdout.strip().splitlines()[-1])
    return result


THREADS_CHILD = """
import json, os, statistics, sys, time
import zovudaveviv as zv
qrels_path, run_path, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3])
MEASURES = %r
times = {"1": [], "all": []}
results = {}
for _ in range(repeats):
    for label in times:
        if label == "1":
            os.environ["ZOVUDAVEVIV_THREADS"] = "1"
        else:
            os.environ.pop("ZOVUDAVEVIV_THREADS", None)
        start = time.perf_counter()
        result = zv.evaluate(qrels_path, run_path, MEASURES)
        times[label].append(time.perf_counter() - start)
        if label in results and results[label] != result:
            sys.exit("results differ between calls")
        results[label] = result
        del result
if results["1"] != results["all"]:
    sys.exit("results differ between thread counts")
print(json.dumps(times))
"""


def thread_scaling(run_path: str, qrels_path: str, repeats: int, measures: list) -> int:
    """One thread against all, alternated in one fresh process."""
    load_before = os.getloadavg()
    done = subprocess.run(
        [sys.executable, "-c", THREADS_CHILD % (measures,), qrels_path, run_path, str(repeats)],
        capture_output=True,
        text=True,
        check=False,
    )
    load_after = os.getloadavg()
    if done.returncode != 0:
        print(f"failed: {done.stderr.strip()}")
        return 1
    times = json.loads(done.stdout.strip().splitlines()[-1])
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"load average before {load_before[0]:.2f}, after {load_after[0]:.2f}; {cores} cores")
    medians = {}
    for label, values in times.items():
        values.sort()
        medians[label] = values[len(values) // 2]
        threads = "1" if label == "1" else str(cores)
        print(
            f"{threads:>3} threads: median {medians[label]:.3f} s "
            f"(min {values[0]:.3f}, max {values[-1]:.3f}, {len(values)} calls)"
        )
    print(f"speed-up from 1 to {cores} threads: {medians['1'] / medians['all']:.2f}x")
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--queries", type=int, default=10_000)
    parser.add_argument("--per-query", type=int, default=970)
    parser.add_argument("--seed", type=int, default=16)
    parser.add_argument("--all-trec", action="store_true")
    parser.add_argument("--repeats", type=int, default=None)
    parser.add_argument("--files-only", action="store_true", help="leave out the dict cases")
    parser.add_argument(
        "--threads", action="store_true", help="ours alone, on one thread against all"
    )
    args = parser.parse_args()
    measures = MEASURES
    peer_measures = None
    cases = list(CASES)
    if args.all_trec:
        from zovudaveviv import evaluation

        measures = list(evaluation.GROUPS["all_trec"])
        cases = [case for case in CASES if not case.startswith("ranx")]
        try:
            import pytrec_eval

            # pytrec_eval is asked what it knows (not rbp, rbp_resid); ours all.
            peer_measures = [m for m in measures if m in pytrec_eval.supported_measures]
        except ImportError:
            pass
    if args.files_only:
        cases = [case for case in cases if not case.endswith("dicts")]
    with tempfile.TemporaryDirectory() as directory:
        run_path, qrels_path = generate(directory, args.queries, args.per_query, args.seed)
        size = os.path.getsize(run_path)
        with open(run_path, "rb") as handle:
            lines = sum(chunk.count(b"\n") for chunk in iter(lambda: handle.read(1 << 24), b""))
        print(f"run: {lines} lines, {size / 1e6:.0f} MB; measures {', '.join(measures)}")
        if args.threads:
            return thread_scaling(run_path, qrels_path, args.repeats or 5, measures)
        print(f"load average before: {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
        print(f"threads: {os.environ.get('ZOVUDAVEVIV_THREADS', len(os.sched_getaffinity(0)))}")
        runs: dict = {case: [] for case in cases}
        for _ in range(args.repeats or 1):
            # Alternated, so that a change of load falls on every case alike.
            for case in cases:
                asked = peer_measures if peer_measures and case.startswith("pytrec") else measures
                runs[case].append(measure(case, run_path, qrels_path, asked))
        print(f"load average after: {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    results = {}
    print(f"{'case':20} {'median s':>9} {'spread s':>9} {'peak MB':>9}  peak / run file")
    for case, tries in runs.items():
        failed = [t for t in tries if "error" in t]
        if failed:
            results[case] = failed[0]
            print(f"{case:20} failed: {failed[0]['error']}")
            continue
        seconds = sorted(t["seconds"] for t in tries)
        peak = max(t["peak"] for t in tries)
        results[case] = {
            "seconds": seconds[len(seconds) // 2],
            "peak": peak,
            "means": tries[0]["means"],
        }
        print(
            f"{case:20} {results[case]['seconds']:9.2f} {seconds[-1] - seconds[0]:9.2f} "
            f"{peak / 1e6:9.0f}  {peak / size:.2f}"
        )

    def ratio(ours: str, theirs: str) -> None:
        if (
            ours in results
            and theirs in results
            and "seconds" in results[ours]
            and "seconds" in results[theirs]
        ):
            print(
                f"{ours} / {theirs}: time {results[ours]['seconds'] / results[theirs]['seconds']:.3f}, "
                f"peak memory {results[ours]['peak'] / results[theirs]['peak']:.3f}"
            )

    ratio("zovudaveviv files", "pytrec_eval files")
    ratio("zovudaveviv trec-eval -q", "pytrec_eval files")
    ratio("zovudaveviv files", "ranx files")
    ratio("zovudaveviv dicts", "pytrec_eval dicts")
    ours = results["zovudaveviv files"].get("means", {})
    theirs = results["pytrec_eval files"].get("means", {})
    if ours and theirs:
        worst = max(abs(ours[key] - theirs[key]) for key in theirs)
        print(f"largest difference of a mean from pytrec_eval's: {worst:.2e}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
