"""zv.evaluate: trec_eval's measures, checked against pytrec_eval (trec_eval's
own code) on seeded generated runs, from dicts, plain files and gzip files."""

import gzip
import math
import random
import resource
import subprocess
import sys

import pytest

import zovudaveviv as zv
from support.sanitizer import SANITIZED, unless_sanitized
from zovudaveviv import _engine, evaluation
from zovudaveviv.evaluation import parse_measures

# The measures of all_trec that pytrec_eval lacks: worked by hand below.
NO_PEER = ("rbp", "rbp_resid")
# Every measure of all_trec that pytrec_eval computes as well.
ALL_MEASURES = [name for name in evaluation.GROUPS["all_trec"] if name not in NO_PEER]
SMALL_CUTOFFS = [
    "P.1,2,3",
    "recall.1,3",
    "map_cut.2,7",
    "ndcg_cut.1,2,3.7",
    "success.2",
    "relative_P.1,4",
]
# Parameters other than cutoffs, on values where trec_eval's rounding of a
# level times the relevant count shows.
PARAMETERS = [
    "Rprec_mult.0.35,0.13,0.77,1.05,3",
    "iprec_at_recall.0.25,0.33,0.05,0.66,0.67",
    "11pt_avg.0.25,0.75",
    "set_F.2",
]


def pytrec_eval():
    if SANITIZED:
        # Its evaluator frees with free() what it allocates with new[].
        pytest.skip("pytrec_eval stops AddressSanitizer on its own mismatched free")
    return pytest.importorskip("pytrec_eval")


def generated(seed):
    """A run and graded qrels with ties, short and empty rankings, negative and
    zero judgements, judged queries missing from the run and run queries
    without judgements."""
    rng = random.Random(seed)
    run, qrels = {}, {}
    for q in range(80):
        qid = f"q{q}"
        docs = rng.sample(range(300), rng.choice([0, 1, 2, 5, 10, 40, 150]))
        if q % 7 != 3:
            # Scores from a few values, so that equal scores are common.
            run[qid] = {f"d{d}": float(rng.choice([0.5, 1.0, 1.5, 2.0, 7.25, -3.0])) for d in docs}
        if q % 9 != 4:
            judged = rng.sample(docs, len(docs) // 2) + rng.sample(
                range(300, 400), rng.randrange(4)
            )
            qrels[qid] = {
                (f"d{d}" if isinstance(d, int) else d): rng.choice([-1, 0, 0, 1, 1, 2, 3])
                for d in judged
            }
            if not qrels[qid]:
                qrels[qid] = {"d999": rng.choice([0, 2])}
    return run, qrels


def write_trec(path, run, seed):
    """The run as a TREC file, its lines shuffled so that a query's lines are
    not all together."""
    lines = [
        f"{qid} Q0 {doc} 0 {score!r} tag\n"
        for qid, docs in run.items()
        for doc, score in docs.items()
    ]
    random.Random(seed).shuffle(lines)
    path.write_text("".join(lines))
    return path


def write_qrels(path, qrels):
    path.write_text(
        "".join(
            f"{qid} 0 {doc} {rel}\n" for qid, docs in qrels.items() for doc, rel in docs.items()
        )
    )
    return path


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize(
    "measures",
    [ALL_MEASURES, SMALL_CUTOFFS, PARAMETERS],
    ids=["defaults", "small", "parameters"],
)
@pytest.mark.parametrize("level, judged_only", [(1, False), (2, False), (1, True)])
def test_agrees_with_pytrec_eval(seed, measures, level, judged_only):
    run, qrels = generated(seed)
    evaluator = pytrec_eval().RelevanceEvaluator(
        qrels, set(measures), relevance_level=level, judged_docs_only_flag=judged_only
    )
    expected = evaluator.evaluate(run)
    got = zv.evaluate(qrels, run, measures, relevance_level=level, judged_only=judged_only)
    assert got.keys() == expected.keys()
    for qid, values in expected.items():
        assert got[qid].keys() == values.keys()
        for key, value in values.items():
            if math.isnan(value):
                # trec_eval's 0/0 for the interpolated precisions of an empty
                # ranking (a dict's, or one of unjudged documents alone under
                # judged_only): ours is 0.
                kept = [d for d in run[qid] if not judged_only or qrels[qid].get(d, -1) >= 0]
                assert not kept and key.startswith(("iprec_at_recall", "11pt_avg"))
                value = 0.0
            assert got[qid][key] == pytest.approx(value, abs=1e-9, rel=0), (qid, key)


def test_files_plain_and_gzip_give_the_dict_results(tmp_path):
    run, qrels = generated(4)
    measures = ALL_MEASURES + SMALL_CUTOFFS
    from_dicts = zv.evaluate(qrels, run, measures)
    run_path = write_trec(tmp_path / "run.txt", run, seed=4)
    qrels_path = write_qrels(tmp_path / "qrels.txt", qrels)
    zipped = tmp_path / "run.gz"
    zipped.write_bytes(gzip.compress(run_path.read_bytes()))
    # Queries with an empty ranking exist only in a dict.
    expected = {qid: values for qid, values in from_dicts.items() if run.get(qid)}
    assert zv.evaluate(qrels_path, run_path, measures) == expected
    assert zv.evaluate(str(qrels_path), str(zipped), measures) == expected


def test_results_do_not_depend_on_the_threads(tmp_path):
    # Enough documents for the queries to be spread over several threads;
    # one query alone is scored on one.
    rng = random.Random(7)
    run = {
        f"q{q:03d}": {f"d{d}": float(rng.randrange(20)) for d in rng.sample(range(2000), 400)}
        for q in range(200)
    }
    qrels = {
        qid: {doc: rng.randrange(4) for doc in rng.sample(sorted(docs), 30)}
        for qid, docs in run.items()
    }
    every = [entry[0] for entry in evaluation._TABLE if "qrels" in entry[5]]
    together = zv.evaluate(qrels, run, every)
    assert together == {qid: zv.evaluate(qrels, {qid: run[qid]}, every)[qid] for qid in run}
    # The error shown is that of the first query, whichever thread met it.
    lines = [f"{qid} Q0 {doc} 0 1.0 t\n" for qid, docs in run.items() for doc in docs]
    late, early = lines[190 * 400], lines[120 * 400 + 3]
    lines.insert(190 * 400 + 10, late)
    lines.insert(120 * 400 + 10, early)
    (tmp_path / "run.txt").write_text("".join(lines))
    write_qrels(tmp_path / "qrels.txt", qrels)
    with pytest.raises(ValueError) as caught:
        zv.evaluate(tmp_path / "qrels.txt", tmp_path / "run.txt", ["P.5"])
    doc = early.split()[2]
    assert str(caught.value) == (
        f"{tmp_path}/run.txt:48011: document '{doc}' listed again for query 'q120' "
        "(first at line 48004)"
    )


