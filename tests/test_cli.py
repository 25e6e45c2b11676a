"""The command-line tool, run as a separate process on small files."""

import dataclasses
import json
import subprocess
import sys
from pathlib import Path

import pytest

import zovudaveviv as zv
from support.processes import run_cli
from zovudaveviv import cli

BATCH = [[1.0, 0.0, 0.5], [0.0, 1.0, 0.25], [1.0, 1.0, -0.5], [0.5, -0.75, 0.125]]
OTHER = [[1.0, 0.125, 0.0], [0.875, 0.0, 0.25], [1.0, 0.0, 0.0]]


def write_batch(path: Path, rows):
    suffix = path.suffix
    if suffix == ".npy":
        np = pytest.importorskip("numpy")
        np.save(path, np.asarray(rows, dtype=np.float32))
    elif suffix == ".jsonl":
        path.write_text("".join(json.dumps(row) + "\n" for row in rows))
    elif suffix == ".json":
        path.write_text(json.dumps(rows, indent=1))
    else:
        sep = {".csv": ",", ".tsv": "\t", ".txt": " "}[suffix]
        path.write_text(
            "# a comment\n" + "\n".join(sep.join(map(repr, row)) for row in rows) + "\n\n"
        )
    return path


@pytest.mark.parametrize(
    "command",
    [
        [],
        ["demo"],
        ["quality"],
        ["drift"],
        ["quantize"],
        ["dequantize"],
        ["rank"],
        ["evaluate"],
        ["search"],
    ],
)
def test_every_command_has_help(command, tmp_path):
    done = run_cli(*command, "--help", cwd=tmp_path)
    assert done.returncode == 0 and done.stdout.startswith("usage: zovudaveviv")


def test_console_script(tmp_path):
    script = Path(sys.executable).with_name("zovudaveviv")
    if not script.exists():
        pytest.skip("console script not installed next to this interpreter")
    done = subprocess.run([str(script), "--version"], capture_output=True, text=True)
    assert done.returncode == 0 and done.stdout.strip() == f"zovudaveviv {zv.__version__}"


def test_demo_prints_a_report_and_is_reproducible(tmp_path):
    first, second = (run_cli("demo", cwd=tmp_path) for _ in range(2))
    assert first.returncode == 0 and first.stderr == ""
    assert first.stdout == second.stdout
    for heading in ("Embedding quality", "Int8 quantization", "Ranking", "Evaluation"):
        assert heading in first.stdout


def test_demo_json(tmp_path):
    done = run_cli("demo", "--json", "--seed", "3", cwd=tmp_path)
    report = json.loads(done.stdout)
    spread, collapsed = report["quality"]["well-spread"], report["quality"]["collapsed"]
    assert spread["quality_score"] > collapsed["quality_score"]
    assert report["drift"] > 0.0
    assert 0.0 < report["quantization"]["max_abs_error"] < 0.01
    results = report["ranking"]["results"]
    assert [r["rank"] for r in results] == list(range(1, report["ranking"]["top_k"] + 1))
    relevant = report["evaluation"]["relevant"]
    assert report["evaluation"]["reranker"] == zv.reranker_metrics(
        [r["document_id"] for r in results],
        [r["diversity_score"] for r in results],
        relevant,
        report["ranking"]["top_k"],
    )


