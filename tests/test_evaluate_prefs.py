"""The judgement-group and preference rel_info formats (qrels_jg, prefs,
qrels_prefs) and their measures: small fixtures whose values are worked out
by hand from the definitions in docs/evaluation.md, the readers' errors,
and the trec-eval command's output under -R."""

import random

import pytest

import zovudaveviv as zv
from support.processes import run_cli
from test_evaluate import generated, write_qrels, write_trec
from zovudaveviv import evaluation

# Two groups: u1 prefers a > b > c, u2 b > a.  The run retrieves a, c, x.
# u1: a>b implied and fulfilled, a>c retrieved and fulfilled, b>c implied
# and failed (c retrieved, b not); u2: b>a implied and failed.
TWO_GROUPS = "q1 u1 a 3\nq1 u1 b 2\nq1 u1 c 1\nq1 u2 a 0\nq1 u2 b 1\n"
TWO_GROUPS_RUN = "q1 Q0 a 1 3 t\nq1 Q0 c 2 2 t\nq1 Q0 x 3 1 t\n"
TWO_GROUPS_VALUES = {
    "prefs_num_prefs_poss": 4.0,
    "prefs_num_prefs_ful": 2.0,
    "prefs_num_prefs_ful_ret": 1.0,
    "prefs_simp": 2 / 4,
    "prefs_simp_ret": 1 / 1,
    "prefs_simp_imp": 1 / 3,
    # Pairs {a,b}: 1 of 2 fulfilled; {a,c}: 1 of 1; {b,c}: 0 of 1.
    "prefs_pair": (1 / 2 + 1 / 1 + 0 / 1) / 3,
    "prefs_pair_ret": 1 / 1,
    "prefs_pair_imp": (1 / 2 + 0 / 1) / 2,
    # u1 2 of 3, u2 0 of 1; u2 has no retrieved pair and is left out.
    "prefs_avgjg": (2 / 3 + 0 / 1) / 2,
    "prefs_avgjg_ret": 1 / 1,
    "prefs_avgjg_imp": (1 / 2 + 0 / 1) / 2,
    # u1 has no non-relevant document; u2 keeps its one (R = 1).
    "prefs_avgjg_Rnonrel": (2 / 3 + 0 / 1) / 2,
    "prefs_avgjg_Rnonrel_ret": 1 / 1,
}

# One group: r1 (2) > r2 (1) > n1, n2, n3 (0).  The run ranks n1, r1, n2,
# r2; n3 is not retrieved.  Of the 7 preferences 5 are between retrieved
# documents (r1>r2 and r1>n2 fulfilled), 2 implied (r1>n3, r2>n3, both
# fulfilled).  Cut to R = 2 non-relevant, the best ranked n1 and n2: 2 of 5.
RNONREL = "q r r1 2\nq r r2 1\nq r n1 0\nq r n2 0\nq r n3 0\n"
RNONREL_RUN = "q Q0 n1 1 4 t\nq Q0 r1 2 3 t\nq Q0 n2 3 2 t\nq Q0 r2 4 1 t\n"
RNONREL_VALUES = {
    "prefs_simp": 4 / 7,
    "prefs_simp_ret": 2 / 5,
    "prefs_simp_imp": 2 / 2,
    "prefs_avgjg": 4 / 7,
    "prefs_avgjg_Rnonrel": 2 / 5,
    "prefs_avgjg_Rnonrel_ret": 2 / 5,
}

# qrels read as preferences: a (2) > b, c (1, no preference between them) >
# d (0) > e (-1).  The run ranks c, a, e.  Nine preferences: retrieved a>c
# (failed), a>e, c>e; implied a>b, a>d, c>d (fulfilled), b>e, d>e (failed);
# b>d neither retrieved.
QRELS_PREFS = "q 0 a 2\nq 0 b 1\nq 0 c 1\nq 0 d 0\nq 0 e -1\n"
QRELS_PREFS_RUN = "q Q0 c 1 3 t\nq Q0 a 2 2 t\nq Q0 e 3 1 t\n"
QRELS_PREFS_VALUES = {
    "prefs_num_prefs_poss": 9.0,
    "prefs_num_prefs_ful": 5.0,
    "prefs_num_prefs_ful_ret": 2.0,
    "prefs_simp": 5 / 9,
    "prefs_simp_ret": 2 / 3,
    "prefs_simp_imp": 3 / 5,
    "prefs_pair": 5 / 9,
    # Relevant a, b, c (R = 3); both non-relevant kept.
    "prefs_avgjg_Rnonrel": 5 / 9,
}

