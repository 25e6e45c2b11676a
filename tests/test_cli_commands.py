"""The quantize, dequantize and rank commands, sampling, warnings, pictures
and paired drift, on small files."""

import dataclasses
import io
import json
import os
import random
import struct
import subprocess
import sys
import types

import pytest

import zovudaveviv as zv
from support.processes import run_cli
from zovudaveviv import cli
from zovudaveviv.cli import int8 as int8_command
from zovudaveviv.cli import render
from zovudaveviv.cli.quality import drift_reports
from zovudaveviv.readers import read_embeddings, sample_embeddings

np = pytest.importorskip("numpy")

WORDS = ["king", "queen", "man", "woman", "apple", "pear"]


def batch(rows=40, dims=6, seed=0):
    return np.random.default_rng(seed).standard_normal((rows, dims)).astype(np.float32)


def write_vec(path, values, words):
    lines = [f"{len(values)} {values.shape[1]}"]
    lines += [w + " " + " ".join(map(repr, row.tolist())) for w, row in zip(words, values)]
    path.write_text("\n".join(lines) + "\n")
    return path


# ------------------------------------------------------------- quantize


def expected_quantized(values):
    packed = zv.quantize_batch(values)
    return (
        np.array(packed["values"], dtype=np.int8),
        np.array([p["scale"] for p in packed["params"]], dtype=np.float32),
        np.array([p["offset"] for p in packed["params"]], dtype=np.float32),
    )


