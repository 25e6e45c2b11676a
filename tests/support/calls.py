"""One table of every exported function of both native modules: a valid
call and its error paths.

The leak, thread and fuzz checks all walk this table, so a function that is
added to either module is covered by each of them once it has a row here
(test_engine_module.py and test_core_module.py hold every exported name to
a row).  Rows of functions the build does not have yet are left out by
`available()`.  The two modules share no function name, so a name alone
says which module it is called in.

Argument values of the functions that take batches are large enough
(thousands of numbers per call) that a native buffer lost on any path shows
up in the process's resident size within a few hundred calls.
"""

import math
import struct

from zovudaveviv import _core, _engine

CORE_PARAMETERS = {
    "py_compute_isotropy": ("embeddings",),
    "py_compute_coverage": ("embeddings",),
    "py_compute_distinctiveness": ("embeddings",),
    "py_detect_drift": ("baseline_embeddings", "current_embeddings"),
    "py_compute_retrieval_metrics": ("retrieved", "relevant", "top_k"),
    "py_compute_quality_score": ("embeddings",),
    "py_quantize_vector": ("values",),
    "py_dequantize_vector": ("values", "scale", "offset"),
    "py_quantize_batch": ("vectors",),
    "py_dequantize_batch": ("values", "scales", "offsets"),
    "py_rank_and_diversify_results": ("results", "top_k"),
    "py_compute_reranker_metrics": (
        "ranked_document_ids",
        "diversity_scores",
        "relevant_docs",
        "k",
    ),
}


ENGINE_PARAMETERS = {
    "kernel_path": (),
    "kernel_paths": (),
    "thread_count": ("threads",),
    "isotropy": ("embeddings", "threads", "progress"),
    "coverage": ("embeddings", "threads", "progress"),
    "distinctiveness": ("embeddings", "threads", "progress"),
    "quality_score": ("embeddings", "threads", "progress"),
    "quality_report": ("embeddings", "threads", "progress"),
    "drift": ("baseline_embeddings", "current_embeddings", "threads", "progress"),
    "pair_sums_block": ("rows", "columns", "row_offset", "column_offset", "abs_acc", "signed_acc"),
    "pair_abs_block": ("rows", "columns", "row_offset", "column_offset", "acc"),
    "pair_sqdev_block": ("rows", "columns", "row_offset", "column_offset", "mean", "acc"),
    "column_sums_block": ("rows", "acc"),
    "column_sqdev_block": ("rows", "means", "acc"),
    "finish_isotropy": ("abs_total", "n", "width"),
    "distinctiveness_mean": ("signed_total", "n", "width"),
    "finish_distinctiveness": ("mean", "sqdev_total", "n", "width"),
    "coverage_means": ("column_sums", "n"),
    "finish_coverage": ("column_sqdev", "n"),
    "finish_quality_score": ("n", "metrics"),
    "finish_drift": ("baseline_n", "baseline_metrics", "current_n", "current_metrics"),
    "trec_evaluate": (
        "run",
        "qrels",
        "measures",
        "keys",
        "relevance_level",
        "complete",
        "run_name",
        "qrels_name",
        "binary32",
        "max_documents",
        "judged_only",
        "qrels_format",
    ),
    "trec_judgements": ("qrels", "qrels_name", "qrels_format"),
    "trec_measures": (),
    "quantize_array": ("batch", "threads"),
    "dequantize_array": ("codes", "scales", "offsets", "threads"),
    "shortest_rows": ("batch", "separator"),
    "rank_and_diversify_arrays": ("ids", "embeddings", "top_k", "bm25", "semantic", "recency"),
    "measure_clock": (),
    "time_pair_kernel": ("n", "d", "repeats"),
    "search": (
        "queries",
        "corpus",
        "scales",
        "offsets",
        "k",
        "metric",
        "threads",
        "progress",
        "rerank",
    ),
    "search_index": ("corpus", "scales", "offsets", "metric", "threads"),
    "mmd_bandwidth": ("baseline", "current"),
    "mmd_block_rows": (),
    "mmd_block_sums": (
        "baseline",
        "current",
        "kernel",
        "bandwidth",
        "permutations",
        "seed",
        "first",
        "last",
        "threads",
        "progress",
    ),
    "mmd_finish": ("block_sums", "baseline_rows", "current_rows", "permutations", "bandwidth"),
    "ks_test": ("baseline", "current", "threads", "progress"),
    "sign_flip_test": ("differences", "queries", "permutations", "seed", "threads", "progress"),
    "bootstrap_test": ("differences", "queries", "resamples", "seed", "threads", "progress"),
}