def pieces_run():
    """A run of about 1.3 MB (several pieces for the parallel reader) with
    queries that come back after others, and its judgements."""
    rng = random.Random(11)
    lines = []
    for q in range(300):
        qid = f"q{q % 240:03d}"
        for d in rng.sample(range(q * 1000, q * 1000 + 900), 100):
            lines.append(f"{qid} Q0 d{d} 1 {rng.randrange(50) / 8} t\n")
    qrels = [
        f"q{q:03d} 0 d{d} {rng.randrange(-1, 4)}\n"
        for q in range(240)
        for d in range(q * 1000, q * 1000 + 120)
    ]
    return lines, qrels


def replaced(lines, edits):
    lines = list(lines)
    for at, line in sorted(edits.items(), reverse=True):
        lines[at : at + 1] = [line] if isinstance(line, str) else line
    return "".join(lines)


BOM = "\ufeff"
# (run text, qrels text) from the lines of pieces_run(): every kind of line
# near every place a piece may start, faults in the first, a middle and the
# last piece, the earliest of two faults, repeats of a document across pieces.
PIECE_CASES = {
    "plain": lambda run, qrels: ("".join(run), "".join(qrels)),
    "crlf": lambda run, qrels: (
        "".join(line.replace("\n", "\r\n") for line in run),
        "".join(line.replace("\n", "\r\n") for line in qrels),
    ),
    # A mark opens the text; anywhere else it belongs to the query id.
    "byte-order marks": lambda run, qrels: (
        BOM + "".join(run[:5000]) + "".join(BOM + line for line in run[5000:]),
        BOM + "".join(qrels),
    ),
    "comments and blanks": lambda run, qrels: (
        "".join(line + ("# note\n\n \t\n" if i % 7 == 0 else "") for i, line in enumerate(run)),
        "".join(("#x\n" if i % 5 == 0 else "") + line for i, line in enumerate(qrels)),
    ),
    "no final newline": lambda run, qrels: ("".join(run).rstrip("\n"), "".join(qrels).rstrip("\n")),
    "fault in the first piece": lambda run, qrels: (
        replaced(run, {40: "q0 Q0 d 1 x t\n"}),
        "".join(qrels),
    ),
    "fault in a middle piece": lambda run, qrels: (
        replaced(run, {15000: "q0 Q0 d 1 t\n"}),
        "".join(qrels),
    ),
    "fault in the last piece": lambda run, qrels: (
        replaced(run, {29990: "q0 Q0 d 1 nan t\n"}),
        "".join(qrels),
    ),
    "two faults": lambda run, qrels: (
        replaced(run, {27000: "q0 Q0 d x 1 t\n", 12000: "q0 Q0 d 1 1e999 t\n"}),
        "".join(qrels),
    ),
    "not UTF-8 late": lambda run, qrels: (
        replaced(run, {25000: "q\udcff Q0 d 1 1 t\n"}),
        "".join(qrels),
    ),
    "repeat across pieces": lambda run, qrels: (
        replaced(run, {29000: [run[29000], run[3]]}),
        "".join(qrels),
    ),
    "qrels fault late": lambda run, qrels: (
        "".join(run),
        replaced(qrels, {27000: "q1 0 d1 1.5\n"}),
    ),
    "judged again across pieces": lambda run, qrels: (
        "".join(run),
        "".join(qrels)
        + "".join(line.replace(" 0 ", " 0 ", 1)[:-2] + "3\n" for line in qrels[:500]),
    ),
}


@pytest.mark.parametrize("case", list(PIECE_CASES))
def test_files_read_in_pieces_read_as_in_one(case, tmp_path, monkeypatch):
    run_text, qrels_text = PIECE_CASES[case](*pieces_run())
    run_path, qrels_path = tmp_path / "run.txt", tmp_path / "qrels.txt"
    run_path.write_bytes(run_text.encode("utf-8", "surrogateescape"))
    qrels_path.write_bytes(qrels_text.encode("utf-8", "surrogateescape"))

    def outcome(threads, chunk):
        monkeypatch.setenv("ZOVUDAVEVIV_THREADS", str(threads))
        monkeypatch.setattr(evaluation, "_CHUNK", chunk)
        try:
            return zv.evaluate(qrels_path, run_path, ["map", "P.10", "ndcg", "num_ret"])
        except ValueError as exc:
            return str(exc)

    expected = outcome(1, 1 << 22)
    for threads in (2, 3, 4, 7):
        for chunk in (1 << 22, 4099):
            assert outcome(threads, chunk) == expected, (threads, chunk)
    if case.startswith("fault") or case in ("two faults", "not UTF-8 late", "repeat across pieces"):
        assert isinstance(expected, str) and expected.startswith(f"{run_path}:"), expected
    elif case == "qrels fault late":
        assert expected == f"{qrels_path}:27001: relevance must be an integer, got '1.5'"
    else:
        # Marks past the first line belong to the ids, which are not judged.
        assert isinstance(expected, dict)
        assert len(expected) == (50 if case == "byte-order marks" else 240)


def test_faults_are_numbered_across_pieces_and_batches(tmp_path, monkeypatch):
    # Past the first batch of one thread, a line split between batches;
    # the same run as a dict gives the results.
    rng = random.Random(5)
    run = {
        f"q{q}": {f"doc-{q}-{d}": float(rng.randrange(30)) for d in range(2500)} for q in range(130)
    }
    lines = [
        f"{qid} Q0 {doc} 7 {score!r} tag\n"
        for qid, docs in run.items()
        for doc, score in docs.items()
    ]
    qrels = {qid: {f"doc-{qid[1:]}-{d}": 1 for d in range(0, 2500, 97)} for qid in run}
    write_qrels(tmp_path / "qrels.txt", qrels)
    (tmp_path / "run.txt").write_text("".join(lines))
    assert sum(map(len, lines)) > 8 << 20
    expected = zv.evaluate(qrels, run, ["map", "P.10"])
    for threads in ("1", "3"):
        monkeypatch.setenv("ZOVUDAVEVIV_THREADS", threads)
        assert (
            zv.evaluate(tmp_path / "qrels.txt", tmp_path / "run.txt", ["map", "P.10"]) == expected
        )
        bad = list(lines)
        bad[len(lines) - 3] = "q1 Q0 d 1 -\n"
        bad[200_000] = "q1 Q0 d 1 + t\n"
        (tmp_path / "bad.txt").write_text("".join(bad))
        with pytest.raises(ValueError, match=r"bad.txt:200001: malformed score '\+'$"):
            zv.evaluate(tmp_path / "qrels.txt", tmp_path / "bad.txt", ["map"])


