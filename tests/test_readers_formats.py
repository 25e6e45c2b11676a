"""The embedding readers: every format gives the same binary32 batch (and
the ids it carries), compressed or not, from a file or standard input."""

import array
import gzip
import json
import struct
import subprocess
import sys

import pytest

import zovudaveviv as zv
from zovudaveviv.readers import InputError, ReadOptions, read_embeddings, sample_embeddings

ROWS = [[1.0, 0.0, 0.5], [0.0, 1.0, 0.25], [1.0, 1.0, -0.5], [0.5, -0.75, 0.125], [0.1, 0.2, 0.3]]
WORDS = ["king", "queen", "apple", "pear", "überall"]


def f32(rows):
    return [list(array.array("f", row)) for row in rows]


def rows_of(batch):
    return [list(map(float, row)) for row in batch.data]


def text_rows(rows, sep, words=None):
    lines = []
    for index, row in enumerate(rows):
        fields = [repr(x) for x in row]
        if words:
            fields.insert(0, words[index])
        lines.append(sep.join(fields))
    return "\n".join(lines) + "\n"


def vecs(rows, code, size):
    out = b""
    for row in rows:
        out += struct.pack("<i", len(row)) + array.array(code, row).tobytes()
    return out


def word2vec_binary(rows, words, count=None, dims=None, end=b"\n"):
    out = f"{len(rows) if count is None else count} {dims or len(rows[0])}\n".encode()
    for word, row in zip(words, rows):
        out += word.encode() + b" " + array.array("f", row).tobytes() + end
    return out


# (file name, contents, options, expected ids)
CASES = [
    ("b.csv", text_rows(ROWS, ","), {}, None),
    ("b.tsv", text_rows(ROWS, "\t"), {}, None),
    ("b.txt", "# comment\n\n" + text_rows(ROWS, " "), {}, None),
    (
        "b.csv",
        "id,x,y,z\n" + text_rows(ROWS, ",", WORDS),
        {"header": True, "id_column": "id"},
        WORDS,
    ),
    ("b.csv", text_rows(ROWS, ",", WORDS), {"id_column": "1"}, WORDS),
    (
        "b.csv",
        "\n".join(f'"{w}, jr",' + ",".join(map(repr, r)) for w, r in zip(WORDS, ROWS)) + "\n",
        {"id_column": "1"},
        [w + ", jr" for w in WORDS],
    ),
    ("b.vec", f"{len(ROWS)} 3\n" + text_rows(ROWS, " ", WORDS), {}, WORDS),
    ("glove.txt", text_rows(ROWS, " ", WORDS), {}, WORDS),
    ("w2v.txt", f"{len(ROWS)} 3\n" + text_rows(ROWS, " ", WORDS), {}, WORDS),
    ("b.bin", word2vec_binary(ROWS, WORDS), {}, WORDS),
    ("packed.bin", word2vec_binary(ROWS, WORDS, end=b""), {}, WORDS),
    ("b.fvecs", vecs(ROWS, "f", 4), {}, None),
    (
        "b.jsonl",
        "".join(json.dumps({"id": w, "embedding": r}) + "\n" for w, r in zip(WORDS, ROWS)),
        {},
        WORDS,
    ),
    ("b.jsonl", "".join(json.dumps(r) + "\n" for r in ROWS), {}, None),
    ("b.json", json.dumps(ROWS, indent=1), {}, None),
    ("b.data", text_rows(ROWS, ","), {"format": "csv"}, None),
    # DataFrame.to_csv(): an unnamed index column first, taken as the ids.
    (
        "pandas.csv",
        ",x,y,z\n" + text_rows(ROWS, ",", [str(i) for i in range(5)]),
        {"header": True, "id_column": "1"},
        [str(i) for i in range(5)],
    ),
]


def write(path, contents):
    if isinstance(contents, str):
        contents = contents.encode()
    if path.name.endswith(".gz"):
        contents = gzip.compress(contents)
    path.write_bytes(contents)
    return path


@pytest.mark.parametrize("gz", [False, True], ids=["plain", "gzip"])
@pytest.mark.parametrize(
    "name, contents, options, ids", CASES, ids=[f"{i}-{case[0]}" for i, case in enumerate(CASES)]
)
def test_every_text_and_binary_format(name, contents, options, ids, gz, tmp_path):
    path = write(tmp_path / (name + (".gz" if gz else "")), contents)
    batch = read_embeddings(str(path), ReadOptions(**options))
    assert (batch.rows, batch.dimensions) == (5, 3)
    assert rows_of(batch) == f32(ROWS)
    assert batch.ids == ids


