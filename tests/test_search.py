"""Exact nearest-neighbour search: against a numpy reference of the same
binary32 dot products, across thread counts and kernels, over int8 codes."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import zovudaveviv as zv

np = pytest.importorskip("numpy")


def _dots(q, x):
    # The package's dot product for every pair: from -0.0, one rounded
    # product added at a time, in index order.
    acc = np.full((len(q), len(x)), -0.0, np.float32)
    for k in range(q.shape[1]):
        acc = acc + q[:, None, k] * x[None, :, k]
    return acc


def _normalized(rows):
    s = np.full(len(rows), -0.0, np.float32)
    for k in range(rows.shape[1]):
        s = s + rows[:, k] * rows[:, k]
    out = rows.copy()
    positive = s > 0
    out[positive] = rows[positive] / np.sqrt(s[positive])[:, None]
    return out


def reference(queries, corpus, k, metric):
    q = np.asarray(queries, np.float32)
    x = np.asarray(corpus, np.float32)
    if metric == "cosine":
        q, x = _normalized(q), _normalized(x)
    scores = _dots(q, x)
    if metric == "l2":
        qq = _dots(q, q).diagonal() if len(q) else np.zeros(0, np.float32)
        xx = np.array([_dots(r[None], r[None])[0, 0] for r in x], np.float32)
        scores = (qq[:, None] + xx[None, :]) - (scores + scores)
    key = -scores if metric == "l2" else scores
    ids = np.full((len(q), k), -1, np.int64)
    out = np.full((len(q), k), np.nan, np.float32)
    for i in range(len(q)):
        order = np.lexsort((np.arange(len(x)), -key[i]))[:k]
        ids[i, : len(order)] = order
        out[i, : len(order)] = scores[i, order]
    return ids, out


def assert_same(result, want):
    ids, scores = want
    assert result.ids.dtype == np.int64 and result.scores.dtype == np.float32
    assert result.ids.tolist() == ids.tolist()
    assert result.scores.view(np.uint32).tolist() == scores.view(np.uint32).tolist()


def _case(nq, n, d, seed, ties=False):
    rng = np.random.default_rng(seed)
    q = rng.standard_normal((nq, d)).astype(np.float32)
    x = rng.standard_normal((n, d)).astype(np.float32)
    if ties and n > 5:
        x[3] = x[1]  # duplicates tie: the lower row first
        x[5] = 0.0  # a zero row stays as it is under cosine
        x[4] = 2 * x[1]  # the same direction: ties under cosine
        if nq > 1:
            q[1] = 0.0
    if ties:
        # Small integers: many exactly equal scores.
        q = np.round(q * 2)
        x = np.round(x * 2)
    return q, x


@pytest.mark.parametrize("metric", ["cosine", "ip", "l2"])
@pytest.mark.parametrize(
    "nq, n, d, k, ties",
    [
        (5, 40, 7, 3, True),
        (19, 301, 33, 10, False),
        (3, 5, 4, 8, False),  # k > n: -1 and NaN past the corpus
        (4, 9, 3, 9, True),  # k = n
        (17, 1000, 16, 1, True),
        (2, 12, 5, 0, False),
        (0, 12, 5, 4, False),
        (3, 0, 5, 4, False),
        (33, 700, 1, 6, True),
    ],
)
def test_search_equals_the_binary32_reference(metric, nq, n, d, k, ties):
    q, x = _case(nq, n, d, seed=nq * 1000 + n + d, ties=ties)
    want = reference(q, x, k, metric)
    assert_same(zv.search(q, x, k, metric=metric), want)
    # Lists and other dtypes are taken as the batch metrics take them.
    assert_same(
        zv.search(q.astype(np.float64).tolist(), x.astype(np.float64), k, metric=metric), want
    )


@pytest.mark.parametrize("metric", ["cosine", "ip", "l2"])
def test_nan_scores_come_after_every_number(metric):
    q, x = _case(4, 50, 6, seed=3)
    x[[2, 9, 30], 1] = np.nan
    q[3, 0] = np.nan  # every score of this query is NaN: rows in index order
    assert_same(zv.search(q, x, 50, metric=metric, threads=3), reference(q, x, 50, metric))


def test_a_huge_k_costs_the_corpus_not_k():
    found = zv.search([[1.0, 0.0]], [[0.0, 1.0], [1.0, 0.0]], 10**8 // 8)
    assert found.ids[0, :3].tolist() == [1, 0, -1] and found.ids.shape == (1, 10**8 // 8)


def test_bits_do_not_depend_on_the_thread_count():
    # Few queries against a long corpus cut the corpus into segments too.
    for nq, n in ((3, 20011), (600, 3001)):
        q, x = _case(nq, n, 24, seed=n, ties=True)
        runs = [zv.search(q, x, 7, metric="ip", threads=t) for t in (1, 2, 7, -1)]
        for r in runs[1:]:
            assert r.ids.tobytes() == runs[0].ids.tobytes()
            assert r.scores.tobytes() == runs[0].scores.tobytes()
    assert_same(runs[0], reference(q, x, 7, "ip"))


def test_kernel_paths_agree():
    # The kernel is chosen once per process: each path runs in a child.
    script = textwrap.dedent("""
        import hashlib, numpy as np, zovudaveviv as zv
        rng = np.random.default_rng(4)
        q = rng.standard_normal((70, 45)).astype(np.float32)
        x = rng.standard_normal((9001, 45)).astype(np.float32)
        x[100] = x[7]
        codes = zv.quantize_array(x)
        h = hashlib.sha256()
        for metric in ("cosine", "ip", "l2"):
            for threads in (1, 5):
                r = zv.search(q, x, 12, metric=metric, threads=threads)
                h.update(r.ids.tobytes() + r.scores.tobytes())
                # The two-pass search: its candidates come from the integer
                # dots, whichever kernel computes them.
                r = zv.search(q, codes, 12, metric=metric, threads=threads, rerank=15)
                h.update(r.ids.tobytes() + r.scores.tobytes())
        print(zv._engine.kernel_path(), h.hexdigest())
    """)
    outputs = {}
    for setting in ("off", "avx2", ""):
        env = dict(os.environ, ZOVUDAVEVIV_SIMD=setting)
        proc = subprocess.run(
            [sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=300
        )
        assert proc.returncode == 0, proc.stderr
        path, digest = proc.stdout.split()
        outputs[path] = digest
    assert "scalar" in outputs and len(set(outputs.values())) == 1, outputs


@pytest.mark.parametrize("metric", ["cosine", "ip", "l2"])
def test_int8_corpus_scores_as_its_dequantized_rows(metric):
    q, x = _case(13, 2500, 19, seed=5)
    codes = zv.quantize_array(x)
    got = zv.search(q, codes, 9, metric=metric, threads=3)
    want = zv.search(q, zv.dequantize_array(*codes), 9, metric=metric)
    assert got.ids.tobytes() == want.ids.tobytes()
    assert got.scores.tobytes() == want.scores.tobytes()


@pytest.mark.parametrize("metric", ["cosine", "ip", "l2"])
def test_two_pass_search_scores_its_candidates_exactly(metric):
    # Widths that leave a group of four codes part-filled; a duplicate row
    # and a zero row; lists that hold every row give the exact search.
    q, x = _case(21, 700, 19, seed=9)
    x[9] = x[2]
    x[11] = 0.0
    codes = zv.quantize_array(x)
    exact = zv.search(q, codes, 8, metric=metric)
    for threads in (1, 4):
        whole = zv.search(q, codes, 8, metric=metric, rerank=700, threads=threads)
        assert whole.ids.tobytes() == exact.ids.tobytes()
        assert whole.scores.tobytes() == exact.scores.tobytes()
    # Short lists: whatever rows they find carry their exact scores, best
    # first, and most of the exact best are found.
    everything = zv.search(q, codes, 700, metric=metric)
    exact_score = [
        dict(zip(i.tolist(), s.view(np.uint32).tolist()))
        for i, s in zip(everything.ids, everything.scores)
    ]
    short = zv.search(q, codes, 8, metric=metric, rerank=8)
    for query, (ids, scores) in enumerate(zip(short.ids, short.scores)):
        assert [exact_score[query][i] for i in ids.tolist()] == scores.view(np.uint32).tolist()
    found = sum(len(set(a.tolist()) & set(b.tolist())) for a, b in zip(short.ids, exact.ids))
    assert found >= 0.8 * exact.ids.size
    assert zv.search(q, codes, 8, metric=metric, rerank=8, threads=3).ids.tobytes() == (
        short.ids.tobytes()
    )


def test_progress_reaches_the_total_and_its_error_stops_the_search():
    q, x = _case(20, 3000, 8, seed=6)
    calls = []
    zv.search(q, x, 3, progress=lambda done, total: calls.append((done, total)))
    assert calls[-1] == (20 * 3000, 20 * 3000)

    def stop(done, total):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        zv.search(q, x, 3, progress=stop)


def _codes():
    return zv.quantize_array(np.ones((4, 1), np.float32))


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: zv.search([[1.0]], [[1.0, 2.0]], 1), ValueError, "argument 'queries'"),
        (lambda: zv.search([[1.0], [1.0, 2.0]], [[1.0]], 1), ValueError, "queries must be"),
        (lambda: zv.search([[1.0]], [[1.0], [2.0, 3.0]], 1), ValueError, "corpus must be"),
        (lambda: zv.search([[1.0]], [[1.0]], 1, metric="dot"), ValueError, "argument 'metric'"),
        (lambda: zv.search([[1.0]], [[1.0]], 1.5), TypeError, "argument 'k'"),
        (lambda: zv.search([[1.0]], [[1.0]], 1, threads=0), ValueError, "threads"),
        (lambda: zv.search([[1.0]], [[1.0]], 1, progress=3), TypeError, "argument 'progress'"),
        (lambda: zv.search("ab", [[1.0]], 1), TypeError, "argument 'queries'"),
        (lambda: zv.search([[1.0]], [[1.0]], 1, rerank=5), ValueError, "argument 'rerank'"),
        (lambda: zv.search([[1.0]], _codes(), 3, rerank=2), ValueError, "at least k (3), got 2"),
        (lambda: zv.search([[1.0]], _codes(), 1, rerank=-1), OverflowError, "negative"),
        (lambda: zv.search([[]], [[], []], 1), ValueError, "rows have no values"),
        (
            lambda: zv.search([[]], zv.quantize_array(np.zeros((2, 0), np.float32)), 1),
            ValueError,
            "rows have no values",
        ),
    ],
)
def test_errors_name_the_argument_in_one_line(call, error, text):
    with pytest.raises(error) as caught:
        call()
    assert text in str(caught.value) and "\n" not in str(caught.value)


def test_ids_agree_with_faiss_where_scores_are_apart():
    faiss = pytest.importorskip("faiss")
    q, x = _case(50, 5000, 32, seed=8)
    index = faiss.IndexFlatIP(32)
    index.add(x)
    _, theirs = index.search(q, 10)
    ours = zv.search(q, x, 10, metric="ip")
    assert np.mean(ours.ids == theirs) > 0.99


# ------------------------------------------------------------- the command


def run_cli(*args, cwd):
    return subprocess.run(
        [sys.executable, "-m", "zovudaveviv", *map(str, args)],
        capture_output=True,
        text=True,
        cwd=cwd,
        timeout=300,
    )


def test_search_command_trec_run_closes_the_loop_with_evaluate(tmp_path):
    rng = np.random.default_rng(11)
    corpus = rng.standard_normal((60, 8)).astype(np.float32)
    words = [f"w{i}" for i in range(60)]
    lines = ["60 8"] + [w + " " + " ".join(map(repr, r.tolist())) for w, r in zip(words, corpus)]
    (tmp_path / "corpus.vec").write_text("\n".join(lines) + "\n")
    queries = corpus[:4] + np.float32(0.01)
    np.save(tmp_path / "q.npy", queries)
    (tmp_path / "qrels.txt").write_text("".join(f"{i + 1} 0 w{i} 1\n" for i in range(4)))
    proc = run_cli(
        "search", "q.npy", "corpus.vec", "-k", 5, "--trec", "--tag", "mine", cwd=tmp_path
    )
    assert proc.returncode == 0, proc.stderr
    want = zv.search(queries, corpus, 5)
    rows = [line.split() for line in proc.stdout.splitlines()]
    assert [(r[0], r[1], r[3], r[5]) for r in rows] == [
        (str(q + 1), "Q0", str(rank), "mine") for q in range(4) for rank in range(1, 6)
    ]
    assert [r[2] for r in rows] == [words[i] for i in want.ids.ravel()]
    assert [np.float32(float(r[4])) for r in rows] == want.scores.ravel().tolist()
    (tmp_path / "run.txt").write_text(proc.stdout)
    done = run_cli("evaluate", "qrels.txt", "run.txt", "--json", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["mean"]["recip_rank"] == 1.0


def test_search_command_int8_corpus_table_and_json_lines(tmp_path):
    rng = np.random.default_rng(12)
    corpus = rng.standard_normal((30, 6)).astype(np.float32)
    np.save(tmp_path / "c.npy", corpus)
    np.save(tmp_path / "q.npy", corpus[:3])
    assert run_cli("quantize", "c.npy", "c8.npz", cwd=tmp_path).returncode == 0
    proc = run_cli("search", "q.npy", "c8.npz", "-k", 2, "--metric", "l2", "--json", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    want = zv.search(corpus[:3], zv.quantize_array(corpus), 2, metric="l2")
    records = [json.loads(line) for line in proc.stdout.splitlines()]
    assert [[int(h["id"]) - 1 for h in r["results"]] for r in records] == want.ids.tolist()
    assert [[h["score"] for h in r["results"]] for r in records] == want.scores.tolist()
    two_pass = run_cli("search", "q.npy", "c8.npz", "-k", 2, "--rerank", 30, "--json", cwd=tmp_path)
    assert two_pass.returncode == 0, two_pass.stderr
    exact = run_cli("search", "q.npy", "c8.npz", "-k", 2, "--json", cwd=tmp_path)
    assert two_pass.stdout == exact.stdout
    for options, text in (
        (("c.npy", "--rerank", 5), "--rerank needs an int8 .npz"),
        (("c8.npz", "-k", 3, "--rerank", 2), "--rerank must be at least -k (3), got 2"),
    ):
        bad = run_cli("search", "q.npy", *options, cwd=tmp_path)
        assert bad.returncode == 2 and bad.stderr.count("\n") == 1 and text in bad.stderr
    table = run_cli("search", "q.npy", "c.npy", "-k", 1, cwd=tmp_path)
    assert table.stdout.split("\n")[0].split() == ["query", "rank", "id", "score"]
    bad = run_cli("search", "q.npy", "c.npy", "--tag", "two words", "--trec", cwd=tmp_path)
    assert bad.returncode == 2 and bad.stderr.count("\n") == 1 and "--tag" in bad.stderr


@pytest.mark.parametrize("metric", ["cosine", "ip", "l2"])
@pytest.mark.parametrize("kind", ["float", "int8", "int8 two-pass"])
def test_an_index_searches_as_search_does(metric, kind):
    # One index, several batches of queries: the bits of zv.search each
    # time, on any thread count.  Ties, a zero row and a NaN row.
    q, x = _case(9, 1500, 21, seed=11, ties=True)
    x[40, 3] = np.nan
    corpus = x if kind == "float" else zv.quantize_array(x)
    rerank = 30 if kind == "int8 two-pass" else None
    index = zv.SearchIndex(corpus, metric=metric, threads=3)
    assert (len(index), index.width, index.metric) == (1500, 21, metric)
    for queries, k in ((q, 10), (q[:1], 1), (q[:0], 5), (q[3:], 30), (q, 0)):
        want = zv.search(queries, corpus, k, metric=metric, rerank=rerank)
        for threads in (1, 5):
            got = index.search(queries, k, rerank=rerank, threads=threads)
            assert got.ids.tobytes() == want.ids.tobytes()
            assert got.scores.tobytes() == want.scores.tobytes()
    if kind == "float":
        assert_same(index.search(q, 4), reference(q, x, 4, metric))
    small = x[:5] if kind == "float" else zv.quantize_array(x[:5])
    got = zv.SearchIndex(small, metric=metric).search(q, 8)  # k > n: -1 and NaN
    want = zv.search(q, small, 8, metric=metric)
    assert got.ids.tobytes() == want.ids.tobytes()
    assert got.scores.tobytes() == want.scores.tobytes()


def test_an_index_is_a_copy_and_serves_many_threads():
    from concurrent.futures import ThreadPoolExecutor

    q, x = _case(40, 5000, 16, seed=12)
    index = zv.SearchIndex(x, metric="ip")
    want = zv.search(q, x, 5, metric="ip")
    x[:] = 0.0  # the caller's rows change; the index's copy does not
    with ThreadPoolExecutor(4) as pool:
        for got in pool.map(lambda _: index.search(q, 5, threads=2), range(8)):
            assert got.ids.tobytes() == want.ids.tobytes()
            assert got.scores.tobytes() == want.scores.tobytes()
    assert "5000 x 16 float32" in repr(index) and "'ip'" in repr(index)
    assert sys.getsizeof(index) >= 5000 * 16 * 4
    assert sys.getsizeof(zv.SearchIndex(zv.quantize_array(x))) < 5000 * 16 * 4
    with pytest.raises(TypeError, match="cannot be pickled"):
        __import__("pickle").dumps(index)


def _index():
    return zv.SearchIndex([[1.0, 0.0], [0.0, 1.0]])


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: _index().search([[1.0]], 1), ValueError, "argument 'queries'"),
        (lambda: _index().search([[1.0, 0.0]], -1), OverflowError, "negative"),
        (lambda: _index().search([[1.0, 0.0]], 1, rerank=2), ValueError, "argument 'rerank'"),
        (
            lambda: zv.SearchIndex(_codes()).search([[1.0]], 3, rerank=2),
            ValueError,
            "at least k (3), got 2",
        ),
        (lambda: zv.SearchIndex([[1.0]], metric="dot"), ValueError, "argument 'metric'"),
        (lambda: zv.SearchIndex([[1.0], [1.0, 2.0]]), ValueError, "corpus must be"),
        (lambda: zv.SearchIndex(np.zeros((3, 0), np.float32)), ValueError, "rows have no values"),
        (
            lambda: zv._engine.search([[1.0, 0.0]], _index()._index, None, None, 1, "l2", 1, None),
            ValueError,
            "prepared for 'cosine', not 'l2'",
        ),
        (
            lambda: zv._engine.search(
                [[1.0, 0.0]], _index()._index, [1.0], [0.0], 1, None, 1, None
            ),
            ValueError,
            "'scales' and 'offsets'",
        ),
    ],
)
def test_index_errors_name_the_argument_in_one_line(call, error, text):
    with pytest.raises(error) as caught:
        call()
    assert text in str(caught.value) and "\n" not in str(caught.value)
