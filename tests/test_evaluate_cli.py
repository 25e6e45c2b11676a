"""`zovudaveviv evaluate`: its three layouts and its errors, run as a process."""

import gzip
import json

import pytest

from support.processes import run_cli

RUN = """\
q1 Q0 d1 1 2.0 tag
q1 Q0 d2 2 1.0 tag
q1 Q0 d3 3 1.0 tag
q2 Q0 d9 1 3.0 tag
q8 Q0 d1 1 1.0 tag
"""
# q1 ranks d1 (unjudged), d3 (relevance 0: ties go to the larger id), d2.
QRELS = """\
q1 0 d2 1
q1 0 d3 0
q1 0 d4 2
q2 0 d9 1
q3 0 d5 1
"""


@pytest.fixture
def files(tmp_path):
    (tmp_path / "run.txt").write_text(RUN)
    (tmp_path / "qrels.txt.gz").write_bytes(gzip.compress(QRELS.encode()))
    return tmp_path


def test_trec_eval_layout(files):
    done = run_cli(
        "evaluate",
        "qrels.txt.gz",
        "run.txt",
        "-m",
        "P.2",
        "-m",
        "recip_rank",
        "-m",
        "map",
        "-m",
        "num_ret",
        "--trec",
        "-q",
        cwd=files,
    )
    assert done.returncode == 0 and done.stderr == ""
    rows = [
        ("P_2", "q1", "0.0000"),
        ("recip_rank", "q1", "0.3333"),
        ("map", "q1", "0.1667"),
        ("num_ret", "q1", "3"),
        ("P_2", "q2", "0.5000"),
        ("recip_rank", "q2", "1.0000"),
        ("map", "q2", "1.0000"),
        ("num_ret", "q2", "1"),
        ("P_2", "all", "0.2500"),
        ("recip_rank", "all", "0.6667"),
        ("map", "all", "0.5833"),
        ("num_ret", "all", "4"),
    ]
    assert done.stdout == "".join(f"{m:<22}\t{q}\t{v}\n" for m, q, v in rows)


def test_complete_json_and_table(files):
    done = run_cli(
        "evaluate",
        "qrels.txt.gz",
        "run.txt",
        "-m",
        "P.2",
        "-m",
        "map",
        "-c",
        "-q",
        "--json",
        cwd=files,
    )
    report = json.loads(done.stdout)
    assert report["per_query"]["q3"] == {"P_2": 0.0, "map": 0.0}
    assert (report["queries"], report["missing_from_run"], report["ignored_run_queries"]) == (
        3,
        ["q3"],
        ["q8"],
    )
    assert report["mean"] == {"P_2": 0.5 / 3, "map": pytest.approx((1 / 6 + 1) / 3, abs=1e-15)}
    table = run_cli("evaluate", "qrels.txt.gz", "run.txt", cwd=files).stdout.splitlines()
    assert table[1].split() == ["query", "P_10", "recall_10", "ndcg_cut_10", "recip_rank", "map"]
    assert table[2].split()[0] == "all" and len(table) == 4
    assert "1 judged missing from the run not evaluated" in table[3]
    assert "1 run query without judgements ignored" in table[3]


ERRORS = [
    # (files to write, arguments, expected message)
    (
        {"q.txt": "q1 0 d1 1\nq1 0 d2 0.5\n"},
        ["q.txt", "r.txt"],
        "q.txt:2: relevance must be an integer, got '0.5'",
    ),
    ({"r.txt": "q1 Q0 d1 1 1.0\n"}, ["q.txt", "r.txt"], "r.txt:1: expected 6 fields"),
    ({"r.txt": ""}, ["q.txt", "r.txt"], "r.txt: empty file, no run lines"),
    ({"q.txt": "q9 0 d1 1\n"}, ["q.txt", "r.txt"], "r.txt: no query of the run is judged in q.txt"),
    ({}, ["q.txt", "absent.txt"], "absent.txt: cannot read: no such file"),
    (
        {"r.txt": "q1 Q0 d1 1 1.0 t\nq1 Q0 d1 2 0.5 t\n"},
        ["q.txt", "r.txt"],
        "r.txt:2: document 'd1' listed again for query 'q1' (first at line 1)",
    ),
    ({}, ["q.txt", "r.txt", "-m", "ndcg_cut.x"], "measure 'ndcg_cut.x': cutoff 'x' is not"),
    ({}, ["q.txt", "r.txt", "-m", "P.5", "-k", "5"], "-k sets the cutoff of the default measures"),
]


