"""Ranking, diversification and reranker metrics: documented values, the
error surface and a binary32 reference."""

import collections
import math
import random
import sys

import pytest

from support.f32 import add, bits, f32, mul, same, sub
from support.outcomes import panic_type
from support.ref_ranking import BM25_WEIGHT as WB
from support.ref_ranking import (
    DIVERSITY_WEIGHT,
    Unordered,
    rank_and_diversify,
    reranker_metrics,
    similarity,
)
from support.ref_ranking import RECENCY_WEIGHT as WR
from support.ref_ranking import SEMANTIC_WEIGHT as WS

nan, inf = math.nan, math.inf
UNORDERED = "called `Option::unwrap()` on a `None` value"
SHORT = "ranked_document_ids and diversity_scores must have the same length"

# f32 of 0.85 = 1 - diversity_weight: the factor of a fully similar record.
FULL_PENALTY = sub(1.0, DIVERSITY_WEIGHT)


def summary(out):
    return [
        (r["document_id"], bits(r["relevance_score"]), r["rank"], bits(r["diversity_score"]))
        for r in out
    ]


def expect(*rows):
    return [(doc, bits(f32(rel)), rank, bits(f32(div))) for doc, rel, rank, div in rows]


def test_docstrings(core):
    rank, rerank = core.py_rank_and_diversify_results, core.py_compute_reranker_metrics
    assert rank.__text_signature__ == "(results, top_k)"
    assert rank.__doc__ == (
        "Rank results by multi-criteria score, then diversify the top `top_k`\n"
        "using real cosine-similarity penalties against already-selected\n"
        "embeddings (not a placeholder -- see `retrieval_ranking`).\n"
        "\n"
        "`results` is `(document_id, scores, embedding)` per candidate.\n"
        '`scores` may contain `"bm25"`, `"semantic"`, `"recency"` keys (missing\n'
        "keys default to `0.0`); `embedding` is that document's real vector\n"
        "(pass `[]` to exclude a document from diversity scoring).\n"
        "\n"
        "Returns a list of dicts ordered by the final diversity-adjusted\n"
        "`relevance_score`; see `ranked_results_to_pylist` for the dict shape."
    )
    assert rerank.__text_signature__ == "(ranked_document_ids, diversity_scores, relevant_docs, k)"
    assert rerank.__doc__ == (
        "Compute MRR, NDCG, Precision@K, Recall@K, and average diversity score\n"
        "for an already-ranked (optionally diversified) result list.\n"
        "\n"
        "`ranked_document_ids` and `diversity_scores` must be the same length and\n"
        "in rank order (index 0 = rank 1); `diversity_scores` can be the\n"
        "`diversity_score` field from `py_rank_and_diversify_results`'s output,\n"
        "or all `1.0` if diversify wasn't run."
    )
    assert list(core.__all__)[-2:] == [
        "py_rank_and_diversify_results",
        "py_compute_reranker_metrics",
    ]


def test_result_dict_shape(core):
    out = core.py_rank_and_diversify_results([("d", {"bm25": 1.0}, [])], 5)
    assert out == [
        {
            "document_id": "d",
            "relevance_score": 0.30000001192092896,
            "rank": 1,
            "diversity_score": 1.0,
            "ranking_factors": {"bm25": 1.0},
        }
    ]
    assert list(out[0]) == [
        "document_id",
        "relevance_score",
        "rank",
        "diversity_score",
        "ranking_factors",
    ]
    assert type(out[0]["rank"]) is int


E = []  # an empty embedding: no diversity scoring