PARAMETERS = {**CORE_PARAMETERS, **ENGINE_PARAMETERS}
assert len(PARAMETERS) == len(CORE_PARAMETERS) + len(ENGINE_PARAMETERS)

# Functions whose result is a measurement of the machine, not of the
# arguments: the checks that compare two calls leave them out.
MEASUREMENTS = {"measure_clock", "time_pair_kernel"}
# Functions too slow for a loop of hundreds of calls (a third of a second).
SLOW = {"measure_clock"}


def function(name):
    """The exported function of that name, from whichever module has it."""
    return getattr(_core if name in CORE_PARAMETERS else _engine, name)


WIDTH = 1024  # values per row


class HookError(Exception):
    """Raised by the conversion hooks of the test objects."""


class RaisingFloat:
    def __float__(self):
        raise HookError("float hook")


class RaisingIndex:
    def __index__(self):
        raise HookError("index hook")


def floats(n, seed=0):
    """n distinct float objects (none of them cached by the interpreter)."""
    return [math.sin(seed * 7919 + i) * 3.0 for i in range(n)]


def batch(rows=4, width=WIDTH, seed=0):
    return [floats(width, seed * 31 + r) for r in range(rows)]


def ids(n, start=1000):
    """n int objects above the small-int cache."""
    return [start + 3 * i for i in range(n)]


def int8s(n):
    return [(i * 37) % 256 - 128 for i in range(n)]


def candidates(n=6, width=WIDTH):
    return [
        (
            f"doc-{i}",
            {"bm25": 0.5 + i, "semantic": 1.0 / (i + 1), "recency": 0.25 * i},
            floats(width, i),
        )
        for i in range(n)
    ]


def strings(n, prefix="d"):
    return [f"{prefix}{i:05d}" for i in range(n)]


def float64s(values):
    """Native float64 values, as the block accumulators hold them."""
    return struct.pack(f"{len(values)}d", *values)


def trec_inputs(queries=4, docs=300):
    """A run and its judgements as dicts, every query judged."""
    run = {
        f"q{q}": {f"d{d:04d}": float((d * 7 + q) % 50) for d in range(docs)} for q in range(queries)
    }
    qrels = {f"q{q}": {f"d{d:04d}": (d + q) % 3 for d in range(0, docs, 4)} for q in range(queries)}
    return run, qrels


def engine_trec_args(run, qrels, measures=("map", "P.5", "ndcg_cut.10", "num_rel_ret")):
    """The arguments zv.evaluate hands _engine.trec_evaluate for these inputs
    (so the table never spells the engine's measure codes itself)."""
    from zovudaveviv import evaluate

    seen = []
    real = _engine.trec_evaluate
    _engine.trec_evaluate = lambda *args, **kwargs: (
        seen.append((args, kwargs)) or real(*args, **kwargs)
    )
    try:
        evaluate(qrels, run, measures)
    finally:
        _engine.trec_evaluate = real
    args, kwargs = seen[0]
    return args + tuple(kwargs[p] for p in ENGINE_PARAMETERS["trec_evaluate"][len(args) :])


