"""The typed API: thin wrappers that hand back the native results unchanged."""

import dataclasses
import doctest
import os
import subprocess
import sys
import warnings
from pathlib import Path

import pytest

import zovudaveviv as zv
from zovudaveviv import _core, api

BATCH = [[1.0, 0.0, 0.5], [0.0, 1.0, 0.25], [1.0, 1.0, -0.5], [0.3, -0.7, 0.1]]
OTHER = [[1.0, 0.1, 0.0], [0.9, 0.0, 0.1]]
CANDIDATES = [
    ("a", {"bm25": 1.0, "semantic": 0.5}, [1.0, 0.0]),
    ("b", {"bm25": 0.8, "recency": 1.0}, [1.0, 0.1]),
    ("c", {"semantic": 0.9}, [0.0, 1.0]),
]


@pytest.mark.parametrize(
    "wrapper, native, args",
    [
        (zv.isotropy, "py_compute_isotropy", (BATCH,)),
        (zv.coverage, "py_compute_coverage", (BATCH,)),
        (zv.distinctiveness, "py_compute_distinctiveness", (BATCH,)),
        (zv.quality_score, "py_compute_quality_score", (BATCH,)),
        (zv.drift, "py_detect_drift", (BATCH, OTHER)),
        (zv.retrieval_metrics, "py_compute_retrieval_metrics", ([1, 9, 2, 8, 3], [1, 2, 3], 5)),
        (zv.quantize, "py_quantize_vector", (BATCH[2],)),
        (zv.dequantize, "py_dequantize_vector", ([-128, 0, 127], 0.5, 64.0)),
        (zv.quantize_batch, "py_quantize_batch", (BATCH,)),
        (zv.dequantize_batch, "py_dequantize_batch", ([[1, 2], []], [0.5, 3.0], [1.0, 0.0])),
        (zv.rank_and_diversify, "py_rank_and_diversify_results", (CANDIDATES, 2)),
        (
            zv.reranker_metrics,
            "py_compute_reranker_metrics",
            (["a", "b", "c"], [1.0, 0.5, 0.25], ["c", "a"], 3),
        ),
    ],
)
def test_wrapper_returns_the_native_result(wrapper, native, args):
    # repr compares floats by their exact value (and sign) and dicts by key order.
    assert repr(wrapper(*args)) == repr(getattr(_core, native)(*args))


def test_errors_pass_through_unchanged():
    with pytest.raises(ValueError, match="values, scales, and offsets must have the same length"):
        zv.dequantize_batch([[1]], [1.0], [])
    with pytest.raises(TypeError, match="argument 'embeddings'"):
        zv.isotropy("abc")


def test_quality_report_gathers_the_three_metrics_and_the_score():
    report = zv.quality_report(BATCH)
    assert dataclasses.asdict(report) == {
        "isotropy": zv.isotropy(BATCH),
        "coverage": zv.coverage(BATCH),
        "distinctiveness": zv.distinctiveness(BATCH),
        "quality_score": zv.quality_score(BATCH),
    }
    with pytest.raises(dataclasses.FrozenInstanceError):
        report.isotropy = 0.0


def test_candidate_is_accepted_as_a_plain_triple():
    candidates = [zv.Candidate(*c) for c in CANDIDATES]
    assert isinstance(candidates[0], tuple) and len(candidates[0]) == 3
    assert candidates[0].document_id == "a" and candidates[0].embedding == [1.0, 0.0]
    assert repr(zv.rank_and_diversify(candidates, 3)) == repr(zv.rank_and_diversify(CANDIDATES, 3))


def test_numpy_arrays_give_the_same_results_as_lists():
    np = pytest.importorskip("numpy")
    array = np.asarray(BATCH, dtype=np.float32)
    assert repr(zv.quality_report(array)) == repr(zv.quality_report(BATCH))
    assert zv.quantize_batch(array) == zv.quantize_batch(BATCH)


class Table:
    """pandas' DataFrame as the API meets it: iterating gives the column
    labels, ``shape`` is a tuple, ``to_numpy()`` gives the values, and no
    buffer is exported."""

    def __init__(self, values):
        self.values = values

    @property
    def shape(self):
        import numpy as np

        return np.shape(self.values)

    def __len__(self):
        return len(self.values)

    def __iter__(self):
        return iter(range(len(self.values[0])))

    def to_numpy(self):
        import numpy as np

        return np.asarray(self.values)


class Tensor:
    """An array-like that numpy converts through ``__array__`` alone."""

    def __init__(self, values):
        self.values = values

    def __array__(self, dtype=None, copy=None):
        import numpy as np

        return np.asarray(self.values, dtype=dtype)


def frames(values):
    yield Table(values)
    yield Tensor(values)
    try:
        import pandas
    except ImportError:
        return
    yield pandas.DataFrame(values)


def test_tables_and_array_likes_give_the_results_of_their_rows():
    pytest.importorskip("numpy")
    for frame in frames(BATCH):
        name = type(frame).__name__
        assert repr(zv.quality_report(frame)) == repr(zv.quality_report(BATCH)), name
        assert zv.isotropy(frame, threads=2) == zv.isotropy(BATCH), name
        assert zv.drift(frame, Table(OTHER)) == zv.drift(BATCH, OTHER), name
        assert zv.quantize_batch(frame) == zv.quantize_batch(BATCH), name
        assert zv.quantize_array(frame).codes.tobytes() == zv.quantize_array(BATCH).codes.tobytes()
        ranked = zv.rank_and_diversify_arrays(["a", "b", "c", "d"], frame, 2, bm25=[1, 2, 3, 4])
        assert ranked == zv.rank_and_diversify_arrays(
            ["a", "b", "c", "d"], BATCH, 2, bm25=[1, 2, 3, 4]
        )
    with pytest.raises(TypeError, match="expected a batch of numbers, got a Table of dtype <U1"):
        zv.isotropy(Table([["a", "b"]]))