NO_THREADS = """
import resource, threading
import zovudaveviv as zv
run = {f"q{q}": {f"d{d}": float(d % 7) for d in range(200)} for q in range(400)}
qrels = {qid: {f"d{d}": d % 3 for d in range(0, 200, 5)} for qid in run}
want = zv.evaluate(qrels, run, ["map", "P.10"])
usage = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (usage + (256 << 20), resource.RLIM_INFINITY))
try:
    threading.Thread(target=print).start()
except RuntimeError:
    print("no thread starts")
print(zv.evaluate(qrels, run, ["map", "P.10"]) == want)
"""


@unless_sanitized("the sanitizer reserves address space beyond any useful limit")
def test_evaluation_goes_on_when_no_thread_starts():
    # Threads take their stack size from RLIMIT_STACK: 1 TiB stacks under a
    # limit on the address space cannot start, and the evaluation runs on
    # the calling thread instead, as the metrics do.
    _, hard = resource.getrlimit(resource.RLIMIT_STACK)
    if hard != resource.RLIM_INFINITY and hard < 1 << 40:
        pytest.skip("cannot raise the stack limit")
    proc = subprocess.run(
        [sys.executable, "-c", NO_THREADS],
        capture_output=True,
        text=True,
        timeout=120,
        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_STACK, (1 << 40, hard)),
    )
    assert proc.stdout.splitlines() == ["no thread starts", "True"], proc.stderr


def test_recip_rank_cut_is_recip_rank_within_the_cutoff():
    run, qrels = generated(5)
    results = zv.evaluate(qrels, run, ["recip_rank", "recip_rank_cut.1,3,10"])
    for values in results.values():
        for k in (1, 3, 10):
            rr = values["recip_rank"]
            assert values[f"recip_rank_cut_{k}"] == (rr if rr >= 1 / k else 0.0)


def test_short_list_against_many_relevant():
    # One relevant document retrieved, ten relevant judged: the ideal DCG is
    # that of the judgements, not of the list retrieved.
    qrels = {"q": {f"r{i}": 1 for i in range(10)}}
    expected = 1 / math.fsum(1 / math.log2(i + 2) for i in range(10))
    for run in ({"q": {"r0": 1.0}}, {"q": {"r0": 2.0, "x1": 1.0, "x2": 0.5}}):
        result = zv.evaluate(qrels, run, ["ndcg_cut.10", "P.10", "recall.10"])["q"]
        assert result["ndcg_cut_10"] == pytest.approx(expected, abs=1e-12)
        assert round(result["ndcg_cut_10"], 2) == 0.22
        assert (result["P_10"], result["recall_10"]) == (0.1, 0.1)


def test_ties_by_document_id_descending_in_byte_order():
    # d9 > d10 > d1 as bytes; "é" (0xC3 0xA9) sorts after every ASCII id.
    run = {"q": {"d1": 1.0, "d10": 1.0, "d9": 1.0, "é": 1.0, "top": 2.0}}
    ranks = {}
    for doc in run["q"]:
        rr = zv.evaluate({"q": {doc: 1}}, run, ["recip_rank"])["q"]["recip_rank"]
        ranks[round(1 / rr)] = doc
    assert [ranks[r] for r in sorted(ranks)] == ["top", "é", "d9", "d10", "d1"]


def test_complete_counts_missing_queries_as_zeros():
    run = {"q1": {"a": 1.0, "b": 0.5}, "q8": {"a": 1.0}}
    qrels = {"q1": {"b": 1}, "q2": {"a": 2}}
    plain = zv.evaluate(qrels, run, ["P.2", "map", "num_q", "num_ret"])
    complete = zv.evaluate(qrels, run, ["P.2", "map", "num_q", "num_ret"], complete=True)
    assert list(plain) == ["q1"] and list(complete) == ["q1", "q2"]
    assert complete["q2"] == {"P_2": 0.0, "map": 0.0, "num_q": 1.0, "num_ret": 0.0}
    assert zv.mean_measures(complete) == {"P_2": 0.25, "map": 0.25, "num_q": 2.0, "num_ret": 2.0}
    assert zv.mean_measures(plain) == {"P_2": 0.5, "map": 0.5, "num_q": 1.0, "num_ret": 2.0}
    assert zv.mean_measures({}) == {}


def test_measure_strings():
    assert parse_measures(["P.5,10", "P_5", "ndcg_cut_3", "map", "success"]) == [
        ("P_5", "P", 5),
        ("P_10", "P", 10),
        ("ndcg_cut_3", "ndcg_cut", 3),
        ("map", "map", 0),
        ("success_1", "success", 1),
        ("success_5", "success", 5),
        ("success_10", "success", 10),
    ]
    assert [key for key, _, _ in parse_measures("recall")] == [
        f"recall_{k}" for k in (5, 10, 15, 20, 30, 100, 200, 500, 1000)
    ]


def test_parameters_and_groups_in_measure_strings():
    assert parse_measures(["iprec_at_recall.0.25", "Rprec_mult_0.20", "ndcg_cut.23.4"]) == [
        ("iprec_at_recall_0.25", "iprec_at_recall", 0.25),
        ("Rprec_mult_0.20", "Rprec_mult", 0.2),
        ("ndcg_cut_23", "ndcg_cut", 23),
    ]
    assert parse_measures(["utility.2,-1,0,0", "ndcg.1=3,2=9,4=4.5", "set_F"]) == [
        ("utility", "utility", (2.0, -1.0, 0.0, 0.0)),
        ("ndcg", "ndcg", (1.0, 3.0, 2.0, 9.0, 4.0, 4.5)),
        ("set_F", "set_F", (1.0,)),
    ]
    official = [key for key, _, _ in parse_measures("official")]
    assert official[:6] == ["num_q", "num_ret", "num_rel", "num_rel_ret", "map", "gm_map"]
    assert official[-10:] == ["iprec_at_recall_1.00"] + [
        f"P_{k}" for k in (5, 10, 15, 20, 30, 100, 200, 500, 1000)
    ]
    assert len(parse_measures("all_trec")) > len(official)