def engine_valid_args():
    """One valid positional argument tuple per _engine function, every
    parameter given."""
    rows = batch()
    sums = float64s(floats(WIDTH))
    metrics = (0.5, 0.25, 0.75)
    return {
        "kernel_path": (),
        "kernel_paths": (),
        "thread_count": (3,),
        "isotropy": (rows, 2, None),
        "coverage": (rows, 2, None),
        "distinctiveness": (rows, 2, None),
        "quality_score": (rows, 2, None),
        "quality_report": (rows, 2, None),
        "drift": (batch(seed=1), batch(seed=2), 2, None),
        "pair_sums_block": (rows, batch(seed=1), 0, 4, None, None),
        "pair_abs_block": (rows, batch(seed=1), 0, 4, None),
        "pair_sqdev_block": (rows, batch(seed=1), 0, 4, 0.25, None),
        "column_sums_block": (rows, None),
        "column_sqdev_block": (rows, floats(WIDTH), None),
        "finish_isotropy": (3.5, 4, WIDTH),
        "distinctiveness_mean": (1.5, 4, WIDTH),
        "finish_distinctiveness": (0.125, 2.5, 4, WIDTH),
        "coverage_means": (sums, 4),
        "finish_coverage": (sums, 4),
        "finish_quality_score": (4, metrics),
        "finish_drift": (4, metrics, 5, (0.375, 0.5, 0.625)),
        "trec_evaluate": engine_trec_args(*trec_inputs()),
        "trec_judgements": (trec_inputs()[1], "qrels"),
        "trec_measures": (),
        "quantize_array": (rows, 2),
        "dequantize_array": (
            [int8s(2 * WIDTH) for _ in range(4)],
            [0.5, 1.0, 2.0, 4.0],
            [0.0, -1.0, 1.0, 2.5],
            2,
        ),
        "rank_and_diversify_arrays": (
            strings(16),
            batch(16, 256),
            5,
            floats(16, 1),
            None,
            floats(16, 2),
        ),
        "shortest_rows": (rows, ","),
        "measure_clock": (),
        "time_pair_kernel": (33, 70, 2),
        "search": (
            batch(3, 64),
            [int8s(64) for _ in range(40)],
            floats(40),
            floats(40, 1),
            5,
            "l2",
            2,
            None,
            10,
        ),
        "search_index": ([int8s(64) for _ in range(40)], floats(40), floats(40, 1), "l2", 2),
        "mmd_bandwidth": (batch(seed=1), batch(seed=2)),
        "mmd_block_rows": (),
        "mmd_block_sums": (batch(seed=1), batch(seed=2), "rbf", None, 20, 3, 0, None, 2, None),
        # One block of 8 pooled rows: 3 sums per label column of 4, and one.
        "mmd_finish": (float64s(floats(13)), 4, 4, 3, 1.5),
        "ks_test": (batch(seed=1), batch(seed=2), 2, None),
        # Two rows of 6 paired differences.
        "sign_flip_test": (float64s(floats(12)), 6, 50, 3, 2, None),
        "bootstrap_test": (float64s(floats(12)), 6, 50, 3, 2, None),
    }


def valid_args():
    """One valid positional argument tuple per function."""
    return {**core_valid_args(), **engine_valid_args()}