@pytest.mark.parametrize("written, arguments, message", ERRORS)
def test_errors_are_one_line_and_status_2(written, arguments, message, tmp_path):
    files = {"r.txt": "q1 Q0 d1 1 1.0 t\n", "q.txt": "q1 0 d1 1\n", **written}
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    done = run_cli("evaluate", *arguments, cwd=tmp_path)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.count("\n") == 1 and done.stderr.startswith("zovudaveviv: error: ")
    assert message in done.stderr


@pytest.mark.parametrize("option", [["-k", "18446744073709551616"], ["-k", "0"], ["-l", "one"]])
def test_bad_integer_options(option, files):
    done = run_cli("evaluate", "qrels.txt.gz", "run.txt", *option, cwd=files)
    assert done.returncode == 2 and "Traceback" not in done.stderr
    assert f"argument {option[0]}" in done.stderr


def test_several_runs_and_standard_input(files):
    alone = run_cli("evaluate", "qrels.txt.gz", "run.txt", "-m", "map", "--trec", cwd=files)
    piped = run_cli(
        "evaluate", "qrels.txt.gz", "-", "run.txt", "-m", "map", "--trec", cwd=files, stdin=RUN
    )
    assert piped.returncode == 0 and piped.stderr == ""
    assert piped.stdout == alone.stdout * 2
    table = run_cli("evaluate", "qrels.txt.gz", "-", cwd=files, stdin=RUN).stdout
    assert table.splitlines()[0] == "<stdin> against qrels.txt.gz"


def test_scores_narrowed_to_binary32(tmp_path):
    # Equal in binary32, where the tie goes to the larger id, d2; in
    # binary64 d1 ranks first.
    (tmp_path / "r.txt").write_text("q Q0 d1 1 1.0000000001 t\nq Q0 d2 2 1.0 t\n")
    (tmp_path / "q.txt").write_text("q 0 d1 1\n")
    first = {
        scores: run_cli(
            "evaluate", "q.txt", "r.txt", "-m", "P.1", "--trec", "--scores", scores, cwd=tmp_path
        ).stdout
        for scores in ("binary64", "binary32")
    }
    assert first == {
        "binary64": "P_1                   \tall\t1.0000\n",
        "binary32": "P_1                   \tall\t0.0000\n",
    }


def test_an_endless_line_on_standard_input_is_one_line(tmp_path):
    import subprocess
    import sys

    (tmp_path / "q.txt").write_text("q 0 d1 1\n")
    with open("/dev/zero", "rb") as zeros:
        done = subprocess.run(
            [sys.executable, "-m", "zovudaveviv", "evaluate", "q.txt", "-"],
            stdin=zeros,
            capture_output=True,
            text=True,
            cwd=tmp_path,
            timeout=120,
        )
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == (
        "zovudaveviv: error: <stdin>: a line longer than 64 MiB; not a TREC file\n"
    )


MORE_ERRORS = [
    (
        {},
        ["r.txt", "q.txt"],
        "r.txt:1: expected 4 fields 'qid 0 docid relevance', got 6: this "
        "looks like a run; the order is QRELS RUN",
    ),
    ({}, ["-", "-"], "standard input ('-') can be read once: give it for one file only"),
    (
        {},
        ["q.txt", "fifo"],
        "fifo: refusing to read a FIFO (it could block); pipe it to "
        "standard input and give '-' instead",
    ),
]


@pytest.mark.parametrize("written, arguments, message", MORE_ERRORS)
def test_more_errors_are_one_line(written, arguments, message, tmp_path):
    import os

    os.mkfifo(tmp_path / "fifo")
    test_errors_are_one_line_and_status_2(written, arguments, message, tmp_path)