@pytest.mark.parametrize(
    "make, got",
    [
        (lambda np: [0.5, 1.0, 2.0], "a 1-D sequence of 3 values"),
        (lambda np: np.ones(384, np.float32), "a 1-D array of 384 values"),
        (lambda np: Table([1.0, 2.0]), "a 1-D array of 2 values"),
        (lambda np: np.ones((2, 3, 4)), "a 3-D array of shape (2, 3, 4)"),
    ],
)
@pytest.mark.parametrize(
    "call",
    [
        zv.isotropy,
        zv.quality_report,
        zv.quantize_batch,
        zv.quantize_array,
        lambda batch: zv.drift(BATCH, batch),
    ],
)
def test_batches_that_are_not_2d_are_refused_in_words(make, got, call):
    np = pytest.importorskip("numpy")
    with pytest.raises(TypeError) as raised:
        call(make(np))
    assert str(raised.value).endswith(f"': expected a 2-D (rows, dims) batch, got {got}")


ZEROS = "embeddings: 2 rows are all zeros (or too small to normalise in binary32): similarities with them are 0"


@pytest.mark.parametrize(
    "batch, messages",
    [
        (
            [[0.0, 0.0], [0.0, 0.0]],
            [
                ZEROS,
                "embeddings: 1 row repeats an earlier row exactly (first: row 2); "
                "each duplicate adds a pair of similarity 1",
            ],
        ),
        (
            [[1.0, float("nan")], [0.0, 1.0], [1.0, 1.0]],
            [
                "embeddings: 1 row holds NaN or infinite values: the metrics of such a batch mean nothing "
                "(coverage can come out as 1 and the quality score as NaN)"
            ],
        ),
        (
            [[1.0, 2.0]],
            [
                "embeddings: only 1 row: there are no pairs, so isotropy, distinctiveness and "
                "coverage are 0 by definition"
            ],
        ),
        (BATCH, []),
    ],
)
def test_quality_report_warns_only_when_asked(batch, messages):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        quiet = zv.quality_report(batch)
        loud = zv.quality_report(batch, warn=True)
    assert repr(loud) == repr(quiet)
    assert [(w.category, str(w.message)) for w in caught] == [(zv.DataWarning, m) for m in messages]


class Bar:
    """A tqdm-like bar: a total to set and ``update(n)``."""

    def __init__(self):
        self.total, self.n = None, 0

    def update(self, n=1):
        self.n += n


EXAMPLES = Path(__file__).resolve().parents[1] / "examples"


@pytest.mark.parametrize(
    "job",
    [
        lambda progress: zv.quality_report(BATCH * 30, progress=progress),
        lambda progress: zv.isotropy(BATCH * 30, threads=2, progress=progress),
        lambda progress: zv.drift(BATCH * 30, OTHER * 30, progress=progress),
        lambda progress: zv.evaluate(
            str(EXAMPLES / "qrels.trec"), str(EXAMPLES / "run.trec"), ["map"], progress=progress
        ),
    ],
    ids=["quality_report", "isotropy", "drift", "evaluate"],
)
def test_progress_is_a_callable_of_done_and_total_or_a_tqdm_like_bar(job):
    seen = []
    job(lambda done, total: seen.append((done, total)))
    assert seen and seen[-1][0] == seen[-1][1] > 0
    assert [done for done, _ in seen] == sorted(done for done, _ in seen)
    bar = Bar()
    job(bar)
    assert (bar.n, bar.total) == seen[-1]


def test_evaluate_counts_the_bytes_of_both_files():
    seen = []
    zv.evaluate(
        str(EXAMPLES / "qrels.trec"),
        str(EXAMPLES / "run.trec"),
        ["map"],
        progress=lambda done, total: seen.append((done, total)),
    )
    size = (EXAMPLES / "run.trec").stat().st_size + (EXAMPLES / "qrels.trec").stat().st_size
    assert seen[-1] == (size, size)


def test_public_names_are_exported_from_the_package():
    for name in api.__all__:
        assert getattr(zv, name) is getattr(api, name)
        assert name in zv.__all__


def test_docstring_examples_hold():
    functions = [getattr(api, name) for name in api.__all__ if name.islower()]
    assert all(">>>" in (f.__doc__ or "") for f in functions)
    for module in (api, zv):
        assert doctest.testmod(module, optionflags=doctest.NORMALIZE_WHITESPACE).failed == 0


def _package_root() -> Path:
    source = Path(__file__).resolve().parents[1] / "python"
    if (source / "zovudaveviv" / "py.typed").exists():
        return source
    return Path(zv.__file__).resolve().parents[1]


def test_mypy_strict_accepts_the_package_and_a_typed_example(tmp_path):
    pytest.importorskip("mypy")
    pytest.importorskip("numpy")
    root = _package_root()
    env = dict(os.environ)
    if root.name == "python":
        env["MYPYPATH"] = str(root)
    mypy = [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache")]
    for target in (["-p", "zovudaveviv"], [str(Path(__file__).with_name("typed_usage.py"))]):
        done = subprocess.run(
            mypy + target, capture_output=True, text=True, env=env, cwd=tmp_path, timeout=600
        )
        assert done.returncode == 0, done.stdout + done.stderr