def test_what_pytrec_eval_cannot_ask_worked_by_hand():
    # Ranked a (1), b (0), c (2); x (1) is not retrieved, y (-1) counts as
    # unjudged.  q2 retrieves nothing relevant.
    run = {"q": {"a": 3.0, "b": 2.0, "c": 1.0}, "q2": {"a": 1.0}}
    qrels = {"q": {"a": 1, "b": 0, "c": 2, "x": 1, "y": -1}, "q2": {"z": 1}}
    got = zv.evaluate(qrels, run, ["ndcg.1=3,2=9", "utility.2,-1,3,5,10", "gm_map", "map"])
    # Gains a 3, c 9, x 3: DCG 3 + 9/log2(4), the ideal 9 + 3/log2(3) + 3/2.
    assert got["q"]["ndcg"] == 7.5 / (9 + 3 / math.log2(3) + 1.5)
    # 2 relevant retrieved, 1 other retrieved, 1 relevant missed, and of a
    # collection of 10 documents 6 neither retrieved nor relevant.
    assert got["q"]["utility"] == 2 * 2 - 1 * 1 + 3 * 1 + 5 * 6
    # The ranking cut to a, v, u, then its unjudged documents dropped.
    run["q"].update(u=2.5, v=2.6)
    cut = zv.evaluate(qrels, run, ["num_ret", "P.2"], max_documents=3, judged_only=True)
    assert cut["q"] == {"num_ret": 1.0, "P_2": 0.5}
    assert zv.evaluate(qrels, run, ["num_ret"], max_documents=0)["q"]["num_ret"] == 0.0
    assert got["q"]["gm_map"] == math.log((1 + 2 / 3) / 3) and got["q2"]["gm_map"] == math.log(1e-5)
    assert zv.mean_measures(got)["gm_map"] == pytest.approx(math.sqrt(5 / 9 * 1e-5), rel=1e-14)


# Ranked a (1), b (0), c (2), y (-1, counting as unjudged); x (1) is not
# retrieved: each measure's value worked out by hand from its definition.
HAND_RUN = {"q": {"a": 3.0, "b": 2.0, "c": 1.0, "y": 0.5}}
HAND_QRELS = {"q": {"a": 1, "b": 0, "c": 2, "x": 1, "y": -1}}
HAND_WORKED = [
    # Gains a 3, c 9, x 3; the ideal 9, 3, 3 (total 15): a gains
    # 3 / log2(2 + 9 - 3), c 9 / log2(2 + 15 - 12).
    ("G.1=3,2=9", "G", (1 + 9 / math.log2(5)) / 15),
    # The ideal's levels end at ranks 1 (gain 9) and 3 (gain 3).
    ("Rndcg.1=3,2=9", "Rndcg", (3 / 9 + 7.5 / ((9 + 3 / math.log2(3)) + 1.5)) / 2),
    ("ndcg_p.1=3,2=9", "ndcg_p", 7.5 / (9 + 3 / math.log2(3) + 1.5)),
    # Relevant at ranks 1 and 3, unjudged at 4: weights p^0, p^2 and p^3.
    ("rbp", "rbp", (1 - 0.8) * (1.0 + 0.8 * 0.8)),
    ("rbp_resid", "rbp_resid", (1 - 0.8) * (0.8 * 0.8 * 0.8) + 0.8 * 0.8 * 0.8 * 0.8),
    ("rbp.0.5", "rbp", 0.5 * 1.25),
    ("rbp_resid.0.5", "rbp_resid", 0.5 * 0.125 + 0.0625),
    ("relstring", "relstring", "102-"),
    ("relstring.2", "relstring", "10"),
    # Precisions 1/1 and 2/3 at the relevant retrieved, of 3 relevant.
    ("yaap", "yaap", math.log((1 + (1 + 2 / 3)) / (1 + 3 - (1 + 2 / 3)))),
]


@pytest.mark.parametrize("measure, key, expected", HAND_WORKED)
def test_measures_worked_by_hand(measure, key, expected):
    assert zv.evaluate(HAND_QRELS, HAND_RUN, [measure])["q"][key] == expected


def test_relstring_and_runid_are_strings(tmp_path):
    # Ranked: 12, 0, unjudged in the pool (-2), outside it (-1, and none),
    # another negative value.
    qrels = {"q": {"a": 12, "b": 0, "c": -2, "d": -1, "f": -5}, "q2": {"a": 1}}
    run = {"q": {"a": 6.0, "b": 5.0, "c": 4.0, "d": 3.0, "e": 2.0, "f": 1.0}, "q2": {"a": 1.0}}
    write_trec(tmp_path / "run", run, 1)
    got = zv.evaluate(qrels, tmp_path / "run", ["relstring", "runid", "map"])
    assert [(values["relstring"], values["runid"]) for values in got.values()] == [
        (">0.--<", "tag"),
        ("1", "tag"),
    ]
    # The line over all queries keeps the tag and has no relstring.
    assert zv.mean_measures(got) == {"runid": "tag", "map": 1.0}
    # A dict has no tag; runid alone still gives the queries.
    assert zv.evaluate(qrels, run, ["runid", "map"])["q2"] == {"map": 1.0}
    assert zv.Evaluator(qrels, "runid").evaluate(tmp_path / "run") == {
        "q": {"runid": "tag"},
        "q2": {"runid": "tag"},
    }


def test_the_measure_facts_come_from_the_native_table():
    table = _engine.trec_measures()
    assert evaluation.MEASURES == tuple(entry[0] for entry in table)
    # trec_eval's own order, which its output follows.
    assert evaluation.GROUPS["official"] == (
        "num_q",
        "num_ret",
        "num_rel",
        "num_rel_ret",
        "map",
        "gm_map",
        "Rprec",
        "bpref",
        "recip_rank",
        "iprec_at_recall",
        "P",
    )
    assert evaluation.GROUPS["all_trec"][len(evaluation.GROUPS["official"]) :] == (
        "recall",
        "infAP",
        "gm_bpref",
        "Rprec_mult",
        "utility",
        "11pt_avg",
        "binG",
        "G",
        "ndcg",
        "ndcg_rel",
        "Rndcg",
        "ndcg_cut",
        "map_cut",
        "relative_P",
        "success",
        "set_P",
        "set_relative_P",
        "set_recall",
        "set_map",
        "set_F",
        "num_nonrel_judged_ret",
        "rbp",
        "rbp_resid",
    )
    assert evaluation.DEFAULT_CUTOFFS == {
        name: defaults for name, defaults, _, params, _, _ in table if params == "cutoffs"
    }
    assert evaluation.DEFAULT_CUTOFFS["success"] == (1, 5, 10)
    summaries = {name: summary for name, _, summary, _, _, _ in table}
    assert {name for name, summary in summaries.items() if summary == "sum"} == {
        "num_q",
        "num_ret",
        "num_rel",
        "num_rel_ret",
        "num_nonrel_judged_ret",
        "prefs_num_prefs_poss",
        "prefs_num_prefs_ful",
        "prefs_num_prefs_ful_ret",
    }
    assert {name for name, summary in summaries.items() if summary == "geometric"} == {
        "gm_map",
        "gm_bpref",
    }