RANKING = {
    "empty": ([], 5, []),
    "top_k zero": ([("a", {"bm25": 1.0}, E)], 0, []),
    "unknown and differently cased keys": (
        [("a", {"freshness": 5.0, "BM25": 9.0, "bm25 ": 9.0}, E), ("b", {"recency": 1.0}, E)],
        5,
        expect(("b", 0.15, 1, 1.0), ("a", 0.0, 2, 1.0)),
    ),
    "weighted sum in order": (
        [("a", {"bm25": 0.1, "semantic": 0.7, "recency": 0.3}, E)],
        1,
        expect(("a", add(add(mul(f32(0.1), WB), mul(f32(0.7), WS)), mul(f32(0.3), WR)), 1, 1.0)),
    ),
    "ties keep input order": (
        [
            ("a", {"bm25": 1.0}, E),
            ("b", {"semantic": 2.0}, E),
            ("c", {"bm25": 1.0}, E),
            ("d", {}, E),
        ],
        9,
        expect(
            ("b", mul(2.0, WS), 1, 1.0), ("a", 0.3, 2, 1.0), ("c", 0.3, 3, 1.0), ("d", 0.0, 4, 1.0)
        ),
    ),
    "negative and infinite scores": (
        [
            ("neg", {"bm25": -1.0}, E),
            ("low", {"semantic": -inf}, E),
            ("top", {"bm25": inf}, E),
            ("zero", {}, E),
        ],
        9,
        expect(
            ("top", inf, 1, 1.0),
            ("zero", 0.0, 2, 1.0),
            ("neg", -0.3, 3, 1.0),
            ("low", -inf, 4, 1.0),
        ),
    ),
    "single NaN passes through": ([("a", {"bm25": nan}, [1.0])], 3, expect(("a", nan, 1, 1.0))),
    "NaN under another key is harmless": (
        [("a", {"other": nan}, E), ("b", {"bm25": 1.0}, E)],
        2,
        expect(("b", 0.3, 1, 1.0), ("a", 0.0, 2, 1.0)),
    ),
    "duplicate ids stay separate": (
        [("a", {"bm25": 1.0}, [1.0]), ("a", {"bm25": 1.0}, [2.0])],
        2,
        expect(("a", 0.3, 1, 1.0), ("a", mul(f32(0.3), FULL_PENALTY), 2, 0.0)),
    ),
    "identical embeddings": (
        [("a", {"bm25": 1.0}, [1.0, 0.0]), ("b", {"bm25": 1.0}, [1.0, 0.0])],
        5,
        expect(("a", 0.30000001192092896, 1, 1.0), ("b", 0.2550000250339508, 2, 0.0)),
    ),
    "three records, penalised one sinks": (
        [
            ("x", {"semantic": 2.5}, [1.0, 0.0]),
            ("y", {"bm25": 3.0 - 2.0**-22}, [1.0, 0.0]),
            ("z", {"semantic": 2.0}, [0.0, 1.0]),
        ],
        3,
        expect(("x", 1.0, 1, 1.0), ("z", 0.8, 2, 1.0), ("y", 0.7649999856948853, 3, 0.0)),
    ),
    "top_k cuts before diversifying": (
        [
            ("x", {"semantic": 2.5}, [1.0, 0.0]),
            ("y", {"semantic": 2.25}, [1.0, 0.0]),
            ("z", {"semantic": 2.0}, [0.0, 1.0]),
        ],
        2,
        expect(("x", 1.0, 1, 1.0), ("y", mul(mul(2.25, WS), FULL_PENALTY), 2, 0.0)),
    ),
    "opposite, zero, empty and shorter embeddings": (
        [
            ("a", {"bm25": 4.0}, [-1.0, 0.0]),
            ("b", {"bm25": 3.0}, [1.0, 0.0]),
            ("c", {"bm25": 2.0}, [0.0, 0.0]),
            ("d", {"bm25": 1.0}, [1.0]),
            ("e", {"bm25": 0.5}, E),
            ("f", {"bm25": 0.25}, [5.0]),
        ],
        9,
        expect(
            ("a", mul(4.0, WB), 1, 1.0),
            ("b", mul(3.0, WB), 2, 1.0),
            ("c", mul(2.0, WB), 3, 1.0),
            ("d", 0.3, 4, 1.0),
            ("e", mul(0.5, WB), 5, 1.0),
            ("f", mul(mul(0.25, WB), FULL_PENALTY), 6, 0.0),
        ),
    ),
    "partial similarity": (
        [("a", {"bm25": 1.0}, [3.0, 4.0]), ("b", {"bm25": 1.0}, [4.0, 3.0])],
        2,
        expect(
            ("a", 0.3, 1, 1.0),
            (
                "b",
                mul(f32(0.3), sub(1.0, mul(DIVERSITY_WEIGHT, f32(24 / 25)))),
                2,
                sub(1.0, f32(24 / 25)),
            ),
        ),
    ),
}


