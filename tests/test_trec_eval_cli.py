"""`zovudaveviv trec-eval`: trec_eval's command line and its output layout,
pinned on a small fixture, and every value of -m all_trec against
pytrec_eval's per-query values averaged as trec_eval averages them."""

import math

import pytest

import zovudaveviv as zv
from support.processes import run_cli
from test_evaluate import NO_PEER, generated, pytrec_eval, write_qrels, write_trec
from test_evaluate_cli import QRELS, RUN
from zovudaveviv import evaluation
from zovudaveviv.cli.trec_eval import trec_eval

# Worked by hand: q1 has 2 relevant (d2, d4), finds d2 at rank 3; q2 finds
# its one at rank 1.
PINNED = """\
num_ret               \tq1\t3
num_rel               \tq1\t2
num_rel_ret           \tq1\t1
map                   \tq1\t0.1667
P_2                   \tq1\t0.0000
num_ret               \tq2\t1
num_rel               \tq2\t1
num_rel_ret           \tq2\t1
map                   \tq2\t1.0000
P_2                   \tq2\t0.5000
runid                 \tall\ttag
num_q                 \tall\t2
num_ret               \tall\t4
num_rel               \tall\t3
num_rel_ret           \tall\t2
map                   \tall\t0.5833
P_2                   \tall\t0.2500
"""


@pytest.fixture
def files(tmp_path):
    (tmp_path / "run.txt").write_text(RUN)
    (tmp_path / "qrels.txt").write_text(QRELS)
    return tmp_path


# The measures asked in any order and spelling come out in trec_eval's.
SPELLINGS = [
    "-q -m P.2 -m map -m runid -m num_rel_ret -m num_q -m num_ret -m num_rel",
    "-q -mP.2 -mmap -mrunid -mnum_rel_ret -mnum_q -mnum_ret -mnum_rel -l1",
    "-q -m num_q -mnum_ret -mnum_rel -mrunid -mnum_rel_ret -mmap -mP_2 -m P.2",
]


@pytest.mark.parametrize("options", SPELLINGS)
def test_layout_pinned(files, options):
    done = run_cli("trec-eval", *options.split(), "qrels.txt", "run.txt", cwd=files)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == PINNED


@pytest.mark.parametrize(
    "options, lines",
    [
        # -c: q3 (judged, not in the run) counts as 0 in the mean.
        (["-c", "-m", "map", "-m", "num_q"], ["num_q", "3"]),
        (["-c", "-m", "map"], ["map", "0.3889"]),
        # -M1: q1 keeps d1 alone.
        (["-M1", "-m", "num_ret"], ["num_ret", "2"]),
        # -J: q1 keeps d3 and d2.
        (["-J", "-m", "P.1"], ["P_1", "0.5000"]),
        (["-l2", "-m", "num_rel"], ["num_rel", "1"]),
        (["-n", "-q", "-m", "num_rel"], None),
    ],
)
def test_options(files, options, lines):
    done = run_cli("trec-eval", *options, "qrels.txt", "run.txt", cwd=files)
    assert done.returncode == 0, done.stderr
    summary = [line.split("\t") for line in done.stdout.splitlines() if "\tall\t" in line]
    if lines is None:
        assert summary == [] and done.stdout.startswith("num_rel")
    else:
        key, value = lines
        assert [key.ljust(22), "all", value] in summary


def test_relstring_is_printed_per_query_alone(files):
    done = run_cli(
        "trec-eval", "-q", "-m", "relstring.2", "-m", "map", "qrels.txt", "run.txt", cwd=files
    )
    assert (done.returncode, done.stderr) == (0, "")
    # q1 ranks d1 (no judgement), then d3 (0).
    assert done.stdout.splitlines() == [
        "map                   \tq1\t0.1667",
        "relstring             \tq1\t'-0'",
        "map                   \tq2\t1.0000",
        "relstring             \tq2\t'1'",
        "map                   \tall\t0.5833",
    ]