@pytest.mark.parametrize(
    "measures, error, message",
    [
        ([("bogus", 0)], ValueError, "unknown measure 'bogus'"),
        ([("P", 0)], ValueError, "measure P needs a cutoff of at least 1"),
        ([(9, 5)], TypeError, "a measure is a (name, cutoff) tuple with a str key"),
    ],
)
def test_the_engine_takes_measures_by_name(measures, error, message):
    with pytest.raises(error) as raised:
        _engine.trec_evaluate(
            {"q": {"d": 1.0}}, {"q": {"d": 1}}, measures, ["k"], 1, False, "run", "qrels", False
        )
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({"run": 5}, "argument 'run': 'int' object is not iterable"),
        ({"qrels": 7}, "argument 'qrels': 'int' object is not iterable"),
        ({"measures": [("P", "5")]}, "argument 'measures': an integer is required"),
        (
            {"relevance_level": "1"},
            "argument 'relevance_level': 'str' object cannot be interpreted as an integer",
        ),
    ],
)
def test_the_engine_names_the_argument_it_cannot_read(arguments, message):
    call = {
        "run": {"q": {"d": 1.0}},
        "qrels": {"q": {"d": 1}},
        "measures": [("P", 5)],
        "keys": ["k"],
        "relevance_level": 1,
        "complete": False,
        "run_name": "run",
        "qrels_name": "qrels",
        "binary32": False,
        **arguments,
    }
    with pytest.raises(TypeError) as raised:
        _engine.trec_evaluate(*call.values())
    # The argument is named by the engine; what follows is the interpreter's
    # own wording, which differs between Python versions.
    argument, _, _ = message.partition(": ")
    assert str(raised.value).startswith(argument + ": ")


@pytest.mark.parametrize(
    "measures, message",
    [
        (["bogus"], "unknown measure 'bogus'"),
        (["map.5"], "map takes no cutoff"),
        (["P.0"], "cutoff 0 is out of range"),
        (["P.5,x"], "cutoff 'x' is not a positive integer"),
        (["utility.1,2"], "utility takes 4 parameters, got 2"),
        (["ndcg.1=3,2"], "gains are rel=gain pairs, got '2'"),
        (["rbp.1.5"], "rbp takes a persistence from 0 to 1"),
        (["iprec_at_recall.x"], "parameter 'x' is not a number"),
        (["P.18446744073709551616"], "out of range"),
        ([], "no measure given"),
    ],
)
def test_bad_measures(measures, message):
    with pytest.raises(ValueError, match=message):
        zv.evaluate({"q": {"d": 1}}, {"q": {"d": 1.0}}, measures)


FILE_ERRORS = [
    # (run text, qrels text, message)
    (
        "q1 Q0 d1 1 1.0 t\n",
        "q1 0 d1 1\nq1 0 d2 1.0\n",
        "q.txt:2: relevance must be an integer, got '1.0'",
    ),
    ("q1 Q0 d1 1 1.0 t\n", "q1 0 d1 yes\n", "q.txt:1: relevance must be an integer, got 'yes'"),
    (
        "q1 Q0 d1 1 1.0 t\n",
        "q1 0 d1 99999999999\n",
        "q.txt:1: relevance out of range '99999999999'",
    ),
    ("q1 Q0 d1 1 1.0 t\n", "q1 0 d1 +-1\n", "q.txt:1: relevance must be an integer, got '+-1'"),
    (
        "q1 Q0 d1 1 1.0 t\n",
        "q1 0 d1\n",
        "q.txt:1: expected 4 fields 'qid 0 docid relevance', got 3",
    ),
    (
        "q1 Q0 d1 1 1.0\n",
        "q1 0 d1 1\n",
        "r.txt:1: expected 6 fields 'qid Q0 docid rank score tag', got 5",
    ),
    ("\nq1 Q0 d1 1 1.0 t\nq1 Q0 d2 two 0.5 t\n", "q1 0 d1 1\n", "r.txt:3: malformed rank 'two'"),
    ("q1 Q0 d1 1 1,5 t\n", "q1 0 d1 1\n", "r.txt:1: malformed score '1,5'"),
    ("q1 Q0 d1 1 nan t\n", "q1 0 d1 1\n", "r.txt:1: non-finite score 'nan'"),
    ("q1 Q0 d1 1 -1e999 t\n", "q1 0 d1 1\n", "r.txt:1: score out of range '-1e999'"),
    (
        "q1 Q0 d1 1 1.0 t\nq2 Q0 d1 1 1.0 t\nq1 Q0 d1 2 0.5 t",
        "q1 0 d1 1\n",
        "r.txt:3: document 'd1' listed again for query 'q1' (first at line 1)",
    ),
    (
        "q1 Q0 d1 1 1.0 t\nq1 Q0 d1 2 0.5 t\n",
        "q7 0 d1 1\n",
        "r.txt:2: document 'd1' listed again for query 'q1' (first at line 1)",
    ),
    # A repeat in a judged query wins over an earlier one in an unjudged query.
    (
        "q0 Q0 d1 1 1.0 t\nq0 Q0 d1 2 0.5 t\nq1 Q0 d2 1 1.0 t\nq1 Q0 d2 2 0.5 t\n",
        "q1 0 d2 1\n",
        "r.txt:4: document 'd2' listed again for query 'q1' (first at line 3)",
    ),
    ("", "q1 0 d1 1\n", "r.txt: empty file, no run lines"),
    ("q1 Q0 d1 1 1.0 t\n", "\n# only a comment\n", "q.txt: empty file, no judgements"),
    (b"\xff Q0 d1 1 1.0 t\n", "q1 0 d1 1\n", "r.txt:1: query id is not UTF-8 text"),
]