@pytest.mark.parametrize("results, top_k, expected", RANKING.values(), ids=RANKING.keys())
def test_rank_and_diversify(core, results, top_k, expected):
    assert summary(core.py_rank_and_diversify_results(results, top_k)) == expected


def test_negative_relevance_sinks_when_penalised(core):
    # A negative relevance is pushed further below zero by a similarity
    # penalty, so a near-duplicate never rises above a dissimilar record.
    results = [
        ("first", {"bm25": -1.0}, [1.0, 0.0]),
        ("twin", {"bm25": -1.0}, [2.0, 0.0]),  # similarity 1 to "first"
        ("other", {"bm25": -1.1}, [0.0, 1.0]),  # dissimilar, ranked below "twin"
        ("half", {"bm25": -1.2}, [1.0, 1.0]),  # similarity 1/sqrt(2)
    ]
    out = core.py_rank_and_diversify_results(results, 9)
    m_half = similarity([1.0, 1.0], [1.0, 0.0])
    assert m_half == max(similarity([1.0, 1.0], e) for _, _, e in results[:3])
    assert summary(out) == expect(
        ("first", -0.3, 1, 1.0),
        ("other", mul(f32(-1.1), WB), 2, 1.0),
        ("twin", mul(f32(-0.3), add(1.0, DIVERSITY_WEIGHT)), 3, 0.0),
        (
            "half",
            mul(mul(f32(-1.2), WB), add(1.0, mul(DIVERSITY_WEIGHT, m_half))),
            4,
            sub(1.0, m_half),
        ),
    )
    assert out[2]["relevance_score"] < out[0]["relevance_score"]


def test_ranking_factors_keep_every_key(core):
    scores = {"bm25": 0.1, "freshness": 5, "semantic": True, "x": 1e39, "y": -0.0, "z": nan}
    factors = core.py_rank_and_diversify_results([("a", scores, [])], 1)[0]["ranking_factors"]
    assert set(factors) == set(scores)
    for key, value in scores.items():
        assert type(factors[key]) is float and same(factors[key], f32(value))
    assert factors["bm25"] == 0.10000000149011612 and factors["freshness"] == 5.0


NAN_RELEVANCE = [
    [("a", {"bm25": nan}, []), ("b", {"bm25": 1.0}, [])],
    [("a", {"bm25": 1.0}, []), ("b", {"semantic": nan}, []), ("c", {}, [])],
    [("a", {"bm25": inf, "semantic": -inf}, [1.0]), ("b", {"bm25": 1.0}, [1.0])],
]


@pytest.mark.parametrize("top_k", [0, 1, 10])
@pytest.mark.parametrize("results", NAN_RELEVANCE)
def test_nan_relevance_faults(core, results, top_k):
    with pytest.raises(BaseException) as info:
        core.py_rank_and_diversify_results(results, top_k)
    assert type(info.value) is panic_type()
    assert str(info.value) == UNORDERED
    # The interpreter and the module stay usable.
    assert len(core.py_rank_and_diversify_results(results[1:2], top_k)) == min(top_k, 1)


Pair = collections.namedtuple("Pair", "document_id scores embedding")


class Scores(dict):
    pass


def test_accepted_forms(core):
    results = (Pair("a", Scores(bm25=1), range(2)), ("b", {"semantic": 1.0}, (0.5, 0.5)))
    out = core.py_rank_and_diversify_results(results=results, top_k=True)
    assert summary(out) == expect(("b", 0.4, 1, 1.0))
    assert summary(core.py_rank_and_diversify_results(top_k=2, results=results)) == summary(
        core.py_rank_and_diversify_results(list(results), 2)
    )


class Bad:
    def __float__(self):
        return "x"