# Judgement groups: g1 judges a 1, b 0, c 2; g2 a 0, d 1, e -1.  The run
# ranks x, a, e, d, c.  g1: relevant a (2) and c (5); g2: d (4).
GROUPS = "q g1 a 1\nq g1 b 0\nq g1 c 2\nq g2 a 0\nq g2 d 1\nq g2 e -1\n"
GROUPS_RUN = "q Q0 x 1 5 t\nq Q0 a 2 4 t\nq Q0 e 3 3 t\nq Q0 d 4 2 t\nq Q0 c 5 1 t\n"
GROUP_MEASURES = ["map_avgjg", "P_avgjg.2", "Rprec_mult_avgjg.1.0"]
GROUPS_VALUES = {
    "map_avgjg": ((1 / 2 + 2 / 5) / 2 + 1 / 4) / 2,
    "P_avgjg_2": (1 / 2 + 0 / 2) / 2,
    # Cut at R: 2 documents for g1, 1 for g2.
    "Rprec_mult_avgjg_1.00": (1 / 2 + 0 / 1) / 2,
}
# -J: g1 ranks a, c (1, 2); g2 ranks a, d (e is below 0, unjudged).
GROUPS_JUDGED_ONLY = {
    "map_avgjg": ((1 / 1 + 2 / 2) / 2 + (1 / 2) / 1) / 2,
    "P_avgjg_2": (2 / 2 + 1 / 2) / 2,
    "Rprec_mult_avgjg_1.00": (2 / 2 + 0 / 1) / 2,
}
# -l2: g1 has c alone relevant, g2 none.
GROUPS_LEVEL_2 = {"map_avgjg": (1 / 5 + 0) / 2, "P_avgjg_2": 0.0, "Rprec_mult_avgjg_1.00": 0.0}

CASES = [
    ("prefs", TWO_GROUPS, TWO_GROUPS_RUN, {}, TWO_GROUPS_VALUES),
    ("prefs", RNONREL, RNONREL_RUN, {}, RNONREL_VALUES),
    ("qrels_prefs", QRELS_PREFS, QRELS_PREFS_RUN, {}, QRELS_PREFS_VALUES),
    # -J changes nothing for preferences: unjudged documents take part in none.
    ("qrels_prefs", QRELS_PREFS, QRELS_PREFS_RUN, {"judged_only": True}, QRELS_PREFS_VALUES),
    # -M1 keeps c alone: a>c implied and failed, c>d and c>e implied and
    # fulfilled, the rest between unretrieved documents.
    (
        "qrels_prefs",
        QRELS_PREFS,
        QRELS_PREFS_RUN,
        {"max_documents": 1},
        {"prefs_num_prefs_ful": 2.0, "prefs_simp_ret": 0.0, "prefs_simp_imp": 2 / 3},
    ),
    ("qrels_jg", GROUPS, GROUPS_RUN, {}, GROUPS_VALUES),
    ("qrels_jg", GROUPS, GROUPS_RUN, {"judged_only": True}, GROUPS_JUDGED_ONLY),
    ("qrels_jg", GROUPS, GROUPS_RUN, {"relevance_level": 2}, GROUPS_LEVEL_2),
]


def _files(tmp_path, judgements, run):
    (tmp_path / "judgements.txt").write_text(judgements)
    (tmp_path / "run.txt").write_text(run)
    return str(tmp_path / "judgements.txt"), str(tmp_path / "run.txt")


@pytest.mark.parametrize("qrels_format, judgements, run, options, expected", CASES)
def test_worked_by_hand(tmp_path, qrels_format, judgements, run, options, expected):
    qrels, run = _files(tmp_path, judgements, run)
    asked = GROUP_MEASURES if qrels_format == "qrels_jg" else list(expected)
    (got,) = zv.evaluate(qrels, run, asked, qrels_format=qrels_format, **options).values()
    assert {key: got[key] for key in expected} == expected
    # The Evaluator reads the judgements once, in the same format.
    evaluator = zv.Evaluator(qrels, asked, qrels_format=qrels_format, **options)
    assert list(evaluator.evaluate(run).values()) == [got]