@pytest.mark.parametrize("run_text, qrels_text, message", FILE_ERRORS)
def test_file_errors_name_file_and_line(run_text, qrels_text, message, tmp_path):
    for name, text in (("r.txt", run_text), ("q.txt", qrels_text)):
        path = tmp_path / name
        path.write_bytes(text if isinstance(text, bytes) else text.encode())
    with pytest.raises(ValueError) as caught:
        zv.evaluate(tmp_path / "q.txt", tmp_path / "r.txt", ["P.5"])
    assert str(caught.value) == f"{tmp_path}/{message}"


def test_corrupt_gzip_and_missing_file(tmp_path):
    (tmp_path / "r.gz").write_bytes(gzip.compress(b"q1 Q0 d1 1 1.0 t\n" * 1000)[:60])
    write_qrels(tmp_path / "q.txt", {"q1": {"d1": 1}})
    with pytest.raises(ValueError, match=r"r\.gz: corrupt gzip data"):
        zv.evaluate(tmp_path / "q.txt", tmp_path / "r.gz", ["P.5"])
    with pytest.raises(FileNotFoundError):
        zv.evaluate(tmp_path / "q.txt", tmp_path / "absent.txt", ["P.5"])


@pytest.mark.parametrize(
    "run, qrels, error, message",
    [
        (
            {"q": {"d": 1.0}},
            {"q": {"d": 1.5}},
            TypeError,
            "relevance of document 'd' for query 'q' must be an integer",
        ),
        ({"q": {"d": 1.0}}, {"q": {"d": True}}, TypeError, "must be an integer, not bool"),
        ({"q": {"d": 1.0}}, {"q": {"d": 2**40}}, ValueError, "out of range"),
        (
            {"q": {"d": "high"}},
            {"q": {"d": 1}},
            TypeError,
            "score of document 'd' for query 'q' must be a number",
        ),
        ({"q": {"d": float("inf")}}, {"q": {"d": 1}}, ValueError, "is not finite"),
        ({1: {"d": 1.0}}, {"q": {"d": 1}}, TypeError, "run: query ids must be str, not int"),
        (
            {"q": [("d", 1.0)]},
            {"q": {"d": 1}},
            TypeError,
            "the documents of query 'q' must be a dict",
        ),
        ([("q", {})], {"q": {"d": 1}}, TypeError, "expected a file path or a dict of dicts"),
    ],
)
def test_dict_errors(run, qrels, error, message):
    with pytest.raises(error, match=message):
        zv.evaluate(qrels, run, ["P.5"])


def test_other_mappings_and_numpy_values():
    np = pytest.importorskip("numpy")
    from types import MappingProxyType

    run = MappingProxyType({"q": MappingProxyType({"a": np.float32(0.5), "b": 2})})
    qrels = {"q": {"a": np.int64(1), "b": 0}}
    assert zv.evaluate(qrels, run, ["recip_rank"]) == {"q": {"recip_rank": 0.5}}


def test_no_leaks_on_success_and_error_paths():
    import gc
    import sys
    import tracemalloc

    run, qrels = generated(6)
    cases = [
        lambda: zv.evaluate(qrels, run, ["P.5", "map"]),
        lambda: zv.Evaluator(qrels, ["P.5", "AP(rel=2)"]).evaluate(run),
        lambda: zv.Evaluator(qrels, ["P.5"]).evaluate({"q1": {"d1": "x"}}),
        lambda: zv.evaluate({"q1": {"d1": 1.5}}, run, ["P.5"]),
        lambda: zv.evaluate(qrels, {"q1": {"d1": "x"}}, ["P.5"]),
        lambda: zv._engine.trec_evaluate(
            iter([b"q1 Q0 d1 1 1.0 t\n", b"q1 Q0 d1 2 x t\n"]),
            qrels,
            [("P", 5)],
            ["P_5"],
            1,
            False,
            "r",
            "q",
            False,
        ),
        lambda: zv._engine.trec_evaluate(
            iter([b"q1 Q0 d1 1 1.0 t\n", 7]), qrels, [("P", 5)], ["P_5"], 1, False, "r", "q", False
        ),
    ]
    counts = [sys.getrefcount(obj) for obj in (run, qrels, *run, *qrels)]
    for case in cases:
        for loop in range(130):
            if loop == 30:
                gc.collect()
                tracemalloc.start()
                before = tracemalloc.get_traced_memory()[0]
            try:
                case()
            except (TypeError, ValueError):
                pass
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
        tracemalloc.stop()
        assert grown < 32 * 1024
    assert counts == [sys.getrefcount(obj) for obj in (run, qrels, *run, *qrels)]


# ---------------------------------------------------------------------------
# The order, and swaps told as such


@pytest.mark.parametrize(
    "qrels_text, run_text, message",
    [
        (
            "q1 Q0 d1 1 2.0 t\n",
            "q1 0 d1 1\n",
            "q.txt:1: expected 4 fields 'qid 0 docid relevance', got 6: this looks like a run; "
            "the order is QRELS RUN",
        ),
        (
            "q1 0 d1 1\n",
            "q1 0 d1 1\n",
            "r.txt:1: expected 6 fields 'qid Q0 docid rank score tag', got 4: this looks like "
            "qrels; the order is QRELS RUN",
        ),
    ],
)
def test_swapped_files_name_the_order(qrels_text, run_text, message, tmp_path):
    (tmp_path / "q.txt").write_text(qrels_text)
    (tmp_path / "r.txt").write_text(run_text)
    with pytest.raises(ValueError) as caught:
        zv.evaluate(tmp_path / "q.txt", tmp_path / "r.txt", ["P.5"])
    assert str(caught.value) == f"{tmp_path}/{message}"


def test_swapped_dicts_name_the_order():
    run, qrels = {"q": {"d1": 0.5, "d2": 0.25}}, {"q": {"d1": 1}}
    with pytest.raises(TypeError) as caught:
        zv.evaluate(run, qrels, ["P.5"])
    assert str(caught.value) == (
        "qrels: the relevance of document 'd1' for query 'q' must be an integer, not float "
        "(a run given as qrels? the order is qrels, run)"
    )


# ---------------------------------------------------------------------------
# Reading what trec_eval reads

CLEAN_RUN = "q1 Q0 d1 1 2.0 t\nq1 Q0 d2 2 1.0 t\nq1 Q0 d3 3 0.5 t\nq2 Q0 d9 1 1.0 t\n"
CLEAN_QRELS = "q1 0 d2 1\nq1 0 d3 2\nq2 0 d9 1\n"