CANDIDATE_ERRORS = [
    (5, 1, TypeError, "argument 'results': 'int' object cannot be converted to 'Sequence'"),
    ("abc", 1, TypeError, "argument 'results': Can't extract `str` to `Vec`"),
    (
        [["a", {}, []]],
        1,
        TypeError,
        "argument 'results': 'list' object cannot be converted to 'PyTuple'",
    ),
    ([("a", {})], 1, ValueError, "expected tuple of length 3, but got tuple of length 2"),
    ([("a", {}, [], 1)], 1, ValueError, "expected tuple of length 3, but got tuple of length 4"),
    (
        [(b"a", {}, [])],
        1,
        TypeError,
        "argument 'results': 'bytes' object cannot be converted to 'PyString'",
    ),
    (
        [("a", [("bm25", 1.0)], [])],
        1,
        TypeError,
        "argument 'results': 'list' object cannot be converted to 'PyDict'",
    ),
    (
        [("a", {1: 1.0}, [])],
        1,
        TypeError,
        "argument 'results': 'int' object cannot be converted to 'PyString'",
    ),
    ([("a", {"bm25": "x"}, [])], 1, TypeError, "argument 'results': must be real number, not str"),
    ([("a", {}, "ab")], 1, TypeError, "argument 'results': Can't extract `str` to `Vec`"),
    (
        [("a", {}, {1.0})],
        1,
        TypeError,
        "argument 'results': 'set' object cannot be converted to 'Sequence'",
    ),
    (
        [("a", {}, [1.0, None])],
        1,
        TypeError,
        "argument 'results': must be real number, not NoneType",
    ),
    (
        [("a", {}, [Bad()])],
        1,
        TypeError,
        "argument 'results': Bad.__float__ returned non-float (type str)",
    ),
    ([("a", {}, [])], -1, OverflowError, "can't convert negative int to unsigned"),
    ([("a", {}, [])], 2**64, OverflowError, "int too big to convert"),
    (
        [("a", {}, [])],
        1.0,
        TypeError,
        "argument 'top_k': 'float' object cannot be interpreted as an integer",
    ),
    # The first failure wins: `results` is converted before `top_k`.
    ([("a", {})], -1, ValueError, "expected tuple of length 3, but got tuple of length 2"),
]


@pytest.mark.parametrize("results, top_k, error, message", CANDIDATE_ERRORS)
def test_candidate_errors(core, results, top_k, error, message):
    with pytest.raises(error) as info:
        core.py_rank_and_diversify_results(results, top_k)
    assert type(info.value) is error and str(info.value) == message


class Mutator:
    def __init__(self, action):
        self.action = action

    def __float__(self):
        self.action()
        return 1.0


def grow(d):
    d["new"] = 1.0


def swap(d):
    del d["first"]
    d["new"] = 1.0


@pytest.mark.parametrize(
    "mutate, message",
    [
        (grow, "dictionary changed size during iteration"),
        (swap, "dictionary keys changed during iteration"),
    ],
)
def test_scores_mutated_during_conversion(core, mutate, message):
    scores = {"first": 1.0, "second": 2.0}
    scores["first"] = Mutator(lambda: mutate(scores))
    with pytest.raises(BaseException) as info:
        core.py_rank_and_diversify_results([("a", scores, [])], 1)
    assert type(info.value) is panic_type() and str(info.value) == message


def test_references_released(core):
    doc, scores, emb = "doc-" + "x" * 20, {"bm25": 1.0}, [1.0, 2.0]
    good = (doc, scores, emb)
    bad = (doc, scores, emb, None)
    before = [sys.getrefcount(o) for o in (doc, scores, emb, good, bad)]
    for _ in range(200):
        core.py_rank_and_diversify_results([good, good], 1)
        with pytest.raises(ValueError):
            core.py_rank_and_diversify_results([good, bad], 1)
        with pytest.raises(OverflowError):
            core.py_rank_and_diversify_results([good], -1)
        core.py_compute_reranker_metrics([doc], [1.0], [doc], 1)
        with pytest.raises(ValueError):
            core.py_compute_reranker_metrics([doc, doc], [1.0], [doc], 1)
    assert [sys.getrefcount(o) for o in (doc, scores, emb, good, bad)] == before


# --- reranker metrics ------------------------------------------------------

THIRD = f32(1 / 3)