def test_zscores(files):
    (files / "z.txt").write_text("map q1 0.5 0.25\nmap q2 0.5 0.5\n")
    done = run_cli("trec-eval", "-q", "-Z", "z.txt", "-m", "map", "qrels.txt", "run.txt", cwd=files)
    assert done.returncode == 0, done.stderr
    # (1/6 - 1/2) / 0.25 and (1 - 1/2) / 0.5, then their mean.
    assert done.stdout.splitlines() == [
        "map                   \tq1\t-1.3333",
        "map                   \tq2\t1.0000",
        "map                   \tall\t-0.1667",
    ]


@pytest.mark.parametrize(
    "arguments, message",
    [
        ("-R bogus qrels.txt run.txt", "rel_info format 'bogus' is not supported"),
        ("-R prefs -m map qrels.txt run.txt", "measure 'map' cannot be computed from rel_info"),
        ("-m bogus qrels.txt run.txt", "unknown measure 'bogus'"),
        ("-M x qrels.txt run.txt", "invalid int value: 'x'"),
        ("qrels.txt", "expected rel_info_file and results_file"),
        ("-m map qrels.txt absent.txt", "absent.txt: cannot read"),
    ],
)
def test_errors_exit_as_trec_eval(files, arguments, message):
    done = run_cli("trec-eval", *arguments.split(), cwd=files)
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.startswith("trec_eval: ") and message in done.stderr


def _trec_line(key, qid, value):
    shown = str(int(value)) if key in evaluation._SUMMED else f"{value:6.4f}"
    return f"{key:<22}\t{qid}\t{shown}"


@pytest.mark.parametrize("seed", [4, 5])
@pytest.mark.parametrize("options", [[], ["-l2"], ["-J"]])
def test_all_trec_agrees_with_pytrec_eval(tmp_path, capsys, seed, options):
    run, qrels = generated(seed)
    # A file holds no empty ranking.
    run = {qid: docs for qid, docs in run.items() if docs}
    write_trec(tmp_path / "run", run, seed)
    write_qrels(tmp_path / "qrels", qrels)
    measures = [name for name in evaluation.GROUPS["all_trec"] if name not in NO_PEER]
    level, judged_only = (2 if "-l2" in options else 1), "-J" in options
    evaluator = pytrec_eval().RelevanceEvaluator(
        qrels, set(measures), relevance_level=level, judged_docs_only_flag=judged_only
    )
    expected = evaluator.evaluate(run)
    # What pytrec_eval lacks (checked by hand elsewhere) comes from the API.
    ours = zv.evaluate(qrels, run, NO_PEER, relevance_level=level, judged_only=judged_only)
    for qid, values in expected.items():
        values.update(ours[qid])
    for qid, values in expected.items():
        for key, value in values.items():
            if math.isnan(value):
                # trec_eval's 0/0 for the interpolated precisions of a
                # ranking -J empties: ours is 0.
                assert "-J" in options and key.startswith(("iprec_at_recall", "11pt_avg"))
                values[key] = 0.0
    keys = [key for key, _, _ in evaluation.parse_measures("all_trec")]
    lines = [
        _trec_line(key, qid, expected[qid][key])
        for qid in sorted(expected)
        for key in keys
        if key != "num_q"
    ]
    lines.append(f"{'runid':<22}\tall\ttag")
    for key in keys:
        values = [expected[qid][key] for qid in expected]
        if key in evaluation._SUMMED:
            mean = math.fsum(values)
        elif key in evaluation._GEOMETRIC:
            mean = math.exp(math.fsum(values) / len(values))
        else:
            mean = math.fsum(values) / len(values)
        lines.append(_trec_line(key, "all", mean))
    assert (
        trec_eval(
            ["-q", "-m", "all_trec", *options, str(tmp_path / "qrels"), str(tmp_path / "run")]
        )
        == 0
    )
    assert capsys.readouterr().out.splitlines() == lines


@pytest.mark.parametrize("option", ["-h", "--help"])
def test_help_lists_the_measures(files, option):
    done = run_cli("trec-eval", option, cwd=files)
    assert done.returncode == 0 and done.stdout.startswith("Usage: trec_eval")
    assert "all_trec" in done.stdout and "gm_map" in done.stdout
