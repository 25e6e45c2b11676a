"""Hostile input to the command line: each case ends with one short line on
standard error naming the file, exit status 2, no traceback and no hang."""

import gzip
import json
import os
import subprocess
import sys
import textwrap

import pytest

import zovudaveviv as zv
from support.processes import run_cli
from support.sanitizer import unless_sanitized
from zovudaveviv import cli
from zovudaveviv.cli import quality as quality_command
from zovudaveviv.cli import render


def npy_header(shape, descr="<f4"):
    text = "{'descr': %r, 'fortran_order': False, 'shape': %r, }" % (descr, shape)
    text += " " * (117 - len(text)) + "\n"
    return b"\x93NUMPY\x01\x00" + len(text).to_bytes(2, "little") + text.encode()


HUGE = "1" * 400
DEEP = "[" * 100_000 + "]" * 100_000

CASES = [
    # (file name, contents, extra arguments, expected message)
    (
        "b.jsonl",
        f"[1, 2]\n[{HUGE}, 1]\n",
        [],
        "b.jsonl:2: an integer of 400 digits is too large for binary32",
    ),
    (
        "b.json",
        f"[[1, 2],\n [{HUGE}, 1]]",
        [],
        "b.json:2: an integer of 400 digits is too large for binary32",
    ),
    (
        "b.jsonl",
        f"[{10**39}, 1]\n",
        [],
        "b.jsonl:1: value '1000000000000000000000000000000000000000' overflows binary32",
    ),
    ("b.jsonl", DEEP + "\n", [], "b.jsonl:1: malformed JSON (nested too deeply)"),
    ("b.json", "[" + DEEP + "]", [], "b.json:1: malformed JSON (nested too deeply)"),
    (
        "b.npy",
        npy_header((10**12, 384)) + b"\0" * 64,
        [],
        "b.npy: the header claims shape (1000000000000, 384) (1536000000000000 bytes of float32) but the file holds 64 bytes",
    ),
    (
        "b.npy.gz",
        gzip.compress(npy_header((10**12, 384)) + b"\0" * 64),
        [],
        "b.npy.gz: file ends after 0 of 1000000000000 rows",
    ),
    ("b.npy", b"", [], "b.npy: empty or truncated file, not a .npy array"),
    ("b.npy", npy_header((3, 2), "|O"), [], "b.npy: expected a numeric array, got dtype object"),
    (
        "b.csv",
        "1,2\n1e39,3\n",
        [],
        "b.csv:2: value '1e39' overflows binary32 (beyond 3.4028235e+38)",
    ),
    ("b.csv", "1,2\n-inf,3\n", [], "b.csv:2: non-finite value '-inf'"),
    (
        "b.fvecs",
        b"\x02\x00\x00\x00" + b"\x00\x00\xc0\x7f" * 2,
        [],
        "b.fvecs: row 1: non-finite value 'nan'",
    ),
    ("b.csv", "1,2\n" + "9" * 50_000_000 + "x,1\n", [], "b.csv:2: malformed number '99999999"),
    ("b.csv", "1,2\n\0\0", [], "b.csv:2: NUL byte; this is binary data, not a text file"),
    ("b.csv", "1,2\n" + "3," * 34_000_000, [], "b.csv:2: line longer than 64 MiB"),
    ("b.csv", b"1,2\n\xff\n", ["--strict-utf8"], "b.csv:2: not UTF-8 text"),
    ("b.csv.gz", b"not gzip at all", [], "b.csv.gz: cannot read: Not a gzipped file"),
    (
        "b.csv.gz",
        gzip.compress("".join(f"{i},{i * 7 % 13}\n" for i in range(9000)).encode())[:9000],
        [],
        "b.csv.gz: cannot read: Compressed file ended",
    ),
    ("b.bin", b"2 3\nking " + b"\0" * 5, [], "b.bin: row 1: file ends inside vector 1 of 2"),
    ("b.fvecs", b"\x03\x00\x00\x00" + b"\0" * 8, [], "b.fvecs: row 1: file ends inside the vector"),
    (
        "b.vec",
        "3 2\nking 1 2\nqueen 1 2\n",
        [],
        "b.vec: the header says 3 vectors, the file holds 2",
    ),
    (
        "b.csv",
        "id,x\na,1\n",
        ["--header", "--id-column", "name"],
        "b.csv: no column named 'name' in the header line",
    ),
    ("b.txt", "1 2\n", ["--format", "parquet-ish"], "invalid choice"),
]


@pytest.mark.parametrize(
    "name, contents, extra, message", CASES, ids=[f"{i}-{case[0]}" for i, case in enumerate(CASES)]
)
def test_one_short_line_and_status_2(name, contents, extra, message, tmp_path):
    path = tmp_path / name
    path.write_bytes(contents if isinstance(contents, bytes) else contents.encode())
    done = run_cli("quality", name, *extra, cwd=tmp_path)
    assert done.returncode == 2, done.stderr[-2000:]
    assert done.stdout == ""
    assert message in done.stderr, done.stderr[:500]
    if "invalid choice" not in message:  # argparse has its own usage lines
        assert done.stderr.count("\n") == 1 and done.stderr.startswith("zovudaveviv: error: ")
        assert len(done.stderr) < 300
        assert "Traceback" not in done.stderr


def test_file_names_are_quoted_when_they_would_break_the_line(tmp_path):
    name = "two\nlines" + "x" * 200 + ".csv"
    (tmp_path / name).write_text("1,2\n1,x\n")
    done = run_cli("quality", name, cwd=tmp_path)
    assert done.returncode == 2 and done.stderr.count("\n") == 1 and len(done.stderr) < 300
    assert done.stderr.startswith("zovudaveviv: error: 'two\\nlinesxxx")
    assert "...:2: malformed number 'x'" in done.stderr