RERANKER = {
    "k zero": (["a", "b"], [1.0, 1.0], ["a"], 0, (0.0, 0.0, 0.0, 0.0, 0.0)),
    "empty list": ([], [], ["a"], 5, (0.0, 0.0, 0.0, 0.0, 0.0)),
    "no relevant documents": (["a", "b"], [0.5, 0.25], [], 2, (0.0, 0.0, 0.0, 0.0, 0.375)),
    "relevant third": (["a", "b", "c"], [1.0] * 3, ["c"], 3, (THIRD, 0.5, THIRD, 1.0, 1.0)),
    "relevant beyond k": (["a", "b", "c"], [1.0] * 3, ["c"], 2, (0.0, 0.0, 0.0, 0.0, 1.0)),
    "k beyond the list": (
        ["a", "b"],
        [1.0, 0.0],
        ["b", "z"],
        10,
        (0.5, reranker_metrics(["a", "b"], [1.0, 0.0], ["b", "z"], 10)["ndcg"], 0.5, 0.5, 0.5),
    ),
    "repeated ranked id": (
        ["a", "a"],
        [1.0, 1.0],
        ["a"],
        2,
        (1.0, 1.630929708480835, 1.0, 2.0, 1.0),
    ),
    "repeated relevant id": (
        ["a", "b"],
        [1.0, 1.0],
        ["a", "a"],
        2,
        (1.0, 0.6131471991539001, 0.5, 0.5, 1.0),
    ),
    "NaN diversity beyond k": (["a", "b"], [0.5, nan], ["a"], 1, (1.0, 1.0, 1.0, 1.0, 0.5)),
    "NaN diversity examined": (
        ["a", "b"],
        [0.5, nan],
        ["b"],
        2,
        (0.5, reranker_metrics(["a", "b"], [0.5, nan], ["b"], 2)["ndcg"], 0.5, 1.0, nan),
    ),
    "ids compare exactly": (["A", "a ", "a"], [1.0] * 3, ["a"], 3, (THIRD, 0.5, THIRD, 1.0, 1.0)),
}


@pytest.mark.parametrize(
    "ids, diversity, relevant, k, expected", RERANKER.values(), ids=RERANKER.keys()
)
def test_reranker_metrics(core, ids, diversity, relevant, k, expected):
    out = core.py_compute_reranker_metrics(ids, diversity, relevant, k)
    assert list(out) == ["mrr", "ndcg", "precision_at_k", "recall_at_k", "diversity_score"]
    assert [bits(v) if not math.isnan(v) else "nan" for v in out.values()] == [
        bits(f32(v)) if not math.isnan(v) else "nan" for v in expected
    ]


RERANKER_ERRORS = [
    ((["a", "b", "c"], [1.0, 1.0], ["a"], 3), ValueError, SHORT),
    (([], [1.0], [], 0), ValueError, SHORT),
    (
        ([1], [1.0], ["a"], 1),
        TypeError,
        "argument 'ranked_document_ids': 'int' object cannot be converted to 'PyString'",
    ),
    (
        (["a"], ["x"], ["a"], 1),
        TypeError,
        "argument 'diversity_scores': must be real number, not str",
    ),
    ((["a"], [1.0], "a", 1), TypeError, "argument 'relevant_docs': Can't extract `str` to `Vec`"),
    ((["a"], [1.0], ["a"], -1), OverflowError, "can't convert negative int to unsigned"),
    # Every conversion runs before the length check.
    (
        (["a", "b"], [1.0], [None], 1),
        TypeError,
        "argument 'relevant_docs': 'NoneType' object cannot be converted to 'PyString'",
    ),
    ((["a", "b"], [1.0], ["a"], -1), OverflowError, "can't convert negative int to unsigned"),
]


@pytest.mark.parametrize("args, error, message", RERANKER_ERRORS)
def test_reranker_errors(core, args, error, message):
    with pytest.raises(error) as info:
        core.py_compute_reranker_metrics(*args)
    assert type(info.value) is error and str(info.value) == message


# --- seeded comparison with the reference ----------------------------------


def random_value(rng):
    roll = rng.random()
    if roll < 0.01:
        return rng.choice([inf, -inf, -0.0, nan])
    if roll < 0.15:
        return rng.choice([0.0, 1.0, -1.0, 0.5])
    return f32(rng.uniform(-2.0, 2.0) * 10.0 ** rng.randint(-2, 1))