def test_groups_stand_for_the_measures_of_the_format():
    prefs = [name for name in evaluation.MEASURES if name.startswith("prefs_")]
    for qrels_format, names in [
        ("prefs", prefs),
        ("qrels_prefs", prefs),
        ("qrels_jg", ["map_avgjg", "Rprec_mult_avgjg", "P_avgjg"]),
    ]:
        for group in ("official", "all_trec"):
            asked = {name for _, name, _ in evaluation.parse_measures(group, qrels_format)}
            assert asked == {"num_q", *names}
    # Under qrels the groups are trec_eval's, as before.
    assert not any("jg" in name for name in evaluation.GROUPS["all_trec"])
    assert evaluation.FORMATS == ("qrels", "qrels_jg", "prefs", "qrels_prefs")


RENAMED = {
    "map": "map_avgjg",
    "P_3": "P_avgjg_3",
    "P_10": "P_avgjg_10",
    "Rprec_mult_0.50": "Rprec_mult_avgjg_0.50",
}


def test_one_group_agrees_with_the_qrels_measures(tmp_path):
    """A qrels_jg file whose groups each hold a query's whole qrels gives
    map, P and Rprec_mult exactly (the mean of equal values is the value);
    a prefs file of one group per query gives what qrels_prefs gives."""
    run, qrels = generated(6)
    run_path = write_trec(tmp_path / "run.txt", run, 6)
    qrels_path = write_qrels(tmp_path / "qrels.txt", qrels)
    groups = tmp_path / "groups.txt"
    groups.write_text(
        "".join(
            f"{qid} {group} {doc} {rel}\n"
            for group in ("g1", "g2")
            for qid, docs in qrels.items()
            for doc, rel in docs.items()
        )
    )
    prefs = tmp_path / "prefs.txt"
    prefs.write_text(
        "".join(
            f"{qid} u {doc} {rel}\n" for qid, docs in qrels.items() for doc, rel in docs.items()
        )
    )
    for options in [{}, {"judged_only": True}, {"relevance_level": 2}, {"complete": True}]:
        plain = zv.evaluate(qrels_path, run_path, ["map", "P.3,10", "Rprec_mult.0.5"], **options)
        jg = zv.evaluate(
            groups,
            run_path,
            ["map_avgjg", "P_avgjg.3,10", "Rprec_mult_avgjg.0.5"],
            qrels_format="qrels_jg",
            **options,
        )
        assert jg == {
            qid: {RENAMED[key]: value for key, value in values.items()}
            for qid, values in plain.items()
        }
        as_prefs = zv.evaluate(prefs, run_path, "all_trec", qrels_format="prefs", **options)
        assert as_prefs == zv.evaluate(
            qrels_path, run_path, "all_trec", qrels_format="qrels_prefs", **options
        )
        # A dict is read as qrels_prefs too.
        assert as_prefs == zv.evaluate(
            qrels, run_path, "all_trec", qrels_format="qrels_prefs", **options
        )


@pytest.mark.parametrize(
    "qrels_format, line, message",
    [
        ("prefs", "q g d", "judgements.txt:1: expected 4 fields 'qid jg docid value', got 3"),
        ("prefs", "q g d abc", "judgements.txt:1: malformed value 'abc'"),
        ("prefs", "q g d 1e39", "judgements.txt:1: value out of range '1e39'"),
        ("prefs", "q g d nan", "judgements.txt:1: non-finite value 'nan'"),
        ("qrels_jg", "q g d 1 x", "expected 4 fields 'qid jg docid relevance', got 5"),
        ("qrels_jg", "q g d 1.5", "judgements.txt:1: relevance must be an integer, got '1.5'"),
        ("qrels_jg", "q g d 3000000000", "relevance out of range '3000000000'"),
    ],
)
def test_reader_errors(tmp_path, qrels_format, line, message):
    qrels, run = _files(tmp_path, line + "\n", "q Q0 d 1 1 t\n")
    with pytest.raises(ValueError) as caught:
        zv.evaluate(qrels, run, "num_q", qrels_format=qrels_format)
    assert str(caught.value).endswith(message)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda q, r: zv.evaluate(q, r, "map", qrels_format="prefs"),
            ValueError,
            "measure 'map' cannot be computed from rel_info format 'prefs'",
        ),
        (
            lambda q, r: zv.evaluate(q, r, "prefs_simp"),
            ValueError,
            "measure 'prefs_simp' cannot be computed from rel_info format 'qrels'",
        ),
        (
            lambda q, r: zv.Evaluator(q, "P_avgjg", qrels_format="qrels_prefs").evaluate(r),
            ValueError,
            "measure 'P_avgjg' cannot be computed from rel_info format 'qrels_prefs'",
        ),
        (
            lambda q, r: zv.evaluate(q, r, "map", qrels_format="bogus"),
            ValueError,
            "unknown rel_info format 'bogus'; known: qrels, qrels_jg, prefs, qrels_prefs",
        ),
        (
            lambda q, r: zv.evaluate({"q": {"d": 1}}, r, "prefs_simp", qrels_format="prefs"),
            TypeError,
            "qrels: rel_info format 'prefs' is read from files only",
        ),
    ],
)
def test_refusals(tmp_path, call, error, message):
    qrels, run = _files(tmp_path, "q u d 1\n", "q Q0 d 1 1 t\n")
    with pytest.raises(error) as caught:
        call(qrels, run)
    assert str(caught.value) == message