@pytest.mark.parametrize(
    "qrels_text, run_text",
    [
        ("\ufeff" + CLEAN_QRELS, "\ufeff" + CLEAN_RUN),
        (
            "# judged by hand\n" + CLEAN_QRELS.replace(" ", "\t"),
            "#run\n" + CLEAN_RUN.replace(" t\n", " t extra fields 7\n"),
        ),
        (CLEAN_QRELS.replace("\n", "\r\n"), CLEAN_RUN.replace(" ", " \v\f ")),
        # strtod's forms: hex floats, a sign, exponents.
        (
            CLEAN_QRELS,
            CLEAN_RUN.replace(" 2.0 ", " 0x1p1 ")
            .replace(" 0.5 ", " +5E-1 ")
            .replace(" 1.0 t\nq1 Q0 d3", " 0X.8p1 t\nq1 Q0 d3"),
        ),
        # trec_eval ignores the rank: one of any size is read.
        (CLEAN_QRELS, CLEAN_RUN.replace(" 2 1.0 ", " 99999999999999999999999999 1.0 ")),
    ],
    ids=["bom", "comments-tabs-extra-fields", "crlf-blanks", "strtod", "huge-rank"],
)
def test_tolerant_lines_read_as_the_clean_ones(qrels_text, run_text, tmp_path):
    measures = ["map", "P.2", "ndcg", "num_ret"]
    (tmp_path / "q.txt").write_text(CLEAN_QRELS)
    (tmp_path / "r.txt").write_text(CLEAN_RUN)
    clean = zv.evaluate(tmp_path / "q.txt", tmp_path / "r.txt", measures)
    (tmp_path / "q.txt").write_bytes(qrels_text.encode())
    (tmp_path / "r.txt").write_bytes(run_text.encode())
    assert zv.evaluate(tmp_path / "q.txt", tmp_path / "r.txt", measures) == clean


@pytest.mark.parametrize(
    "score, ranks_above_zero",
    [
        ("1e-400", False),  # below binary64's least: zero, as strtod reads it
        ("-1e-400", False),
        ("1e-310", True),  # subnormal, kept
        ("0x1p-1074", True),
        ("0x1p-1076", False),
    ],
)
def test_tiny_scores_read_as_strtod_reads_them(score, ranks_above_zero, tmp_path):
    # d1 ties with d2 (score 0) only when it reads as zero; ties go to the
    # larger id, d2, which is not relevant.
    (tmp_path / "q.txt").write_text("q 0 d1 1\n")
    (tmp_path / "r.txt").write_text(f"q Q0 d1 1 {score} t\nq Q0 d2 2 0 t\n")
    got = zv.evaluate(tmp_path / "q.txt", tmp_path / "r.txt", ["P.1"])
    assert got["q"]["P_1"] == (1.0 if ranks_above_zero else 0.0)


@pytest.mark.parametrize(
    "score, message",
    [
        ("0x1p2000", "score out of range '0x1p2000'"),
        ("1e400", "score out of range '1e400'"),
        ("0x-1p1", "malformed score '0x-1p1'"),
        ("0x", "malformed score '0x'"),
        ("1e", "malformed score '1e'"),
    ],
)
def test_scores_strtod_refuses_or_overflow(score, message, tmp_path):
    (tmp_path / "q.txt").write_text("q 0 d1 1\n")
    (tmp_path / "r.txt").write_text(f"q Q0 d1 1 {score} t\n")
    with pytest.raises(ValueError) as caught:
        zv.evaluate(tmp_path / "q.txt", tmp_path / "r.txt", ["P.1"])
    assert str(caught.value) == f"{tmp_path}/r.txt:1: {message}"


def test_a_line_longer_than_the_cap_ends_the_read(tmp_path):
    # A compressed file of one endless line, as a gzip bomb is.
    endless = tmp_path / "bomb.gz"
    with gzip.open(endless, "wb", compresslevel=1) as out:
        block = b"x" * (1 << 20)
        for _ in range(65):
            out.write(block)
    (tmp_path / "q.txt").write_text("q 0 d1 1\n")
    with pytest.raises(ValueError) as caught:
        zv.evaluate(tmp_path / "q.txt", endless, ["P.1"])
    assert str(caught.value) == f"{endless}: a line longer than 64 MiB; not a TREC file"