INDEXED = text_rows(ROWS, ",", [str(i) for i in range(5)])
ADVICE = (
    "it looks like an index column; --id-column 1 to use it as ids, --no-index-check to keep it"
)
LATIN = b"3 2\nhello 1 2\ncaf\xe9 3 4\nna\xefve 5 7\n"
NOT_UTF8 = (
    "not UTF-8 (first: {}): their invalid bytes read as U+FFFD (--strict-utf8 refuses such a file)"
)

# What the readers say about files as other tools write them: (file name,
# contents, options, the error raised or the warning given, words read).
SAID = [
    (
        "pandas.csv",
        ",x,y,z\n" + INDEXED,
        {"header": True},
        InputError,
        "pandas.csv:1: the first column has no name: " + ADVICE,
        None,
    ),
    (
        "read-back.csv",
        "Unnamed: 0,x,y,z\n" + INDEXED,
        {"header": True},
        InputError,
        "read-back.csv:1: the first column has no name: " + ADVICE,
        None,
    ),
    (
        "indexed.csv",
        INDEXED,
        {},
        InputError,
        "indexed.csv: the first column is 0, 1, ..., 4: " + ADVICE,
        None,
    ),
    (
        "latin.vec",
        LATIN,
        {},
        zv.DataWarning,
        "latin.vec: 2 lines are " + NOT_UTF8.format("line 3"),
        ["hello", "caf\ufffd", "na\ufffdve"],
    ),
    ("latin.vec", LATIN, {"strict_utf8": True}, InputError, "latin.vec:3: not UTF-8 text", None),
    (
        "latin.bin",
        b"2 1\nok " + bytes(4) + b"\ncaf\xe9 " + bytes(4) + b"\n",
        {},
        zv.DataWarning,
        "latin.bin: 1 word is " + NOT_UTF8.format("row 2"),
        ["ok", "caf\ufffd"],
    ),
    # Headers that do not fit the records: refused, never read short or
    # with words read as float bits.
    (
        "count.bin",
        word2vec_binary(ROWS, WORDS, count=3),
        {},
        InputError,
        "count.bin: bytes left after the 3 vectors the header declares "
        "(do its count and 3 dimensions fit the file?)",
        None,
    ),
    (
        "dims.bin",
        word2vec_binary(ROWS, WORDS, dims=2),
        {},
        InputError,
        "dims.bin: row 1: the vector does not end where a word begins "
        "(does the header's 2 dimensions fit the records?)",
        None,
    ),
    (
        "huge.bin",
        b"10000000000000000000 3\nw " + bytes(12),
        {},
        InputError,
        "huge.bin: the header says 10000000000000000000 vectors of 3 dimensions, "
        "more than its 37 bytes hold",
        None,
    ),
    (
        "model.bin",
        b"\xba\x16\x4f\x2f\x0c\x00\x00\x00" + bytes(64),
        {},
        InputError,
        "model.bin: a fastText model, not word2vec vectors: read the .vec file fastText writes beside it "
        "(or load the model with gensim and save its vectors)",
        None,
    ),
]


@pytest.mark.parametrize(
    "name, contents, options, said, message, words",
    SAID,
    ids=[f"{i}-{case[0]}" for i, case in enumerate(SAID)],
)
def test_what_the_readers_say_about_files_of_other_tools(
    name, contents, options, said, message, words, tmp_path, monkeypatch
):
    monkeypatch.chdir(tmp_path)
    path = write(tmp_path / name, contents).name
    if said is InputError:
        with pytest.raises(InputError) as raised:
            read_embeddings(str(path), ReadOptions(**options))
        assert str(raised.value) == message
        return
    with pytest.warns(said) as caught:
        batch = read_embeddings(str(path), ReadOptions(**options))
    assert [str(warning.message) for warning in caught] == [message]
    assert batch.ids == words


def test_an_index_column_is_kept_when_asked(tmp_path):
    path = write(tmp_path / "indexed.csv", INDEXED)
    batch = read_embeddings(str(path), ReadOptions(index_check=False))
    assert rows_of(batch) == f32([[i] + row for i, row in enumerate(ROWS)])


