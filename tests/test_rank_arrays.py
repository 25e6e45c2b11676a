"""Ranking from arrays: zv.rank_and_diversify_arrays gives exactly the result
of zv.rank_and_diversify on the equivalent candidate tuples, for every input
form, score-column combination and top_k, and refuses inconsistent inputs
with one-line errors."""

import itertools

import pytest

np = pytest.importorskip("numpy")

import zovudaveviv as zv
from zovudaveviv import _engine

COLUMNS = ("bm25", "semantic", "recency")


def tuples(ids, embeddings, columns):
    """The candidate tuples rank_and_diversify takes for the same inputs."""
    rows = embeddings.tolist() if isinstance(embeddings, np.ndarray) else embeddings
    return [
        (ids[i], {name: values[i] for name, values in columns.items()}, rows[i])
        for i in range(len(ids))
    ]


def assert_same_ranking(ids, embeddings, top_k, columns):
    got = zv.rank_and_diversify_arrays(ids, embeddings, top_k, **columns)
    want = zv.rank_and_diversify(tuples(ids, embeddings, columns), top_k)
    # By repr, which tells -0.0 from 0.0 and matches NaN with NaN.
    assert [repr(r) for r in got] == [repr(r) for r in want]
    return got


def random_candidates(rng, n, d):
    """Ids with repeats, scores with ties and negatives, embeddings with
    exact duplicates, zero rows and opposite rows."""
    ids = [f"doc{rng.integers(n)}" for _ in range(n)]
    embeddings = rng.standard_normal((n, d)).astype(np.float32)
    if n >= 4 and d:
        embeddings[1] = embeddings[0]
        embeddings[2] = 0.0
        embeddings[3] = -embeddings[0]
        embeddings[rng.integers(n, size=n // 4)] = embeddings[rng.integers(n)]
    columns = {}
    for name in COLUMNS:
        values = rng.uniform(-2, 2, n)
        tied = rng.random(n) < 0.5
        values[tied] = rng.choice([0.5, 0.0, -0.0, -0.25], n)[tied]
        columns[name] = values.astype(np.float32)
    return ids, embeddings, columns


# How the embeddings are laid out: borrowed as they are, or read only in
# the rows the ranking needs (another dtype, another order).
LAYOUTS = {
    "float32": lambda e: e,
    "float64": lambda e: e.astype(np.float64),
    "fortran": np.asfortranarray,
}


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("d", [0, 1, 3, 16, 37])
@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.usefixtures("simd")
def test_random_inputs_match_the_tuple_form(seed, d, layout):
    rng = np.random.default_rng(10 * seed + d)
    for n in (0, 1, 2, 9, 60):
        ids, embeddings, columns = random_candidates(rng, n, d)
        embeddings = LAYOUTS[layout](embeddings)
        for present in itertools.chain.from_iterable(
            itertools.combinations(COLUMNS, k) for k in range(4)
        ):
            given = {name: columns[name] for name in present}
            for top_k in sorted({0, 1, n // 2, n, n + 3}):
                assert_same_ranking(ids, embeddings, top_k, given)


def test_ties_keep_their_input_order():
    ids = [f"d{i}" for i in range(8)]
    embeddings = np.eye(8, dtype=np.float32)
    got = assert_same_ranking(ids, embeddings, 8, {"bm25": [1.0] * 4 + [-1.0] * 4})
    assert [r["document_id"] for r in got] == ids


@pytest.mark.usefixtures("simd")
def test_near_duplicates_sink_and_negative_scores_fall():
    embeddings = [[1.0, 0.0], [1.0, 0.0], [0.0, 1.0], [1.0, 0.0], [1.0, 0.01]]
    got = assert_same_ranking(
        ["a", "b", "c", "d", "e"], embeddings, 5, {"semantic": [1.0, 1.0, 0.9, -0.5, -0.5]}
    )
    # d, an exact duplicate, falls below e, a near one.
    assert [r["document_id"] for r in got] == ["a", "c", "b", "e", "d"]
    assert got[4]["relevance_score"] < -0.2 and got[4]["diversity_score"] == 0.0


@pytest.mark.parametrize("form", ["lists", "float64", "strided", "tuples", "numpy ids"])
def test_input_forms(form):
    rng = np.random.default_rng(5)
    ids, embeddings, columns = random_candidates(rng, 50, 24)
    if form == "lists":
        embeddings = embeddings.tolist()
        columns = {k: v.tolist() for k, v in columns.items()}
    elif form == "float64":
        embeddings = embeddings.astype(np.float64)
        columns = {k: v.astype(np.float64) for k, v in columns.items()}
    elif form == "strided":
        embeddings = np.repeat(embeddings, 3, axis=1)[:, ::3]
        columns = {k: np.repeat(v, 2)[::2] for k, v in columns.items()}
    elif form == "tuples":
        ids = tuple(ids)
        embeddings = tuple(embeddings)
        columns = {k: tuple(v) for k, v in columns.items()}
    else:
        ids = np.array(ids)
    got = zv.rank_and_diversify_arrays(ids, embeddings, 20, **columns)
    plain = [str(i) for i in ids]
    rows = [list(map(float, row)) for row in embeddings]
    want = zv.rank_and_diversify(tuples(plain, rows, columns), 20)
    assert got == want
    assert all(type(r["document_id"]) is str for r in got)


def test_ids_come_back_as_plain_str():
    class Name(str):
        pass

    got = zv.rank_and_diversify_arrays([Name("x"), "y"], [[1.0], [2.0]], 2, bm25=[1.0, 0.5])
    assert [type(r["document_id"]) for r in got] == [str, str]
    assert [r["document_id"] for r in got] == ["x", "y"]


def test_nan_scores_fault_as_the_tuple_form_does():
    def panic(call):
        with pytest.raises(BaseException) as raised:
            call()
        assert type(raised.value).__name__ == "PanicException"
        return str(raised.value)

    columns = {"bm25": [1.0, float("nan"), 0.5]}
    embeddings = [[1.0], [1.0], [1.0]]
    assert panic(
        lambda: zv.rank_and_diversify_arrays(["a", "b", "c"], embeddings, 1, **columns)
    ) == panic(lambda: zv.rank_and_diversify(tuples(["a", "b", "c"], embeddings, columns), 1))
    # A single candidate needs no order.
    assert_same_ranking(["a"], [[1.0]], 1, {"bm25": [float("nan")]})


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: zv.rank_and_diversify_arrays(["a", "b"], [[1.0]], 2),
            "embeddings has 1 rows but ids has 2 entries",
        ),
        (
            lambda: zv.rank_and_diversify_arrays(["a"], np.zeros((3, 2)), 2),
            "embeddings has 3 rows but ids has 1 entries",
        ),
        (
            lambda: zv.rank_and_diversify_arrays(["a", "b"], [[1.0], [2.0]], 2, bm25=[1.0]),
            "bm25 has 1 values but ids has 2 entries",
        ),
        (
            lambda: zv.rank_and_diversify_arrays(["a"], [[1.0]], 2, semantic=[1.0], recency=[]),
            "recency has 0 values but ids has 1 entries",
        ),
        (
            lambda: zv.rank_and_diversify_arrays(["a", "b"], [[1.0, 2.0], [2.0]], 2),
            "embeddings must be rectangular: row 1 has 1 values, row 0 has 2",
        ),
    ],
)
def test_inconsistent_inputs(call, message):
    with pytest.raises(ValueError) as raised:
        call()
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "ids, embeddings, top_k, bm25, renamed",
    [
        ([1], [[1.0]], 1, None, "'results'"),
        (["a", None], [[1.0], [1.0]], 1, None, "'results'"),
        (["\ud800"], [[1.0]], 1, None, None),
        (["a"], ["x"], 1, None, "'results'"),
        (["a"], [[1.0]], -1, None, None),
        (["a"], [[1.0]], 1.5, None, None),
        (["a"], [[1.0]], 1, ["x"], "'results'"),
        (5, [[1.0]], 1, None, "'results'"),
    ],
)
def test_conversion_errors_match_the_tuple_form(ids, embeddings, top_k, bm25, renamed):
    """The same error type and message as the tuple form, up to the name of
    the argument that held the value."""
    with pytest.raises(BaseException) as ours:
        zv.rank_and_diversify_arrays(ids, embeddings, top_k, bm25=bm25)
    if ids == 5:
        candidates = 5
    else:
        candidates = [
            (i, {} if bm25 is None else {"bm25": bm25[k]}, embeddings[k]) for k, i in enumerate(ids)
        ]
    with pytest.raises(BaseException) as theirs:
        zv.rank_and_diversify(candidates, top_k)
    assert type(ours.value) is type(theirs.value)
    message = str(theirs.value)
    if renamed:
        argument = str(ours.value).split("'")[1]
        message = message.replace(renamed, f"'{argument}'")
    assert str(ours.value) == message and "\n" not in message


def test_native_function():
    assert _engine.rank_and_diversify_arrays.__text_signature__ == (
        "(ids, embeddings, top_k, bm25, semantic, recency)"
    )
    got = _engine.rank_and_diversify_arrays(
        ids=["a"], embeddings=[[1.0]], top_k=1, bm25=None, semantic=[1.0], recency=None
    )
    assert got == [
        {
            "document_id": "a",
            "relevance_score": 0.4000000059604645,
            "rank": 1,
            "diversity_score": 1.0,
            "ranking_factors": {"semantic": 1.0},
        }
    ]