@pytest.mark.parametrize(
    "command",
    [
        ["quality", "fifo.csv"],
        ["drift", "ok.csv", "fifo.csv"],
        ["quantize", "fifo.csv", "o.npz"],
        ["rank", "fifo.csv"],
        ["dequantize", "fifo.csv", "o.npy"],
    ],
)
def test_fifos_and_other_non_regular_files_are_refused(command, tmp_path):
    if not hasattr(os, "mkfifo"):
        pytest.skip("no FIFOs here")
    os.mkfifo(tmp_path / "fifo.csv")
    (tmp_path / "ok.csv").write_text("1,2\n3,4\n")
    done = run_cli(*command, cwd=tmp_path, timeout=30)
    assert done.returncode == 2
    assert done.stderr == (
        "zovudaveviv: error: fifo.csv: refusing to read a FIFO (it could block); "
        "pipe it to standard input and give '-' instead\n"
    )
    (tmp_path / "d.csv").mkdir()
    done = run_cli("quality", "d.csv", cwd=tmp_path)
    assert done.returncode == 2 and done.stderr.endswith("d.csv: cannot read: is a directory\n")


@unless_sanitized("address-space limits do not mix with ASan")
@pytest.mark.parametrize(
    "name, contents, message",
    [
        ("sparse.csv", None, "sparse.csv:1: NUL byte"),
        ("sparse.jsonl", None, "sparse.jsonl:1: NUL byte"),
        ("long.txt", b"1 " * (33 << 20), "long.txt:1: line longer than 64 MiB"),
    ],
    ids=["sparse-csv", "sparse-jsonl", "long-line"],
)
def test_large_files_under_a_memory_limit(name, contents, message, tmp_path):
    path = tmp_path / name
    if contents is None:
        with open(path, "wb") as handle:
            handle.truncate(2 << 30)  # 2 GiB of holes: no disk used
    else:
        path.write_bytes(contents)
    code = textwrap.dedent(f"""
        import resource, sys
        from zovudaveviv import cli
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, resource.RLIM_INFINITY))
        sys.exit(cli.main(["quality", {name!r}]))
    """)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    done = subprocess.run(
        [sys.executable, "-c", code],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
    )
    assert done.returncode == 2, done.stderr[-2000:]
    assert done.stderr.count("\n") == 1 and message in done.stderr


def test_json_output_is_always_json(capsys):
    render.emit_json({"a": float("nan"), "b": [float("inf"), 1.5], "c": {"d": -float("inf")}})
    assert json.loads(capsys.readouterr().out) == {"a": None, "b": [None, 1.5], "c": {"d": None}}


def test_memory_exhausted_in_the_computation_is_one_line(tmp_path, monkeypatch, capsys):
    (tmp_path / "b.csv").write_text("1,2\n3,4\n")

    def exhausted(*args, **kwargs):
        raise MemoryError

    monkeypatch.setattr(zv.api, "quality_report", exhausted)
    assert cli.main(["quality", str(tmp_path / "b.csv")]) == 2
    err = capsys.readouterr().err
    assert (
        err
        == "zovudaveviv: error: not enough memory for this job (try --sample N for an estimate)\n"
    )


def test_the_job_size_comes_first_and_a_big_job_is_announced(tmp_path, monkeypatch, capsys):
    (tmp_path / "b.csv").write_text("1,2\n3,4\n5,7\n")
    monkeypatch.setattr(quality_command, "_BIG_JOB", 2)
    assert cli.main(["quality", str(tmp_path / "b.csv")]) == 0
    out, err = capsys.readouterr()
    assert out.splitlines()[0].endswith("b.csv: 3 vectors of 2 dimensions, 3 pairs")
    assert err.endswith(
        "b.csv: 3 pairs make a long job; --sample N gives an estimate from N random rows\n"
    )


def test_a_cutoff_larger_than_any_count(tmp_path):
    (tmp_path / "c.jsonl").write_text('{"id": "a", "scores": {"bm25": 1}, "embedding": [1, 0]}\n')
    done = run_cli("rank", "c.jsonl", "-k", 2**64, "--jsonl", cwd=tmp_path)
    assert done.returncode == 0 and json.loads(done.stdout)["document_id"] == "a"


@pytest.mark.parametrize(
    "arguments",
    [
        ["evaluate", "r.txt", "q.txt", "-k", 2**64],
        ["quality", "--sample", "x", "b.csv"],
        ["quality", "--threads", "0", "b.csv"],
        ["quality", "--threads", 2**64, "b.csv"],
        ["search", "b.csv", "b.csv", "--threads", 2**64],
        ["bogus"],
        [],
    ],
)
def test_a_bad_command_line_is_one_line_too(arguments, tmp_path):
    done = run_cli(*arguments, cwd=tmp_path)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.count("\n") == 1 and ": error: " in done.stderr
    assert done.stderr.endswith("--help')\n")


def test_ctrl_c_ends_the_command_in_one_line(tmp_path):
    import signal
    import time

    # A child started from a background job inherits SIGINT ignored: restore
    # the interpreter's own handler, which a terminal's Ctrl-C meets.
    code = (
        "import signal, sys\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"
        "from zovudaveviv import cli\nsys.stderr.write('ready\\n')\n"
        "sys.stderr.flush()\nsys.exit(cli.main(['quality', '-', '--format', 'csv']))"
    )
    process = subprocess.Popen(
        [sys.executable, "-c", code],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert process.stderr.readline() == "ready\n"
        process.stdin.write("1,2\n3,4\n")
        process.stdin.flush()
        time.sleep(0.5)  # the reader now waits for more input
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)
    finally:
        process.kill()
    assert (process.returncode, out, err) == (130, "", "zovudaveviv: interrupted\n")