def random_candidates(rng):
    n = rng.choice([0, 1, 2, 3, 7, 16, 33])
    bases = [[random_value(rng) for _ in range(rng.choice([1, 3, 8]))] for _ in range(3)]
    candidates = []
    for i in range(n):
        keys = rng.sample(["bm25", "semantic", "recency", "BM25", "other"], rng.randint(0, 5))
        scores = {key: random_value(rng) for key in keys}
        roll = rng.random()
        if roll < 0.1:
            emb = []
        elif roll < 0.5:  # a scaled or perturbed copy of a shared base: similar records
            base = rng.choice(bases)
            scale = rng.choice([1.0, 2.0, -1.0, 0.5])
            emb = [mul(x, scale) for x in base]
            if rng.random() < 0.5:
                emb[rng.randrange(len(emb))] = random_value(rng)
        elif roll < 0.55:
            emb = [0.0] * rng.choice([1, 3, 8])
        else:
            emb = [random_value(rng) for _ in range(rng.choice([1, 3, 8]))]
        candidates.append((f"d{rng.randrange(max(n, 1))}", scores, emb))
    return candidates


def ranked_like_reference(core, candidates, top_k):
    """Checks the module against the reference on one input: the same fault,
    or the same ranked records.  Returns (module's, reference's) results, or
    None after a fault."""
    try:
        expected = rank_and_diversify(candidates, top_k)
    except Unordered:
        with pytest.raises(BaseException) as info:
            core.py_rank_and_diversify_results(candidates, top_k)
        assert str(info.value) == UNORDERED
        return None
    out = core.py_rank_and_diversify_results(candidates, top_k)
    assert summary(out) == summary(expected)
    return out, expected


def test_pipeline_matches_reference(core):
    rng = random.Random(20240611)
    for _ in range(300):
        candidates = random_candidates(rng)
        top_k = rng.choice([0, 1, 2, 5, 10, 40])
        checked = ranked_like_reference(core, candidates, top_k)
        if checked is None:
            continue
        out, expected = checked
        for got, want in zip(out, expected):
            assert {k: bits(v) for k, v in got["ranking_factors"].items()} == {
                k: bits(v) for k, v in want["ranking_factors"].items()
            }

        ids = [r["document_id"] for r in out]
        diversity = [r["diversity_score"] for r in out]
        relevant = [c[0] for c in rng.sample(candidates, min(len(candidates), rng.randint(0, 4)))]
        k = rng.choice([0, 1, 3, 10, 100])
        got = core.py_compute_reranker_metrics(ids, diversity, relevant, k)
        want = reranker_metrics(ids, diversity, relevant, k)
        assert list(got) == list(want)
        assert all(same(got[key], want[key]) for key in want), (ids, relevant, k)


@pytest.mark.parametrize("count", [0, 1, 8, 9, 40])
def test_reranker_relevance_lookup_matches_reference(core, count):
    # Long ids alike but for their middle, and repeated relevant ids, in
    # lookups of every size the table takes.
    rng = random.Random(count)
    pool = [f"document-{i:04d}-of-the-collection" for i in range(2 * count + 2)] + ["", "a"]
    ids = [rng.choice(pool) for _ in range(3 * count + 2)]
    relevant = [rng.choice(pool) for _ in range(count)]
    diversity = [f32(rng.random()) for _ in ids]
    for k in (count, len(ids)):
        got = core.py_compute_reranker_metrics(ids, diversity, relevant, k)
        want = reranker_metrics(ids, diversity, relevant, k)
        assert all(same(got[key], want[key]) for key in want), (ids, relevant, k)


def test_diversify_many_kept_records_matches_reference(core):
    # Enough kept records of one length to fill several vector blocks, mixed
    # with records of other lengths, empty and zero embeddings.
    rng = random.Random(20240612)
    for n, top_k in [(70, 70), (70, 33), (40, 17), (90, 64)]:
        widths = [rng.choice([5, 17, 40]) for _ in range(3)]
        base = [random_value(rng) for _ in range(40)]
        candidates = []
        for i in range(n):
            roll = rng.random()
            width = widths[0] if roll < 0.6 else rng.choice(widths + [0])
            if rng.random() < 0.3:  # near copies of one base: large similarities
                emb = [mul(x, rng.choice([1.0, 0.5, -1.0])) for x in base[:width]]
            elif rng.random() < 0.05:
                emb = [0.0] * width
            else:
                emb = [random_value(rng) for _ in range(width)]
            scores = {"bm25": f32(rng.random()), "semantic": f32(rng.random())}
            candidates.append((f"d{i}", scores, emb))
        ranked_like_reference(core, candidates, top_k)