@pytest.mark.parametrize("kind, code", [("bvecs", "B"), ("ivecs", "i")])
def test_integer_vecs(kind, code, tmp_path):
    rows = [[1, 2, 3], [250, 0, 7]] if code == "B" else [[1, -2, 3], [70000, 0, 7]]
    path = write(tmp_path / f"b.{kind}", vecs(rows, code, 0))
    assert rows_of(read_embeddings(str(path))) == f32(rows)


def test_a_json_array_longer_than_the_read_buffer(tmp_path):
    # Rows cross the reader's 1 MiB buffer many times; one row is 3 MiB.
    rows = [[float(i % 97) / 7.0 + j for j in range(16)] for i in range(20000)]
    rows.append([0.5] * 16)
    text = json.dumps(rows[:-1])[:-1] + ",\n[" + ", ".join(["0.5" + " " * 200000] * 16) + "]]"
    path = write(tmp_path / "b.json", text)
    batch = read_embeddings(str(path))
    assert rows_of(batch) == f32(rows)


def test_npy_and_npz(tmp_path):
    np = pytest.importorskip("numpy")
    values = np.asarray(ROWS, dtype=np.float64)
    np.save(tmp_path / "b.npy", values)
    np.save(tmp_path / "f.npy", np.asfortranarray(values))
    np.savez(tmp_path / "one.npz", values)
    np.savez(tmp_path / "many.npz", embeddings=values, other=np.zeros(2))
    np.savez(tmp_path / "keys.npz", a=values, b=values[:2])
    (tmp_path / "b.npy.gz").write_bytes(gzip.compress((tmp_path / "b.npy").read_bytes()))
    cases = [
        ("b.npy", {}),
        ("f.npy", {}),
        ("b.npy.gz", {}),
        ("one.npz", {}),
        ("many.npz", {}),
        ("keys.npz", {"key": "a"}),
    ]
    for name, options in cases:
        batch = read_embeddings(str(tmp_path / name), ReadOptions(**options))
        assert batch.data.dtype == np.float32, name
        assert rows_of(batch) == f32(ROWS), name
    with pytest.raises(InputError, match="choose one with --key: 'a', 'b'"):
        read_embeddings(str(tmp_path / "keys.npz"))


def test_a_null_parquet_id_is_refused_not_read_as_none(tmp_path):
    pytest.importorskip("numpy")
    pa = pytest.importorskip("pyarrow")
    import pyarrow.parquet as pq

    table = pa.table({"word": ["a", None], "vector": pa.array(ROWS[:2], pa.list_(pa.float32()))})
    pq.write_table(table, str(tmp_path / "n.parquet"))
    with pytest.raises(InputError) as raised:
        read_embeddings(str(tmp_path / "n.parquet"), ReadOptions(id_column="word"))
    assert str(raised.value).endswith("n.parquet: row 2: no id (a null in 'word')")


def test_parquet_and_arrow(tmp_path):
    pytest.importorskip("numpy")
    pa = pytest.importorskip("pyarrow")
    import pyarrow.parquet as pq

    table = pa.table(
        {
            "word": WORDS,
            "vector": pa.array(ROWS, type=pa.list_(pa.float64())),
            "fixed": pa.array(ROWS, type=pa.list_(pa.float32(), 3)),
        }
    )
    pq.write_table(table, str(tmp_path / "b.parquet"), row_group_size=2)
    with pa.ipc.new_file(str(tmp_path / "b.arrow"), table.schema) as writer:
        writer.write_table(table, max_chunksize=2)
    with pa.ipc.new_stream(str(tmp_path / "s.arrow"), table.schema) as writer:
        writer.write_table(table)
    for name in ("b.parquet", "b.arrow", "s.arrow"):
        for column in ("vector", "fixed"):
            batch = read_embeddings(
                str(tmp_path / name), ReadOptions(column=column, id_column="word")
            )
            assert rows_of(batch) == f32(ROWS), (name, column)
            assert batch.ids == WORDS
    with pytest.raises(InputError, match="several vector columns, choose one with --column"):
        read_embeddings(str(tmp_path / "b.parquet"))
    # Wide, as DataFrame.to_parquet() writes: one numeric column per
    # dimension (every one, or those named), pandas' stored index left out.
    wide = pa.table(
        {
            "x": [r[0] for r in ROWS],
            "y": pa.array([r[1] for r in ROWS], pa.float32()),
            "z": [r[2] for r in ROWS],
            "word": WORDS,
            "__index_level_0__": list(range(5)),
        }
    )
    pq.write_table(wide, str(tmp_path / "wide.parquet"), row_group_size=2)
    for options, expected in [
        ({"id_column": "word"}, ROWS),
        ({"columns": ("z", "x")}, [[r[2], r[0]] for r in ROWS]),
    ]:
        batch = read_embeddings(str(tmp_path / "wide.parquet"), ReadOptions(**options))
        assert rows_of(batch) == f32(expected), options
    assert batch.ids is None
    with pytest.raises(InputError, match="column 'word' is string, not numbers"):
        read_embeddings(str(tmp_path / "wide.parquet"), ReadOptions(columns=("x", "word")))
    ragged = pa.table({"v": pa.array([[1.0, 2.0], [1.0]], type=pa.list_(pa.float32()))})
    pq.write_table(ragged, str(tmp_path / "ragged.parquet"))
    with pytest.raises(InputError, match=r"ragged.parquet: row 2: row has 1 values, expected 2"):
        read_embeddings(str(tmp_path / "ragged.parquet"))