def test_quantize_writes_an_npz_numpy_reads_and_dequantize_inverts_it(tmp_path):
    values = batch(6, 5)
    write_vec(tmp_path / "w.vec", values, WORDS)
    done = run_cli("quantize", "w.vec", "w.npz", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "6 vectors of 5 dimensions -> w.npz" in done.stdout
    with np.load(tmp_path / "w.npz", allow_pickle=False) as stored:
        assert sorted(stored.files) == ["codes", "format_version", "ids", "offsets", "scales"]
        assert stored["format_version"] == 1 and stored["format_version"].dtype == np.int64
        codes, scales, offsets = expected_quantized(values)
        assert stored["codes"].dtype == np.int8 and stored["scales"].dtype == np.float32
        for name, expected in (("codes", codes), ("scales", scales), ("offsets", offsets)):
            assert stored[name].tobytes() == expected.tobytes(), name
        assert stored["ids"].tolist() == WORDS
    restored = np.array(zv.dequantize_batch(codes, scales, offsets), dtype=np.float32)
    for out in ("back.npy", "back.npz", "back.jsonl", "back.vec", "back.csv"):
        done = run_cli("dequantize", "w.npz", out, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        again = read_embeddings(str(tmp_path / out))
        assert np.asarray(again.data).tobytes() == restored.tobytes(), out
        assert again.ids == (WORDS if out in ("back.jsonl", "back.vec") else None), out
    with np.load(tmp_path / "back.npz") as stored:
        assert stored["ids"].tolist() == WORDS
    # quality reads an int8 file as the values it stands for
    report = json.loads(run_cli("quality", "w.npz", "--json", cwd=tmp_path).stdout)
    assert report["quality_score"] == zv.quality_score(restored)


def test_text_outputs_hold_the_shortest_text_of_each_value(tmp_path):
    # Shortest: no longer than numpy's shortest forms of the binary32 value
    # (positional or scientific), and read back to the same bits.
    rng = np.random.default_rng(5)
    edges = np.array(
        [
            0.0,
            -0.0,
            1.0,
            0.1,
            1e-5,
            2.0**-149,
            2.0**-126,
            3.4028235e38,
            -123456792.0,
            16777217.0,
            0.3,
        ],
        dtype=np.float32,
    )
    values = np.concatenate(
        [
            edges,
            rng.standard_normal(4000).astype(np.float32),
            rng.integers(0, 2**31, 4000).astype(np.uint32).view(np.float32),
        ]
    )
    values = values[np.isfinite(values)][:8000].reshape(-1, 8)
    lines = zv._engine.shortest_rows(values, ",")
    texts = [field for line in lines for field in line.split(",")]
    back = np.array([float(text) for text in texts], dtype=np.float32)
    assert back.tobytes() == values.tobytes()
    longer = [
        (text, x)
        for text, x in zip(texts, values.ravel())
        if len(text)
        > min(
            len(np.format_float_positional(x, unique=True, trim="-")),
            len(np.format_float_scientific(x, unique=True, trim="-")),
        )
    ]
    assert longer == []
    # dequantize writes them: far shorter than the 17 digits of a binary64 repr
    write_vec(tmp_path / "w.vec", batch(20, 16), [f"w{i}" for i in range(20)])
    assert run_cli("quantize", "w.vec", "w.npz", cwd=tmp_path).returncode == 0
    restored = read_embeddings(str(tmp_path / "w.npz")).data
    for out, separator in (("b.csv", ","), ("b.tsv", "\t"), ("b.txt", " ")):
        assert run_cli("dequantize", "w.npz", out, cwd=tmp_path).returncode == 0
        written = (tmp_path / out).read_text()
        assert written == "".join(
            line + "\n" for line in zv._engine.shortest_rows(restored, separator)
        )
    assert (tmp_path / "b.csv").stat().st_size < 0.65 * sum(
        len(",".join(map(repr, row))) + 1 for row in restored.tolist()
    )


def test_quantize_streams_in_chunks_with_identical_results(tmp_path, monkeypatch, capsys):
    values = batch(3000, 100, seed=5)  # more than one block of the reader
    (tmp_path / "b.csv").write_text("\n".join(",".join(map(repr, r)) for r in values.tolist()))
    monkeypatch.setattr(int8_command, "_CHUNK_VALUES", 777)  # many small chunks
    assert cli.main(["quantize", str(tmp_path / "b.csv"), str(tmp_path / "b.npz")]) == 0
    with np.load(tmp_path / "b.npz") as stored:
        for got, expected in zip(
            (stored["codes"], stored["scales"], stored["offsets"]), expected_quantized(values)
        ):
            assert got.tobytes() == expected.tobytes()


def test_a_failed_quantize_leaves_nothing_behind(tmp_path):
    rows = "\n".join(["1,2,3"] * 5000 + ["1,2,x"])
    (tmp_path / "b.csv").write_text(rows)
    (tmp_path / "old.npz").write_bytes(b"previous contents")
    for target in ("new.npz", "old.npz"):
        done = run_cli("quantize", "b.csv", target, cwd=tmp_path)
        assert done.returncode == 2 and "b.csv:5001: malformed number 'x'" in done.stderr
    assert sorted(os.listdir(tmp_path)) == ["b.csv", "old.npz"]
    assert (tmp_path / "old.npz").read_bytes() == b"previous contents"


def test_quantize_needs_numpy_in_one_line(tmp_path):
    (tmp_path / "b.csv").write_text("1,2\n3,4\n")
    code = (
        "import sys; sys.modules['numpy'] = None\nfrom zovudaveviv import cli\n"
        "sys.exit(cli.main(['quantize', 'b.csv', 'b.npz']))"
    )
    done = subprocess.run(
        [sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True
    )
    assert done.returncode == 2
    assert (
        done.stderr
        == 'zovudaveviv: error: quantize needs numpy (pip install "zovudaveviv[numpy]")\n'
    )


def int8_members(**changed):
    members = {
        "codes": np.zeros((2, 3), np.int8),
        "scales": np.ones(2, np.float32),
        "offsets": np.zeros(2, np.float32),
        "format_version": np.array(1, np.int64),
    }
    return {**members, **changed}


@pytest.mark.parametrize(
    "contents, message",
    [
        (b"", "not a readable .npz archive"),
        ({"embeddings": np.zeros((2, 2))}, "not an int8 file of 'quantize'"),
        # Nothing is unpickled.
        (
            int8_members(ids=np.array(["a", None], dtype=object)),
            "x.npz: ids must be 2 strings (Object arrays cannot be loaded when allow_pickle=False)",
        ),
        (
            int8_members(codes=np.zeros((2, 3), np.int8, order="F")),
            "x.npz: codes must be a C-ordered int8 array, got a Fortran-ordered int8 array",
        ),
    ],
    ids=["empty", "other-npz", "object-ids", "fortran-codes"],
)
def test_dequantize_refuses_other_files(contents, message, tmp_path):
    path = tmp_path / "x.npz"
    if isinstance(contents, dict):
        np.savez(path, **contents)
    else:
        path.write_bytes(contents)
    done = run_cli("dequantize", "x.npz", "y.npy", cwd=tmp_path)
    assert done.returncode == 2 and message in done.stderr and done.stderr.count("\n") == 1
    assert not (tmp_path / "y.npy").exists()


# ------------------------------------------------------------------ rank


CANDIDATES = [
    {"id": "a", "scores": {"bm25": 0.9, "semantic": 0.8}, "embedding": [1.0, 0.0]},
    {"id": "b", "scores": {"bm25": 0.9, "semantic": 0.8}, "embedding": [1.0, 0.0]},
    {
        "id": "c",
        "scores": {"bm25": 0.5, "semantic": 0.7, "recency": 1.0, "clicks": 3},
        "embedding": [0.0, 1.0],
    },
]


def test_rank(tmp_path):
    (tmp_path / "c.jsonl").write_text("".join(json.dumps(c) + "\n" for c in CANDIDATES))
    expected = zv.rank_and_diversify(
        [(c["id"], c["scores"], c["embedding"]) for c in CANDIDATES], 2
    )
    lines = run_cli("rank", "c.jsonl", "-k", "2", "--jsonl", cwd=tmp_path).stdout.splitlines()
    assert [json.loads(line) for line in lines] == expected
    document = json.loads(run_cli("rank", "c.jsonl", "--json", cwd=tmp_path).stdout)
    assert [r["document_id"] for r in document["results"]] == ["a", "c", "b"]
    table = run_cli("rank", "c.jsonl", cwd=tmp_path).stdout.splitlines()
    assert table[0] == "c.jsonl: 3 candidates, top 3"
    assert table[1].split() == [
        "rank",
        "id",
        "relevance",
        "diversity",
        "bm25",
        "semantic",
        "recency",
    ]
    assert table[4].split()[:2] == ["3", "b"]


@pytest.mark.parametrize(
    "line, message",
    [
        ('{"id": "a", "scores": {}}', "c.jsonl:1: candidate without 'embedding'"),
        (
            '{"id": "a", "scores": {"bm25": "x"}, "embedding": [1]}',
            "c.jsonl:1: score 'bm25' is not a number",
        ),
        (
            '{"id": "a", "scores": {"bm25": 1e39}, "embedding": [1]}',
            "c.jsonl:1: value '1e+39' overflows binary32",
        ),
        (
            '{"id": "a", "scores": {}, "embedding": [1, 1e39]}',
            "c.jsonl:1: value '1e+39' overflows binary32",
        ),
        ("[1, 2]", 'c.jsonl:1: expected an object {"id", "scores", "embedding"}'),
    ],
)
def test_rank_refuses_bad_candidates(line, message, tmp_path):
    (tmp_path / "c.jsonl").write_text(line + "\n")
    done = run_cli("rank", "c.jsonl", cwd=tmp_path)
    assert done.returncode == 2 and message in done.stderr and done.stderr.count("\n") == 1


# ------------------------------------------------- sampling and warnings


def test_quality_sample_is_labelled_an_estimate(tmp_path):
    values = batch(300, 4, seed=2)
    np.save(tmp_path / "b.npy", values)
    document = json.loads(
        run_cli("quality", "b.npy", "--sample", "50", "--seed", "9", "--json", cwd=tmp_path).stdout
    )
    assert document["estimate"] is True
    assert document["sample"] == {"rows": 50, "of": 300, "seed": 9}
    assert (document["rows"], document["file_rows"], document["pairs"]) == (50, 300, 1225)
    sample, _ = sample_embeddings(str(tmp_path / "b.npy"), 50, 9)
    assert document["quality_score"] == zv.quality_score(sample.data)
    table = run_cli("quality", "b.npy", "--sample", "50", "--seed", "9", cwd=tmp_path).stdout
    lines = table.splitlines()
    assert lines[0] == "b.npy: a random sample of 50 of 300 vectors of 4 dimensions, 1,225 pairs"
    assert lines[1].split() == ["metric", "estimate"]
    assert lines[-1] == "estimate from a random sample of 50 of 300 rows of b.npy (seed 9)"
    full = json.loads(
        run_cli(
            "quality", "b.npy", "--sample", "500", "--threads", "-1", "--json", cwd=tmp_path
        ).stdout
    )
    assert full["estimate"] is False and "sample" not in full
    assert full["quality_score"] == zv.quality_score(values)


@pytest.mark.parametrize(
    "rows, warning",
    [
        ("1,2\n", "b.csv: only 1 row: there are no pairs"),
        ("0,0\n2,1\n1,2\n", "b.csv: 1 row is all zeros (or too small to normalise in binary32)"),
        (
            "1e-30,0\n1,2\n2,1\n",
            "b.csv: 1 row is all zeros (or too small to normalise in binary32)",
        ),
        ("1,2\n3,4\n1,2\n1,2\n", "b.csv: 2 rows repeat an earlier row exactly (first: row 3)"),
        ("1e20,1\n1,2\n", "b.csv: 1 row has a squared length that overflows binary32"),
    ],
)
def test_warnings_for_batches_whose_numbers_mean_little(rows, warning, tmp_path):
    (tmp_path / "b.csv").write_text(rows)
    for extra in ([], ["--json"]):
        done = run_cli("quality", "b.csv", *extra, cwd=tmp_path)
        assert done.returncode == 0
        assert done.stderr.startswith("zovudaveviv: warning: " + warning), done.stderr
        assert done.stderr.count("\n") == 1
    clean = run_cli("quality", "b.csv", cwd=tmp_path, stdin=None)
    assert clean.returncode == 0


def test_no_warning_for_a_plain_batch(tmp_path):
    np.save(tmp_path / "b.npy", batch())
    assert run_cli("quality", "b.npy", cwd=tmp_path).stderr == ""


# ------------------------------------------------------------ pictures


def test_text_histogram(tmp_path):
    values = batch(30, 5, seed=4)
    np.save(tmp_path / "b.npy", values)
    document = json.loads(run_cli("quality", "b.npy", "--histogram", "--json", cwd=tmp_path).stdout)
    histogram = document["histogram"]["batch"]
    assert sum(histogram["counts"]) == histogram["pairs"] == 435 and not histogram["sampled"]
    assert len(histogram["edges"]) == 21 and histogram["edges"][0] == -1.0
    unit = values.astype(np.float64) / np.linalg.norm(values.astype(np.float64), axis=1)[:, None]
    sims = (unit @ unit.T)[np.triu_indices(30, 1)]
    assert histogram["counts"] == np.histogram(sims, bins=20, range=(-1, 1))[0].tolist()
    text = run_cli("quality", "b.npy", "--histogram", cwd=tmp_path).stdout
    assert "batch (b.npy): cosine similarity of all 435 pairs" in text
    assert text.count("\n  [") == 20


def test_histogram_samples_pairs_of_a_large_batch(tmp_path):
    from zovudaveviv.cli import pictures

    values = batch(1000, 3)
    first = pictures.pair_similarities(values, 1000, seed=1)
    assert first.sampled and first.pairs == 499500 and len(first.values) == pictures.MAX_PAIRS
    assert first.values == pictures.pair_similarities(values, 1000, seed=1).values


def png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


@pytest.mark.parametrize(
    "command, size",
    [
        (["quality", "a.npy"], (1040, 420)),  # similarities and variances
        (["drift", "a.npy", "b.npy", "--paired"], (1560, 420)),  # and the paired cosines
        (
            ["drift", "a.npy", "b.npy", "--test", "mmd", "--permutations", "50"],
            (1560, 420),
        ),  # the null
        (["drift", "a.npy", "b.npy", "--test", "ks"], (1560, 420)),  # the p-values
    ],
)
def test_plot(command, size, tmp_path):
    pytest.importorskip("matplotlib")
    np.save(tmp_path / "a.npy", batch(50, 8, seed=1))
    np.save(tmp_path / "b.npy", batch(50, 8, seed=2))
    done = run_cli(*command, "--plot", "p.png", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "plot: p.png"
    assert png_size(tmp_path / "p.png") == size
    assert sorted(os.listdir(tmp_path)) == ["a.npy", "b.npy", "p.png"]


@pytest.mark.parametrize("command", [["quality", "a.npy"], ["drift", "a.npy", "a.npy"]])
def test_plot_of_one_row_says_only_what_the_tool_says(command, tmp_path):
    # No pairs to draw: the tool's note on the single row, no numpy warning.
    pytest.importorskip("matplotlib")
    np.save(tmp_path / "a.npy", batch(1, 4))
    done = run_cli(*command, "--plot", "p.png", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    assert lines and all(
        line.startswith("zovudaveviv: warning: a.npy: only 1 row") for line in lines
    )
    assert png_size(tmp_path / "p.png")[0] > 0


@pytest.mark.parametrize("method", ["mmd", "ks"])
def test_drift_test_noise_floor_and_warnings(method, tmp_path):
    base = batch(60, 8, seed=3)
    np.save(tmp_path / "a.npy", base)
    np.save(tmp_path / "b.npy", base * 3.0 + 1.0)
    done = run_cli(
        "drift",
        "a.npy",
        "b.npy",
        "--paired",
        "--test",
        method,
        "--permutations",
        "99",
        "--seed",
        "2",
        "--alpha",
        "0.02",
        "--json",
        cwd=tmp_path,
    )
    assert done.returncode == 0, done.stderr
    document = json.loads(done.stdout)
    want = zv.drift_test(base, base * 3.0 + 1.0, method=method, permutations=99, seed=2, alpha=0.02)
    assert want.drifted
    assert document["test"] == json.loads(json.dumps({**dataclasses.asdict(want), "drifted": True}))
    order = random.Random(2).sample(range(60), 60)
    assert document["noise_floor"] == zv.drift(base[order[:30]], base[order[30:]])
    assert "normalise both or neither" in done.stderr
    assert "a.npy and b.npy carry no row ids, so the row order could not be checked" in done.stderr
    text = run_cli(
        "drift", "a.npy", "a.npy", "--test", method, "--permutations", "99", cwd=tmp_path
    )
    assert text.stderr == ""
    assert "drift: 0.0000 (the baseline's split-half drift is" in text.stdout
    assert text.stdout.splitlines()[-1] == "decision at alpha 0.05: no drift detected" + (
        " (0 of 8 dimensions drifted, 0.0%)" if method == "ks" else ""
    )


def test_plot_needs_matplotlib_before_any_work(tmp_path):
    np.save(tmp_path / "a.npy", batch())
    code = (
        "import sys; sys.modules['matplotlib'] = None\nfrom zovudaveviv import cli\n"
        "sys.exit(cli.main(['quality', 'a.npy', '--plot', 'p.png']))"
    )
    done = subprocess.run(
        [sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True
    )
    assert (done.returncode, done.stdout) == (2, "")
    assert (
        done.stderr
        == 'zovudaveviv: error: --plot needs matplotlib (pip install "zovudaveviv[plot]")\n'
    )


# ---------------------------------------------------------- paired drift


def reference_neighbours(values, k):
    """Each row's k nearest by cosine (double, rounded to binary32), ties by index."""
    unit = values.astype(np.float64)
    norms = np.linalg.norm(unit, axis=1)
    norms[norms == 0] = 1
    unit /= norms[:, None]
    out = []
    for i in range(len(unit)):
        sims = [(float(np.float32(unit[i] @ unit[j])), j) for j in range(len(unit)) if j != i]
        sims.sort(key=lambda item: (-item[0], item[1]))
        out.append({j for _, j in sims[:k]})
    return out


def test_paired_drift_against_a_reference():
    base = batch(60, 5, seed=3)
    base[10] = base[11] = base[12]  # ties, broken by index
    current = base + batch(60, 5, seed=4) * 0.3
    result = zv.paired_drift(base, current, neighbours=4)
    assert result == zv.paired_drift(base, current, neighbours=4)
    before, after = reference_neighbours(base, 4), reference_neighbours(current, 4)
    overlap = sum(len(a & b) / 4 for a, b in zip(before, after)) / 60
    assert result.neighbour_overlap == pytest.approx(overlap, abs=1e-12)
    b64, c64 = base.astype(np.float64), current.astype(np.float64)
    cosines = (b64 * c64).sum(1) / np.linalg.norm(b64, axis=1) / np.linalg.norm(c64, axis=1)
    assert result.mean_cosine == pytest.approx(cosines.mean(), abs=1e-12)
    assert result.cosine_quantiles["median"] == pytest.approx(np.median(cosines), abs=1e-12)
    assert (result.rows, result.neighbours) == (60, 4)


def test_paired_drift_sees_a_rotated_space_that_summary_drift_misses():
    base = batch(200, 16, seed=6)
    rotation, _ = np.linalg.qr(np.random.default_rng(7).standard_normal((16, 16)))
    rotated = (base.astype(np.float64) @ rotation).astype(np.float32)
    shuffled = base[np.random.default_rng(8).permutation(200)]
    assert zv.drift(base, rotated) < 0.01
    moved = zv.paired_drift(base, rotated)
    assert moved.mean_cosine < 0.5 and moved.neighbour_overlap > 0.95
    unrelated = zv.paired_drift(base, shuffled)
    assert unrelated.neighbour_overlap < 0.2
    wider = zv.paired_drift(base, np.hstack([base, base]))
    assert wider.mean_cosine is None and wider.neighbour_overlap == 1.0
    with pytest.raises(ValueError, match="same rows"):
        zv.paired_drift(base, base[:10])


def test_drift_paired_command(tmp_path):
    base, current = batch(20, 4, seed=1), batch(20, 4, seed=2)
    write_vec(tmp_path / "a.vec", base, [f"w{i}" for i in range(20)])
    write_vec(tmp_path / "b.vec", current, [f"w{i}" for i in range(20)])
    write_vec(tmp_path / "c.vec", current, [f"v{i}" for i in range(20)])
    document = json.loads(
        run_cli(
            "drift", "a.vec", "b.vec", "--paired", "--neighbours", "3", "--json", cwd=tmp_path
        ).stdout
    )
    assert document["paired"] == json.loads(
        json.dumps(dataclasses.asdict(zv.paired_drift(base, current, neighbours=3)))
    )
    assert document["drift"] == zv.drift(base, current)
    table = run_cli("drift", "a.vec", "b.vec", "--paired", cwd=tmp_path).stdout
    assert "paired: row i of the baseline against row i of the current batch, 20 rows" in table
    assert "neighbour overlap (10 nearest): " in table
    done = run_cli("drift", "a.vec", "c.vec", "--paired", cwd=tmp_path)
    assert done.returncode == 2
    assert "row 1 is 'w0' in a.vec and 'v0' in c.vec" in done.stderr
    np.save(tmp_path / "short.npy", base[:5])
    done = run_cli("drift", "a.vec", "short.npy", "--paired", cwd=tmp_path)
    assert done.returncode == 2 and "a.vec has 20 rows and short.npy 5" in done.stderr


# -------------------------------------------------------------- progress


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_progress_draws_only_on_a_terminal_and_clears_its_line(monkeypatch):
    clock = iter([0.0, 0.05, 0.2, 0.25, 0.3] + [1.0] * 10)
    monkeypatch.setattr(render, "time", types.SimpleNamespace(monotonic=lambda: next(clock)))
    screen = Terminal()
    with render.Progress("work", stream=screen) as bar:
        bar(1, 4)  # too soon after the start: nothing drawn for short work
        bar(2, 4)  # drawn
        bar(3, 4)  # within a tenth of a second of the last: skipped
        bar(4, 4)  # the end is always drawn
    frames = screen.getvalue().split("\r")[1:]
    assert [frame.split("]")[1].split()[0] for frame in frames[:-1]] == ["50%", "100%"]
    assert frames[-1] == "\x1b[K"
    quiet = io.StringIO()
    with render.Progress("work", stream=quiet) as bar:
        bar(1, 2)
    assert quiet.getvalue() == ""


@pytest.mark.parametrize(
    "value, shown",
    [
        (0.5, "0.5000"),
        (0.0, "0.0000"),
        (-0.0, "-0.0000"),
        (0.0002031, "0.000203"),
        (-9.74e-05, "-9.74e-05"),
        (1.19e-07, "1.19e-07"),
        (0.001, "0.0010"),
        (1249975000, "1,249,975,000"),
        (3, "3"),
        (True, "True"),
        ("doc-1", "doc-1"),
    ],
)
def test_tables_show_small_values_in_significant_digits_and_counts_grouped(value, shown):
    assert render.fmt(value) == shown


@pytest.mark.parametrize(
    "done, total, unit, now, line",
    [
        (
            25,
            100,
            "pairs",
            2.0,
            "job [#######.......................]  25%  12 pairs/s  2.0 s, 6.0 s left",
        ),
        (
            5 * 10**8,
            10**9,
            "pairs",
            100.0,
            "job [###############...............]  50%  5.0 M pairs/s  1 min 40 s, 1 min 40 s left",
        ),
        (
            50 * 10**6,
            50 * 10**6,
            "B",
            2.0,
            "job [##############################] 100%  25.0 MB/s  2.0 s",
        ),
        (0, 10, "rows", 0.5, "job [..............................]   0%  0.5 s"),
    ],
)
def test_progress_shows_the_rate_and_the_time_left(done, total, unit, now, line):
    bar = render.Progress("job", stream=io.StringIO(), unit=unit)
    bar.started = 0.0
    assert bar.line(done, total, now) == line


def test_progress_of_the_batch_work():
    values = batch(30, 4)
    seen = []
    report = zv.quality_report(values, progress=lambda done, total: seen.append((done, total)))
    assert report == zv.quality_report(values)
    assert seen[-1][0] == seen[-1][1] and [d for d, _ in seen] == sorted(d for d, _ in seen)
    seen.clear()
    before, after, value = drift_reports(values, values[:10], lambda d, t: seen.append((d, t)))
    assert value == zv.drift(values, values[:10]) and after == zv.quality_report(values[:10])
    assert seen[-1][0] == seen[-1][1]


def test_paired_drift_docstring_examples_hold():
    import doctest

    from zovudaveviv import _paired

    assert doctest.testmod(_paired).failed == 0


@pytest.mark.parametrize("target", ["out.npy", "out.npz", "out.jsonl"])
def test_a_failed_dequantize_leaves_nothing_behind(target, tmp_path):
    import zipfile

    from zovudaveviv._output import npy_header

    # An int8 file whose codes end after 6 of the 10 rows its header claims.
    with zipfile.ZipFile(tmp_path / "bad.npz", "w") as archive:
        archive.writestr("codes.npy", npy_header("|i1", (10, 4)) + bytes(24))
        for member in ("scales", "offsets"):
            archive.writestr(member + ".npy", npy_header("<f4", (10,)) + bytes(40))
        archive.writestr("format_version.npy", npy_header("<i8", ()) + (1).to_bytes(8, "little"))
    done = run_cli("dequantize", "bad.npz", target, cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr == "zovudaveviv: error: bad.npz: file ends after 0 of 10 rows\n"
    assert os.listdir(tmp_path) == ["bad.npz"]