def test_what_is_not_a_regular_file_is_refused(tmp_path):
    import os

    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    (tmp_path / "q.txt").write_text("q 0 d1 1\n")
    # A child, so that a read that blocked would fail the test by its timeout.
    done = subprocess.run(
        [
            sys.executable,
            "-c",
            "import sys, zovudaveviv as zv\n"
            "try:\n    zv.evaluate(sys.argv[1], sys.argv[2], ['P.1'])\n"
            "except ValueError as e:\n    print(e)",
            str(tmp_path / "q.txt"),
            str(fifo),
        ],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.stdout == (
        f"{fifo}: refusing to read a FIFO (it could block); "
        "pipe it to standard input and give '-' instead\n"
    )


# ---------------------------------------------------------------------------
# Judgements once for many runs; the names of other tools; binary32 scores


def test_an_evaluator_gives_what_evaluate_gives(tmp_path):
    qrels_path = write_qrels(tmp_path / "qrels.txt", generated(1)[1])
    measures = ALL_MEASURES + ["nDCG@5", "AP(rel=2)", "Judged@3"]
    for qrels in (generated(1)[1], qrels_path):
        evaluator = zv.Evaluator(qrels, measures, complete=True, relevance_level=2)
        for seed in (1, 2, 3):
            run = generated(seed)[0]
            run_path = write_trec(tmp_path / f"run{seed}.txt", run, seed)
            want = zv.evaluate(qrels, run, measures, complete=True, relevance_level=2)
            assert evaluator.evaluate(run) == want
            assert evaluator.evaluate(run_path) == zv.evaluate(
                qrels, run_path, measures, complete=True, relevance_level=2
            )


def test_an_evaluator_serves_many_threads():
    from concurrent.futures import ThreadPoolExecutor

    runs = [generated(seed)[0] for seed in range(1, 9)]
    qrels = generated(1)[1]
    evaluator = zv.Evaluator(qrels, ["map", "ndcg_cut.10"])
    want = [zv.evaluate(qrels, run, ["map", "ndcg_cut.10"]) for run in runs]
    with ThreadPoolExecutor(8) as pool:
        assert list(pool.map(evaluator.evaluate, runs * 4)) == want * 4


IR_NAMES = [
    # (ir-measures' name, trec_eval's key, relevance level)
    ("nDCG", "ndcg", 1),
    ("nDCG@10", "ndcg_cut_10", 1),
    ("AP", "map", 1),
    ("AP@5", "map_cut_5", 1),
    ("AP(rel=2)", "map", 2),
    ("P@5", "P_5", 1),
    ("P(rel=2)@5", "P_5", 2),
    ("R@100", "recall_100", 1),
    ("RR", "recip_rank", 1),
    ("RR(rel=3)", "recip_rank", 3),
    ("RR@10", "recip_rank_cut_10", 1),
    ("Rprec", "Rprec", 1),
    ("Success@5", "success_5", 1),
    ("NumQ", "num_q", 1),
    ("NumRet", "num_ret", 1),
    ("NumRel(rel=2)", "num_rel", 2),
    ("NumRet(rel=2)", "num_rel_ret", 2),
    ("NumRelRet", "num_rel_ret", 1),
]


def test_ir_measures_names_are_trec_measures_keyed_as_asked():
    run, qrels = generated(2)
    got = zv.evaluate(qrels, run, [name for name, _, _ in IR_NAMES] + ["P.5"])
    by_level = {
        level: zv.evaluate(
            qrels, run, [key for _, key, lvl in IR_NAMES if lvl == level], relevance_level=level
        )
        for level in (1, 2, 3)
    }
    for qid, values in got.items():
        assert list(values) == [name for name, _, _ in IR_NAMES] + ["P_5"]
        for name, key, level in IR_NAMES:
            assert values[name] == by_level[level][qid][key], (qid, name)
    # Counts are summed over the queries, whichever name asked for them.
    means = zv.mean_measures(got)
    for name, key, level in IR_NAMES:
        assert means[name] == zv.mean_measures(by_level[level])[key], name


def test_judged_is_the_share_of_the_top_k_that_is_judged():
    run, qrels = generated(3)
    got = zv.evaluate(qrels, run, ["Judged@1", "Judged@10", "Judged@1000"], complete=True)
    for qid, values in got.items():
        ranked = sorted(run.get(qid, {}).items(), key=lambda d: (d[1], d[0].encode()), reverse=True)
        for k in (1, 10, 1000):
            top = [doc for doc, _ in ranked[:k]]
            judged = sum(doc in qrels[qid] for doc in top)
            assert values[f"Judged@{k}"] == (judged / len(top) if top else 0.0), (qid, k)


@pytest.mark.parametrize(
    "measure, message",
    [
        ("P", None),  # trec_eval's P, with its default cutoffs
        ("nDCG(rel=2)", "measure 'nDCG(rel=2)': nDCG takes no rel"),
        ("AP(gain=2)", "measure 'AP(gain=2)': unknown parameter 'gain=2'"),
        ("AP(rel=x)", "measure 'AP(rel=x)': rel 'x' is not an integer"),
        ("Judged", "measure 'Judged': Judged needs a cutoff (Judged@k)"),
        ("Rprec@5", "measure 'Rprec@5': Rprec takes no cutoff"),
        ("P@0", "measure 'P@0': cutoff 0 is out of range 1..9223372036854775807"),
        ("nDCG@x", "measure 'nDCG@x': cutoff 'x' is not a positive integer"),
    ],
)
def test_ir_measures_strings_and_their_errors(measure, message):
    run, qrels = {"q": {"d": 1.0}}, {"q": {"d": 1}}
    if message is None:
        assert "P_5" in zv.evaluate(qrels, run, [measure])["q"]
        return
    with pytest.raises(ValueError) as caught:
        zv.evaluate(qrels, run, [measure])
    assert str(caught.value) == message


def saturated(seed):
    """A run of sigmoid-like scores close to 1, many equal in binary32 only."""
    rng = random.Random(seed)
    run, qrels = {}, {}
    for q in range(40):
        docs = rng.sample(range(500), 60)
        run[f"q{q}"] = {f"d{d}": 1.0 - rng.randrange(1, 40) * 2.0**-40 for d in docs}
        qrels[f"q{q}"] = {f"d{d}": rng.choice([0, 1, 2]) for d in rng.sample(docs, 20)}
    return run, qrels


def test_binary32_scores_rank_as_pytrec_eval_ranks_them(tmp_path):
    run, qrels = saturated(9)
    measures = ["map", "ndcg_cut.10", "P.5", "recip_rank"]
    expected = pytrec_eval().RelevanceEvaluator(qrels, set(measures)).evaluate(run)
    narrowed = zv.evaluate(qrels, run, measures, scores="binary32")
    assert narrowed.keys() == expected.keys()
    for qid, values in expected.items():
        for key, value in values.items():
            assert narrowed[qid][key] == pytest.approx(value, abs=1e-9, rel=0), (qid, key)
    # The same from a file, and the binary64 ranking differs.
    run_path = write_trec(tmp_path / "run.txt", run, 9)
    assert zv.evaluate(qrels, run_path, measures, scores="binary32") == narrowed
    assert zv.evaluate(qrels, run, measures) != narrowed
    with pytest.raises(ValueError, match="scores must be one of 'binary64', 'binary32'"):
        zv.evaluate(qrels, run, measures, scores="float")


def test_runs_across_record_blocks_score_each_query_as_alone(tmp_path):
    # The run's entries are kept in blocks of 65 536 whose arrays start small
    # and grow: a run crossing those sizes, from a dict and from a file, must
    # score every query as it scores alone.
    rng = random.Random(11)
    sizes = [1, 1023, 1025, 3000, 70000]
    run = {f"q{i}": {f"d{j}": rng.random() for j in range(n)} for i, n in enumerate(sizes)}
    qrels = {
        q: {f"d{j}": rng.randrange(3) for j in rng.sample(range(n), min(n, 50))}
        for q, n in zip(run, sizes)
    }
    measures = ["map", "ndcg_cut.10", "recall.1000", "num_ret"]
    whole = zv.evaluate(qrels, run, measures)
    path = tmp_path / "run.txt"
    path.write_text(
        "".join(
            f"{q} Q0 {d} {r} {s!r} t\n"
            for q, docs in run.items()
            for r, (d, s) in enumerate(docs.items(), 1)
        )
    )
    assert zv.evaluate(qrels, str(path), measures) == whole
    for q in run:
        assert zv.evaluate({q: qrels[q]}, {q: run[q]}, measures)[q] == whole[q]