@pytest.mark.parametrize("compress", [False, True])
def test_standard_input(compress):
    data = text_rows(ROWS, ",").encode()
    if compress:
        data = gzip.compress(data)  # recognised by its magic number
    done = subprocess.run(
        [sys.executable, "-m", "zovudaveviv", "quality", "-", "--format", "csv", "--json"],
        input=data,
        capture_output=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["quality_score"] == zv.quality_score(ROWS)


def importable(name):
    try:
        __import__(name)
    except ImportError:
        return False
    return True


@pytest.mark.parametrize("missing", [["pyarrow"], ["numpy"], ["numpy", "pyarrow"]])
def test_parquet_names_its_extra_whatever_is_missing(missing, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    path = write(tmp_path / "b.parquet", b"PAR1").name
    for module in missing:
        monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(InputError) as raised:
        read_embeddings(str(path))
    # pyarrow is asked for first, so it is named whenever it is absent,
    # whether removed here or never installed.
    first = "pyarrow" if "pyarrow" in missing or not importable("pyarrow") else "numpy"
    assert str(raised.value) == (
        f"b.parquet: reading parquet and arrow files needs {first} "
        '(pip install "zovudaveviv[parquet]")'
    )


def test_standard_input_needs_a_format():
    done = subprocess.run(
        [sys.executable, "-m", "zovudaveviv", "quality", "-"],
        input=b"1,2\n",
        capture_output=True,
        text=False,
        timeout=300,
    )
    assert done.returncode == 2
    assert b"give the format of standard input with --format" in done.stderr


def test_without_numpy_batches_are_buffers(tmp_path):
    path = write(tmp_path / "b.csv", text_rows(ROWS, ","))
    code = (
        "import sys; sys.modules['numpy'] = None\n"
        "from zovudaveviv.readers import read_embeddings\n"
        "import zovudaveviv as zv\n"
        f"batch = read_embeddings({str(path)!r})\n"
        "print(type(batch.data[0]).__name__, zv.quality_score(batch.data))\n"
        f"read_embeddings({str(path.with_suffix('.npy'))!r})\n"
    )
    path.with_suffix(".npy").write_bytes(b"")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert done.stdout.split() == ["memoryview", repr(zv.quality_score(ROWS))]
    assert 'needs numpy (pip install "zovudaveviv[numpy]")' in done.stderr


def test_sampling_is_seeded_and_keeps_file_order(tmp_path):
    rows = [[float(i), float(i % 7), 1.0] for i in range(200)]
    path = str(write(tmp_path / "b.csv", text_rows(rows, ",")))
    first, total = sample_embeddings(path, 20, seed=3)
    again, _ = sample_embeddings(path, 20, seed=3)
    other, _ = sample_embeddings(path, 20, seed=4)
    assert total == 200 and first.rows == 20
    taken = [row[0] for row in rows_of(first)]
    assert taken == sorted(taken) and len(set(taken)) == 20
    assert rows_of(first) == rows_of(again) != rows_of(other)
    whole, total = sample_embeddings(path, 500, seed=3)
    assert (whole.rows, total) == (200, 200) and rows_of(whole) == f32(rows)
