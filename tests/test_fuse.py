"""zv.fuse and `zovudaveviv fuse`: every method and normalization against
ranx's fuse, the definitions on a fixture worked by hand, and the TREC run
the command writes."""

import random

import pytest

import zovudaveviv as zv
from support.processes import run_cli
from zovudaveviv import fusion

# Two runs of one query; B's equal scores rank by document id, descending.
A = {"q": {"d1": 3.0, "d2": 1.0}}
B = {"q": {"d2": 2.0, "d3": 2.0}}


@pytest.mark.parametrize(
    "method, norm, expected",
    [
        # d1 rank 1 in A; d3 rank 1 and d2 rank 2 in B.
        ("rrf", None, {"d2": 2 / 62, "d3": 1 / 61, "d1": 1 / 61}),
        ("combsum", None, {"d2": 3.0, "d1": 3.0, "d3": 2.0}),
        ("combmnz", None, {"d2": 6.0, "d1": 3.0, "d3": 2.0}),
        ("combanz", None, {"d1": 3.0, "d3": 2.0, "d2": 1.5}),
        ("combmax", None, {"d1": 3.0, "d3": 2.0, "d2": 2.0}),
        ("combmin", None, {"d1": 3.0, "d3": 2.0, "d2": 1.0}),
        ("combmed", None, {"d1": 3.0, "d3": 2.0, "d2": 1.5}),
        ("wsum", None, {"d2": 0.5 + 4.0, "d3": 4.0, "d1": 1.5}),
        ("wmnz", None, {"d2": 3.0 * 2.5, "d3": 4.0, "d1": 1.5}),
        # B's scores are all equal: the denominator's floor makes them 0.
        ("combsum", "min-max", {"d1": 1.0, "d3": 0.0, "d2": 0.0}),
        ("combsum", "rank", {"d3": 1.0, "d2": 1.0, "d1": 1.0}),
        ("combsum", "max", {"d2": 1 / 3 + 1.0, "d3": 1.0, "d1": 1.0}),
    ],
)
def test_definitions_by_hand(method, norm, expected):
    weights = [0.5, 2.0] if method.startswith("w") else None
    fused = zv.fuse([A, B], method=method, norm=norm, weights=weights)
    assert fused == {"q": expected}
    assert list(fused["q"]) == list(expected)  # ranked, ties by id descending


def test_against_ranx():
    ranx = pytest.importorskip("ranx")
    rnd = random.Random(1)
    runs = [
        {f"q{i}": {f"d{rnd.randrange(40)}": rnd.gauss(0, 3) for _ in range(15)} for i in range(6)}
        for _ in range(3)
    ]
    weights = [0.5, 1.0, 2.0]
    names = {"rrf": "rrf", "wsum": "wsum", "wmnz": "wmnz"}
    norms = {"min-max": "min-max", "z": "zmuv", "sum": "sum", "max": "max", "rank": "rank"}
    cases = [
        ("rrf", "min-max"),
        ("combsum", "z"),
        ("combmnz", "sum"),
        ("combmax", "max"),
        ("combmin", "rank"),
        ("combanz", None),
        ("combmed", "min-max"),
        ("wsum", "rank"),
        ("wmnz", "max"),
    ]
    for method, norm in cases:
        weighted = method in ("wsum", "wmnz")
        ours = zv.fuse(runs, method=method, norm=norm, weights=weights if weighted else None)
        theirs = ranx.fuse(
            [ranx.Run(run) for run in runs],
            norm=norms.get(norm),
            method=names.get(method, method[4:]),
            params={"weights": weights} if weighted else None,
        ).to_dict()
        assert set(ours) == set(theirs)
        for qid, docs in ours.items():
            assert set(docs) == set(theirs[qid]), (method, norm)
            for doc, score in docs.items():
                if norm in ("z", "sum"):  # ranx's numpy sums round differently
                    assert abs(score - theirs[qid][doc]) <= 1e-12 * max(1.0, abs(score))
                else:
                    assert score == theirs[qid][doc], (method, norm, qid, doc)


@pytest.mark.parametrize(
    "options, error",
    [
        ({"method": "borda"}, "method must be one of"),
        ({"norm": "zmuv"}, "norm must be one of"),
        ({"method": "wsum", "weights": [1.0]}, "1 weights for 2 runs"),
    ],
)
def test_refusals(options, error):
    with pytest.raises(ValueError, match=error):
        zv.fuse([A, B], **options)


def test_cli_writes_the_fused_run(tmp_path):
    rnd = random.Random(2)
    paths = []
    for r in range(2):
        path = tmp_path / f"r{r}"
        path.write_text(
            "".join(f"q{q} Q0 d{d} 1 {rnd.random()!r} t\n" for q in range(3) for d in range(6))
        )
        paths.append(str(path))
    done = run_cli(
        "fuse",
        *paths,
        "--method",
        "wsum",
        "--norm",
        "z",
        "--weights",
        "1,3",
        "--tag",
        "x",
        cwd=tmp_path,
    )
    assert done.returncode == 0 and done.stderr == "", done.stderr
    lines = [line.split() for line in done.stdout.splitlines()]
    assert {line[5] for line in lines} == {"x"}
    assert [int(line[3]) for line in lines[:6]] == [1, 2, 3, 4, 5, 6]
    (tmp_path / "fused").write_text(done.stdout)
    expected = zv.fuse(paths, method="wsum", norm="z", weights=[1.0, 3.0])
    assert fusion.read_run(tmp_path / "fused") == expected
    bad = run_cli("fuse", paths[0], "--weights", "1,x", cwd=tmp_path)
    assert bad.returncode == 2 and "--weights" in bad.stderr