def test_command_layout(tmp_path):
    # q2 is judged and not retrieved: with -c its 3 preferences count in the
    # summary, none fulfilled (and, as for qrels, it has no lines of its
    # own).  Asked in any order, printed in the table's.
    qrels, run = _files(tmp_path, TWO_GROUPS + "q2 u1 a 2\nq2 u1 b 1\nq2 u1 c 0\n", TWO_GROUPS_RUN)
    done = run_cli(
        "trec-eval",
        "-q",
        "-c",
        "-Rprefs",
        "-m",
        "prefs_simp",
        "-m",
        "prefs_num_prefs_poss",
        "-m",
        "num_q",
        qrels,
        run,
        cwd=tmp_path,
    )
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == (
        "prefs_num_prefs_poss  \tq1\t4\n"
        "prefs_simp            \tq1\t0.5000\n"
        "num_q                 \tall\t2\n"
        "prefs_num_prefs_poss  \tall\t7\n"
        "prefs_simp            \tall\t0.2500\n"
    )
    # Without -m: the format's own measures after runid.
    done = run_cli("trec-eval", "-R", "qrels_jg", qrels, run, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert [line.split("\t")[0].strip() for line in done.stdout.splitlines()][:4] == [
        "runid",
        "num_q",
        "map_avgjg",
        "Rprec_mult_avgjg_0.20",
    ]
    done = run_cli("trec-eval", "-R", "qrels_jg", "-m", "P", qrels, run, cwd=tmp_path)
    assert (done.returncode, done.stdout) == (1, "")
    assert (
        done.stderr == "trec_eval: measure 'P' cannot be computed from rel_info format 'qrels_jg'\n"
    )


def test_read_in_pieces_and_scored_on_threads_as_on_one(tmp_path, monkeypatch):
    rng = random.Random(8)
    lines = [
        f"q{q} u{g} d{d} {rng.choice([0, 0.5, 1, 2.25, -1])}\n"
        for q in range(100)
        for g in range(3)
        for d in rng.sample(range(600), 100)
    ]
    rng.shuffle(lines)
    run = {f"q{q}": {f"d{d}": float(rng.randrange(40)) for d in range(500)} for q in range(100)}
    write_trec(tmp_path / "run.txt", run, 8)
    (tmp_path / "prefs.txt").write_text("".join(lines))
    late = list(lines)
    late[-20] = "q1 u1 d1 0x\n"
    (tmp_path / "bad.txt").write_text("".join(late))

    def outcome(threads, path):
        monkeypatch.setenv("ZOVUDAVEVIV_THREADS", str(threads))
        try:
            return zv.evaluate(path, tmp_path / "run.txt", "all_trec", qrels_format="prefs")
        except ValueError as exc:
            return str(exc)

    for path in (tmp_path / "prefs.txt", tmp_path / "bad.txt"):
        expected = outcome(1, path)
        assert all(outcome(threads, path) == expected for threads in (3, 7))
    assert len(outcome(1, tmp_path / "prefs.txt")) == 100
    assert expected == f"{tmp_path / 'bad.txt'}:{len(lines) - 19}: malformed value '0x'"