@pytest.mark.parametrize("suffix", [".csv", ".tsv", ".txt", ".jsonl", ".json", ".npy"])
def test_quality_reads_every_format(suffix, tmp_path):
    path = write_batch(tmp_path / f"batch{suffix}", BATCH)
    done = run_cli("quality", path.name, "--json", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert (report["rows"], report["dimensions"]) == (4, 3)
    expected = dataclasses.asdict(zv.quality_report(BATCH))
    assert repr({key: report[key] for key in expected}) == repr(expected)


def test_quality_table(tmp_path):
    path = write_batch(tmp_path / "batch.csv", BATCH)
    done = run_cli("quality", path.name, cwd=tmp_path)
    assert done.returncode == 0
    assert "4 vectors of 3 dimensions" in done.stdout
    assert f"{zv.isotropy(BATCH):.4f}" in done.stdout


def test_drift(tmp_path):
    write_batch(tmp_path / "base.jsonl", BATCH)
    write_batch(tmp_path / "now.txt", OTHER)
    report = json.loads(run_cli("drift", "base.jsonl", "now.txt", "--json", cwd=tmp_path).stdout)
    assert report["drift"] == zv.drift(BATCH, OTHER)
    assert report["current"]["quality_score"] == zv.quality_score(OTHER)
    table = run_cli("drift", "base.jsonl", "now.txt", cwd=tmp_path).stdout
    assert f"drift: {zv.drift(BATCH, OTHER):.4f}" in table


BAD_INPUTS = [
    # (files to write, command, expected message)
    ({}, ["quality", "absent.csv"], "absent.csv: cannot read"),
    ({"b.csv": "1,2\n3,x\n"}, ["quality", "b.csv"], "b.csv:2: malformed number 'x'"),
    ({"b.txt": "1 2\n\n3 nan\n"}, ["quality", "b.txt"], "b.txt:3: non-finite value 'nan'"),
    (
        {"b.jsonl": "[1, 2]\n[1, 2]\n[3]\n"},
        ["quality", "b.jsonl"],
        "b.jsonl:3: row has 1 values, expected 2",
    ),
    # A row longer than the first would make the native coverage fault.
    ({"b.tsv": "1\t2\n3\t4\t5\n"}, ["quality", "b.tsv"], "b.tsv:2: row has 3 values, expected 2"),
    ({"b.json": "[\n [1, 2],\n [1, 2, 3]\n]"}, ["quality", "b.json"], "b.json:3: row has 3 values"),
    (
        {"b.json": '[\n [1, 2],\n [1, "x"]\n]'},
        ["quality", "b.json"],
        'b.json:3: malformed number "x"',
    ),
    ({"b.json": "[\n [1, 2],\n [1, 2\n"}, ["quality", "b.json"], "b.json:4: malformed JSON"),
    ({"b.txt": "\n# only a comment\n"}, ["quality", "b.txt"], "b.txt: empty file"),
    ({"b.csv": ""}, ["drift", "b.csv", "b.csv"], "b.csv: empty file"),
    ({"b.csv": "1,2\n3,4\n"}, ["drift", "b.csv", "absent.npy"], "absent.npy: cannot read"),
    ({"b.dat": "1 2\n"}, ["quality", "b.dat"], "b.dat: unsupported file type (.dat)"),
]


@pytest.mark.parametrize("files, command, message", BAD_INPUTS)
def test_bad_input_is_one_line_and_status_2(files, command, message, tmp_path):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    done = run_cli(*command, cwd=tmp_path)
    assert done.returncode == 2
    assert done.stdout == ""
    assert done.stderr.count("\n") == 1 and done.stderr.startswith("zovudaveviv: error: ")
    assert message in done.stderr


def test_bad_npy_array(tmp_path):
    np = pytest.importorskip("numpy")
    np.save(tmp_path / "flat.npy", np.zeros(4, dtype=np.float32))
    (tmp_path / "junk.npy").write_bytes(b"not an array")
    for name, message in [
        ("flat.npy", "expected a 2-D array"),
        ("junk.npy", "not a readable .npy"),
    ]:
        done = run_cli("quality", name, cwd=tmp_path)
        assert done.returncode == 2 and done.stderr.count("\n") == 1 and message in done.stderr


def test_a_native_fault_becomes_one_error_line(monkeypatch, tmp_path, capfd):
    # Input checks keep faults away; should one slip through, it is still
    # reported without a traceback.
    write_batch(tmp_path / "b.csv", BATCH)
    monkeypatch.setattr(zv.api, "quality_report", lambda *_, **__: zv.coverage([[1.0], [1.0, 2.0]]))
    assert cli.main(["quality", str(tmp_path / "b.csv")]) == 2
    # The native module writes its own diagnostic first; the tool adds one line.
    last = capfd.readouterr().err.splitlines()[-1]
    assert last.startswith("zovudaveviv: error: the computation failed: index out of bounds")


@pytest.mark.parametrize("rows", [(0, 3), (1, 3), (2, 3), (40, 7), (300, 5)])
def test_drift_from_the_two_reports_equals_the_drift_call(rows):
    # The command computes one report per batch and finishes the drift from
    # them; it must give the bits of the plain drift call.
    import random

    from zovudaveviv import _core
    from zovudaveviv.cli.quality import drift_reports

    rng = random.Random(rows[0])
    n, d = rows
    base = [[rng.gauss(0.3, 1.0) for _ in range(d)] for _ in range(n)]
    current = [[rng.gauss(0.0, 1.0) for _ in range(d)] for _ in range(n + 3)]
    if n > 1:
        current[1][0] = float("nan")
    before, after, value = drift_reports(base, current)
    expected = _core.py_detect_drift(base, current)
    assert repr(value) == repr(expected)
    assert before == zv.quality_report(base) and repr(after) == repr(zv.quality_report(current))