def core_valid_args():
    return {
        "py_compute_isotropy": (batch(),),
        "py_compute_coverage": (batch(),),
        "py_compute_distinctiveness": (batch(),),
        "py_detect_drift": (batch(seed=1), batch(seed=2)),
        "py_compute_retrieval_metrics": (ids(WIDTH), ids(WIDTH // 2, 1500), 300),
        "py_compute_quality_score": (batch(),),
        "py_quantize_vector": (floats(4 * WIDTH),),
        "py_dequantize_vector": (int8s(8 * WIDTH), 0.5, -1.0),
        "py_quantize_batch": (batch(),),
        "py_dequantize_batch": (
            [int8s(2 * WIDTH) for _ in range(4)],
            [0.5, 1.0, 2.0, 4.0],
            [0.0, -1.0, 1.0, 2.5],
        ),
        "py_rank_and_diversify_results": (candidates(), 4),
        "py_compute_reranker_metrics": (strings(WIDTH), floats(WIDTH), strings(50, "d0"), 100),
    }


def _batch_failing_late(kind):
    rows = batch()
    rows[-1] = rows[-1][:-1] + [kind]
    return rows


def _tail(values, last):
    return values[:-1] + [last]


def conversion_errors():
    """(function, argument index, bad value, expected exception type).

    Each bad value fails at a different depth: the argument itself, or its
    very last item after everything before it has been converted.
    """
    out = []
    for name in (
        "py_compute_isotropy",
        "py_compute_coverage",
        "py_compute_distinctiveness",
        "py_compute_quality_score",
        "py_quantize_batch",
    ):
        out += [
            (name, 0, 5, TypeError),
            (name, 0, _batch_failing_late("x"), TypeError),
            (name, 0, _batch_failing_late(RaisingFloat()), HookError),
            (name, 0, batch()[:-1] + ["abc"], TypeError),
        ]
    out += [
        ("py_detect_drift", 0, _batch_failing_late(None), TypeError),
        ("py_detect_drift", 1, _batch_failing_late(RaisingFloat()), HookError),
        ("py_detect_drift", 1, {1: 2}, TypeError),
        ("py_compute_retrieval_metrics", 0, _tail(ids(WIDTH), -1), OverflowError),
        ("py_compute_retrieval_metrics", 0, _tail(ids(WIDTH), 1.5), TypeError),
        ("py_compute_retrieval_metrics", 1, _tail(ids(WIDTH), RaisingIndex()), HookError),
        ("py_compute_retrieval_metrics", 1, _tail(ids(WIDTH), 2**64), OverflowError),
        ("py_compute_retrieval_metrics", 2, -1, OverflowError),
        ("py_compute_retrieval_metrics", 2, "3", TypeError),
        ("py_quantize_vector", 0, _tail(floats(4 * WIDTH), "x"), TypeError),
        ("py_quantize_vector", 0, _tail(floats(4 * WIDTH), 10**400), OverflowError),
        ("py_quantize_vector", 0, "abc", TypeError),
        ("py_dequantize_vector", 0, _tail(int8s(8 * WIDTH), 128), OverflowError),
        ("py_dequantize_vector", 0, _tail(int8s(8 * WIDTH), 2**70), OverflowError),
        ("py_dequantize_vector", 0, _tail(int8s(8 * WIDTH), 3.0), TypeError),
        ("py_dequantize_vector", 1, "x", TypeError),
        ("py_dequantize_vector", 2, RaisingFloat(), HookError),
        (
            "py_dequantize_batch",
            0,
            [int8s(2 * WIDTH), _tail(int8s(2 * WIDTH), -129)],
            OverflowError,
        ),
        ("py_dequantize_batch", 1, _tail(floats(4), None), TypeError),
        ("py_dequantize_batch", 2, 7, TypeError),
        ("py_rank_and_diversify_results", 0, candidates()[:-1] + [["d", {}, []]], TypeError),
        ("py_rank_and_diversify_results", 0, candidates()[:-1] + [("d", {})], ValueError),
        ("py_rank_and_diversify_results", 0, candidates()[:-1] + [("d", {1: 1.0}, [])], TypeError),
        (
            "py_rank_and_diversify_results",
            0,
            candidates()[:-1] + [("d", {"bm25": RaisingFloat()}, [])],
            HookError,
        ),
        (
            "py_rank_and_diversify_results",
            0,
            candidates()[:-1] + [("d", {}, _tail(floats(WIDTH), "x"))],
            TypeError,
        ),
        ("py_rank_and_diversify_results", 0, candidates()[:-1] + [(5, {}, [])], TypeError),
        ("py_rank_and_diversify_results", 1, -1, OverflowError),
        ("py_rank_and_diversify_results", 1, RaisingIndex(), HookError),
        ("py_compute_reranker_metrics", 0, _tail(strings(WIDTH), 5), TypeError),
        ("py_compute_reranker_metrics", 0, _tail(strings(WIDTH), "\udc80"), UnicodeEncodeError),
        ("py_compute_reranker_metrics", 1, _tail(floats(WIDTH), "x"), TypeError),
        ("py_compute_reranker_metrics", 2, _tail(strings(50), None), TypeError),
        ("py_compute_reranker_metrics", 3, 2**64, OverflowError),
    ]
    for name in ("isotropy", "coverage", "distinctiveness", "quality_score", "quality_report"):
        out += [
            (name, 0, 5, TypeError),
            (name, 0, _batch_failing_late(RaisingFloat()), HookError),
            (name, 1, 2**70, OverflowError),
            (name, 1, RaisingIndex(), HookError),
            (name, 2, 1, TypeError),
        ]
    out += [
        ("thread_count", 0, "3", TypeError),
        ("thread_count", 0, 2**70, OverflowError),
        ("drift", 1, _batch_failing_late("x"), TypeError),
        ("pair_sums_block", 1, _batch_failing_late(RaisingFloat()), HookError),
        ("pair_sums_block", 2, 1.0, TypeError),
        ("pair_sums_block", 3, 2**64, OverflowError),
        ("pair_sums_block", 4, float64s(floats(3)), ValueError),
        ("pair_abs_block", 4, float64s(floats(3)), ValueError),
        ("pair_sqdev_block", 4, "x", TypeError),
        ("pair_sqdev_block", 5, b"\0" * 15, ValueError),
        ("column_sums_block", 0, _batch_failing_late(None), TypeError),
        ("column_sqdev_block", 1, _tail(floats(WIDTH), "x"), TypeError),
        ("column_sqdev_block", 2, b"\0" * 8, ValueError),
        ("finish_isotropy", 0, RaisingFloat(), HookError),
        ("finish_distinctiveness", 2, -1, OverflowError),
        ("coverage_means", 0, b"\0" * 15, ValueError),
        ("finish_coverage", 1, "4", TypeError),
        ("finish_quality_score", 1, (0.5, "x", 0.75), TypeError),
        ("finish_quality_score", 1, (0.5, 0.75), ValueError),
        ("finish_drift", 2, -1, OverflowError),
        ("finish_drift", 3, (0.5,), ValueError),
        ("trec_evaluate", 0, 5, TypeError),
        ("quantize_array", 0, batch()[:-1] + [floats(WIDTH - 1)], ValueError),
        ("quantize_array", 0, _batch_failing_late("x"), TypeError),
        ("quantize_array", 1, 2**70, OverflowError),
        (
            "dequantize_array",
            0,
            [int8s(2 * WIDTH)] * 3 + [_tail(int8s(2 * WIDTH), 300)],
            OverflowError,
        ),
        ("dequantize_array", 1, floats(3), ValueError),
        ("rank_and_diversify_arrays", 0, _tail(strings(16), 5), TypeError),
        ("rank_and_diversify_arrays", 2, -1, OverflowError),
        ("rank_and_diversify_arrays", 3, floats(15), ValueError),
        ("shortest_rows", 0, _batch_failing_late("x"), TypeError),
        ("shortest_rows", 1, 5, TypeError),
        ("time_pair_kernel", 1, "5", TypeError),
        ("time_pair_kernel", 0, 1, ValueError),
        ("search", 0, _batch_failing_late("x"), TypeError),
        ("search", 1, [int8s(64)] * 39 + [_tail(int8s(64), 128)], OverflowError),
        ("search", 2, floats(39), ValueError),
        ("search", 4, -1, OverflowError),
        ("search", 5, "dot", ValueError),
        ("search_index", 0, [int8s(64)] * 39 + [_tail(int8s(64), 128)], OverflowError),
        ("search_index", 1, floats(39), ValueError),
        ("search_index", 3, "dot", ValueError),
    ]
    return out


def own_check_errors():
    """(function, arguments) failing the function's own length check."""
    return [
        ("py_dequantize_batch", ([int8s(WIDTH)] * 3, floats(3), floats(2))),
        ("py_dequantize_batch", ([int8s(WIDTH)] * 3, floats(2), floats(2))),
        ("py_compute_reranker_metrics", (strings(WIDTH), floats(WIDTH - 1), strings(5), 10)),
        ("thread_count", (0,)),
        ("dequantize_array", ([int8s(WIDTH)] * 3, floats(3), floats(2), 1)),
        ("shortest_rows", (batch(), ", ")),
        ("time_pair_kernel", (2**20, 2**9, 1)),
        ("mmd_block_sums", (batch(seed=1), batch(seed=2), "rbf", -1.0, 5, 0, 0, None, 1, None)),
        ("mmd_finish", (float64s(floats(12)), 4, 4, 3, 1.5)),
        ("ks_test", (batch(seed=1), [[math.nan] * WIDTH] * 2, 1, None)),
        ("sign_flip_test", (float64s(floats(12)), 5, 10, 0, 1, None)),
        ("bootstrap_test", (float64s(floats(11) + [math.inf]), 6, 10, 0, 1, None)),
    ]


class SizeChanger:
    """A score whose conversion adds a key to the dict holding it."""

    def __init__(self, scores):
        self.scores = scores

    def __float__(self):
        self.scores[f"k{len(self.scores)}"] = 1.0
        return 0.5


class KeySwapper:
    """A score whose conversion replaces its own key by a new one."""

    def __init__(self, scores, key):
        self.scores, self.key = scores, key

    def __float__(self):
        del self.scores[self.key]
        self.scores[self.key + "'"] = 0.25
        return 0.5


def _changing_scores(kind):
    """Candidates whose last score dict changes while it is converted.

    Only that dict is made afresh for each call; the rest is shared.
    """
    others = candidates()[:-1]
    embedding = floats(WIDTH)

    def build():
        scores = {"bm25": 1.0, "semantic": 2.0}
        scores["bm25"] = SizeChanger(scores) if kind == "size" else KeySwapper(scores, "bm25")
        return (others + [("d", scores, embedding)], 3)

    return build


def faults():
    """(function, argument builder, message) of calls that fault.

    The builder makes fresh arguments, since some of them change themselves
    while being converted.
    """
    nan = math.nan
    out = []
    for name in ("py_compute_coverage", "py_compute_quality_score"):
        out.append(
            (
                name,
                lambda: (batch()[:-1] + [floats(WIDTH + 1)],),
                f"index out of bounds: the len is {WIDTH} but the index is {WIDTH}",
            )
        )
    out.append(
        (
            "py_detect_drift",
            lambda: (batch(), batch()[:-1] + [floats(WIDTH + 1)]),
            f"index out of bounds: the len is {WIDTH} but the index is {WIDTH}",
        )
    )
    out.append(
        (
            "py_rank_and_diversify_results",
            lambda: (candidates()[:-1] + [("n", {"bm25": nan}, floats(WIDTH))], 3),
            "called `Option::unwrap()` on a `None` value",
        )
    )
    for name in ("coverage", "quality_score", "quality_report"):
        out.append(
            (
                name,
                lambda: (batch()[:-1] + [floats(WIDTH + 1)], 2, None),
                f"index out of bounds: the len is {WIDTH} but the index is {WIDTH}",
            )
        )
    out.append(
        (
            "drift",
            lambda: (batch(), batch()[:-1] + [floats(WIDTH + 1)], 2, None),
            f"index out of bounds: the len is {WIDTH} but the index is {WIDTH}",
        )
    )
    out.append(
        (
            "rank_and_diversify_arrays",
            lambda: (strings(16), batch(16, 256), 5, floats(15) + [nan], None, None),
            "called `Option::unwrap()` on a `None` value",
        )
    )
    out.append(
        (
            "py_rank_and_diversify_results",
            _changing_scores("size"),
            "dictionary changed size during iteration",
        )
    )
    out.append(
        (
            "py_rank_and_diversify_results",
            _changing_scores("keys"),
            "dictionary keys changed during iteration",
        )
    )
    return out


def binding_errors(name):
    """Argument tuples and keywords that fail to bind, for one function."""
    args = valid_args()[name]
    if not args:
        return [
            ((1,), {}),
            ((1, 2), {}),
            ((), {"unexpected": 1}),
            ((), {"x": 1}),
            ((None,), {"y": None}),
        ]
    first = PARAMETERS[name][0]
    return [
        ((), {}),
        (args + (1,), {}),
        (args, {"unexpected": 1}),
        (args, {first: args[0]}),
        (args[1:], {}) if len(args) > 1 else ((), {"x": 1}),
    ]


def available(name):
    return hasattr(_core if name in CORE_PARAMETERS else _engine, name)


def present(rows, key=lambda row: row[0]):
    """The rows whose function the build has."""
    return [row for row in rows if available(key(row))]
