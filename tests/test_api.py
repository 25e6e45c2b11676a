"""The typed API: thin wrappers that hand back the native results unchanged."""
import dataclasses
import doctest
import os
import subprocess
import sys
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
