"""zv.compare and `evaluate QRELS RUN1 RUN2 ...`: the three paired tests
against scipy and plain numpy loops on the same SplitMix64 stream, their
determinism across thread counts, the correction and the result."""

import array
import json
import random

import pytest

import zovudaveviv as zv
from support.processes import run_cli
from zovudaveviv import _engine, comparison
from zovudaveviv._drift_test import splitmix64

np = pytest.importorskip("numpy")


def bits(value):
    return array.array("d", [value]).tobytes()


def seeded(seed, queries=30, docs=12, runs=3):
    """Graded qrels and runs with distinct random scores; run r lacks query r."""
    rnd = random.Random(seed)
    qrels = {f"q{i}": {f"d{j}": rnd.randint(0, 2) for j in range(docs)} for i in range(queries)}
    named = {}
    for r in range(runs):
        named[f"r{r}"] = {
            f"q{i}": {f"d{j}": rnd.random() for j in range(docs)} for i in range(queries) if i != r
        }
    return qrels, named


def per_query(qrels, run, key):
    values = zv.evaluate(qrels, run, [key], complete=True)
    return np.array([values[q][key] for q in sorted(values)])


def sign_flip_reference(d, permutations, seed):
    """The randomization test as a plain numpy loop over the stream's signs."""
    stream = splitmix64(seed)
    words = (len(d) + 63) // 64
    observed = abs(np.cumsum(d)[-1])
    extreme = 0
    for _ in range(permutations):
        values = [next(stream) for _ in range(words)]
        flips = np.array([(values[i // 64] >> (i % 64)) & 1 for i in range(len(d))], bool)
        extreme += abs(np.cumsum(np.where(flips, -d, d))[-1]) >= observed
    return (1 + extreme) / (permutations + 1)


def bootstrap_reference(d, resamples, seed, alpha):
    stream = splitmix64(seed)
    n = len(d)
    observed = np.cumsum(d)[-1] / n
    means = []
    for _ in range(resamples):
        drawn = [(next(stream) * n) >> 64 for _ in range(n)]
        means.append(np.cumsum(d[drawn])[-1] / n)
    means = np.array(means)
    p = (1 + int(np.sum(np.abs(means - observed) >= abs(observed)))) / (resamples + 1)
    low, high = np.percentile(means, [100 * alpha / 2, 100 * (1 - alpha / 2)])
    return p, float(low), float(high)


def test_t_test_is_scipy_ttest_rel():
    stats = pytest.importorskip("scipy.stats")
    rnd = random.Random(5)
    for n in (2, 3, 4, 9, 50, 401):
        d = [rnd.gauss(0.05, 0.3) for _ in range(n)]
        ours = comparison._t_test_p(d)
        theirs = stats.ttest_rel(np.array(d), np.zeros(n)).pvalue
        assert abs(ours - theirs) <= 1e-12, (n, ours, theirs)
    for df in (1, 2, 5, 30, 999, 1000, 99999, 100000):
        for t in (0.0, 0.01, 0.7, 2.0, 4.5, 12.0):
            theirs = 2 * stats.t.sf(t, df)
            assert abs(comparison._student_two_sided(t, df) - theirs) <= 1e-12, (t, df)


def test_compare_t_against_scipy_on_evaluated_runs():
    stats = pytest.importorskip("scipy.stats")
    qrels, runs = seeded(1)
    result = zv.compare(qrels, runs, ["map", "P.5"], test="t", correction=None)
    for key in ("map", "P_5"):
        base = per_query(qrels, runs["r0"], key)
        for name in ("r1", "r2"):
            row = result.row(name, key)
            other = per_query(qrels, runs[name], key)
            assert abs(row.p_value - stats.ttest_rel(other, base).pvalue) <= 1e-12
            assert row.adjusted_p_value == row.p_value
            assert row.significant == (row.p_value < 0.05)
            assert abs(row.mean - other.mean()) <= 1e-15
    assert result.row("r0", "map").p_value is None


@pytest.mark.parametrize("test", ["fisher", "bootstrap"])
def test_native_tests_are_the_numpy_loops_on_the_stream(test):
    qrels, runs = seeded(2)
    result = zv.compare(
        qrels, runs, ["ndcg", "recip_rank"], test=test, permutations=300, seed=11, alpha=0.1
    )
    base = {key: per_query(qrels, runs["r0"], key) for key in ("ndcg", "recip_rank")}
    for name in ("r1", "r2"):
        for key in ("ndcg", "recip_rank"):
            d = per_query(qrels, runs[name], key) - base[key]
            row = result.row(name, key)
            if test == "fisher":
                assert bits(row.p_value) == bits(sign_flip_reference(d, 300, 11))
                assert row.low is None
            else:
                p, low, high = bootstrap_reference(d, 300, 11, 0.1)
                assert bits(row.p_value) == bits(p)
                assert (bits(row.low), bits(row.high)) == (bits(low), bits(high))


@pytest.mark.parametrize("function", [_engine.sign_flip_test, _engine.bootstrap_test])
def test_same_seed_same_bits_on_any_thread_count(function):
    rnd = random.Random(3)
    # 3 series of 130 queries: more than two sign words, and blocks split unevenly.
    d = array.array("d", [rnd.gauss(0, 1) for _ in range(390)])
    first = function(d, 130, 1000, 2**64 - 5, threads=1)
    for threads in (2, 7, 15):
        assert function(d, 130, 1000, 2**64 - 5, threads=threads) == first
    assert function(d, 130, 1000, 2**64 - 4, threads=1) != first


def test_holm_bonferroni():
    assert comparison._holm([0.01, 0.04, 0.03, 0.2]) == [0.04, 0.09, 0.09, 0.2]
    assert comparison._holm([0.5, 0.5]) == [1.0, 1.0]


def test_identical_runs_and_the_baseline_by_name():
    qrels, runs = seeded(4)
    runs["copy"] = runs["r1"]
    result = zv.compare(qrels, runs, "map", test="t", baseline="r1")
    assert result.runs == ("r1", "r0", "r2", "copy") and result.baseline == "r1"
    same = result.row("copy", "map")
    assert same.p_value == 1.0 and same.difference == 0.0 and same.significant is False
    # Every judged query is compared: run 1 lacks q1 and scores it 0.
    assert result.queries == 30


def test_result_table_and_frame():
    qrels, runs = seeded(5)
    result = zv.compare(qrels, runs, ["P.5"], test="fisher", permutations=99)
    lines = repr(result).splitlines()
    assert lines[0].split() == ["measure", "r0", "r1", "r2"]
    assert lines[1].split()[0] == "P_5"
    assert "randomization test, 99 permutations, seed 0" in lines[-1]
    pandas = pytest.importorskip("pandas")
    frame = result.to_dataframe()
    assert isinstance(frame, pandas.DataFrame) and len(frame) == 3
    assert list(frame["run"]) == ["r0", "r1", "r2"]


@pytest.mark.parametrize(
    "options, error",
    [
        ({"test": "wilcoxon"}, "test must be"),
        ({"alpha": 1.5}, "alpha must be between 0 and 1"),
        ({"correction": "fdr"}, "correction must be"),
        ({"permutations": 0}, "permutations must be at least 1"),
        ({"baseline": "nope"}, "baseline 'nope' is not one of the runs"),
    ],
)
def test_refusals(options, error):
    qrels, runs = seeded(6, queries=4)
    with pytest.raises(ValueError, match=error):
        zv.compare(qrels, runs, "map", **options)


def write_files(tmp_path):
    qrels, runs = seeded(7, queries=20)
    with open(tmp_path / "qrels", "w") as out:
        for q, docs in qrels.items():
            out.writelines(f"{q} 0 {d} {rel}\n" for d, rel in docs.items())
    for name, run in runs.items():
        with open(tmp_path / name, "w") as out:
            for q, docs in run.items():
                out.writelines(f"{q} Q0 {d} 1 {s!r} {name}\n" for d, s in docs.items())
    return qrels, runs


def test_cli_table_and_json(tmp_path):
    qrels, runs = write_files(tmp_path)
    args = ("evaluate", "qrels", "r0", "r1", "r2", "-m", "map", "-m", "P.5")
    done = run_cli(*args, "--test", "fisher", "--permutations", "199", "--seed", "3", cwd=tmp_path)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "3 runs against qrels"
    assert lines[1].split() == ["measure", "r0", "r1", "r2"]
    expected = zv.compare(qrels, runs, ["map", "P.5"], test="fisher", permutations=199, seed=3)
    assert done.stdout.splitlines()[1:] == repr(expected).splitlines()
    done = run_cli(*args, "--test", "bootstrap", "--json", cwd=tmp_path)
    document = json.loads(done.stdout)
    assert document["baseline"] == "r0" and document["test"] == "bootstrap"
    row = [r for r in document["rows"] if r["run"] == "r2" and r["measure"] == "map"][0]
    assert row["low"] <= row["difference"] <= row["high"]
    plain = run_cli(*args, cwd=tmp_path)
    assert plain.returncode == 0 and "*" not in plain.stdout


def test_cli_refuses_tests_of_one_run(tmp_path):
    write_files(tmp_path)
    done = run_cli("evaluate", "r0", "qrels", "--test", "t", cwd=tmp_path)
    assert done.returncode == 2 and "several runs" in done.stderr
    done = run_cli("evaluate", "qrels", "r0", "r1", "--trec", cwd=tmp_path)
    assert done.returncode == 2 and "take one run" in done.stderr
