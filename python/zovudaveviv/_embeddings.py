"""Readers for the embedding files the command-line tool takes, in the
common formats.

Every problem with a file is raised as :class:`InputError`, whose message
names the file and, where there is one, the line ("data.csv:3: ...") or the
row ("vectors.npy: row 7: ...").  The embedding readers stream: they read a
file in blocks of rows, check each row as it arrives (one width for all
rows, numbers only, every value finite once narrowed to binary32) and hand
the blocks on, so a reader never holds more than one block of its own and a
failure names the first bad line.  A batch they return can be handed to the
native module as it stands.

Formats are chosen by suffix (a trailing ``.gz`` is decompressed first), or
by name with ``format=``; ``-`` reads standard input and needs ``format=``.
numpy is needed for ``.npy``/``.npz`` and pyarrow for parquet and arrow; the
text formats and the ``*vecs`` and word2vec formats need neither.
"""
from __future__ import annotations

import array
import contextlib
import csv
import gzip
import importlib
import io
import json
import math
import os
import re
import shutil
import stat
import struct
import sys
import tempfile
import zlib
from typing import (
    Any,
    BinaryIO,
    Callable,
    Dict,
    Iterator,
    List,
    NamedTuple,
    Optional,
    Sequence,
    Tuple,
)

from ._readers import InputError

__all__ = [
    "Embeddings",
    "Block",
    "ReadOptions",
    "EMBEDDING_SUFFIXES",
    "FORMATS",
    "QUANTIZED_FORMAT_VERSION",
    "shown",
    "quote",
    "format_of",
    "iter_blocks",
    "read_embeddings",
    "sample_embeddings",
    "open_quantized",
    "check_regular",
    "read_candidates",
]


# ------------------------------------------------------------- messages

_SHORT = 80


def quote(text: Any, limit: int = _SHORT) -> str:
    """``text`` as a short quoted literal for an error line: repr-quoted (so
    control characters and newlines show as escapes) and cut to ``limit``
    characters of the original, with "..." when cut."""
    if not isinstance(text, (str, bytes)):
        text = str(text)
    if len(text) > limit:
        return repr(text[:limit]) + "..."
    return repr(text)


def shown(path: str) -> str:
    """A file name as an error line shows it: as given when it is short and
    printable, else quoted and cut (a name may hold newlines)."""
    if path == "-":
        return "<stdin>"
    if len(path) <= _SHORT and path.isprintable():
        return path
    return quote(path)


# -------------------------------------------------------------- formats

FORMATS: Dict[str, str] = {
    "npy": "a 2-D numeric array (rows, dimensions); needs numpy",
    "npz": "an array of a .npz archive (--key; needs numpy); also the int8 files of 'quantize'",
    "jsonl": 'one JSON array of numbers a line, or an object with an "embedding" array (and an "id")',
    "json": "one JSON array of such rows",
    "csv": "comma-separated numbers, one vector a line (--header, --id-column)",
    "tsv": "tab-separated numbers, one vector a line (--header, --id-column)",
    "txt": "numbers separated by blanks or commas; a word2vec text file is recognised",
    "word2vec": "word2vec/GloVe text: an optional 'count dims' line, then a word and its numbers a line",
    "word2vec-bin": "word2vec binary: a 'count dims' line, then a word, a blank and dims float32 each",
    "fvecs": "ANN-benchmark vectors: an int32 width then that many float32, per vector",
    "bvecs": "as fvecs with uint8 values",
    "ivecs": "as fvecs with int32 values",
    "parquet": "a list or fixed-size-list column (--column; needs pyarrow)",
    "arrow": "Arrow IPC file or stream (feather v2) with such a column (needs pyarrow)",
}

_SUFFIX_FORMAT = {
    ".npy": "npy",
    ".npz": "npz",
    ".jsonl": "jsonl",
    ".ndjson": "jsonl",
    ".json": "json",
    ".csv": "csv",
    ".tsv": "tsv",
    ".txt": "txt",
    ".vec": "word2vec",
    ".bin": "word2vec-bin",
    ".fvecs": "fvecs",
    ".bvecs": "bvecs",
    ".ivecs": "ivecs",
    ".parquet": "parquet",
    ".pq": "parquet",
    ".arrow": "arrow",
    ".feather": "arrow",
    ".ipc": "arrow",
}

EMBEDDING_SUFFIXES = tuple(_SUFFIX_FORMAT)

QUANTIZED_FORMAT_VERSION = 1
"""Version of the int8 ``.npz`` layout written by ``zovudaveviv quantize``."""


class ReadOptions(NamedTuple):
    """How to read an embedding file; every field has a default."""

    format: Optional[str] = None  # a key of FORMATS; None: by suffix
    key: Optional[str] = None  # the array of a .npz
    column: Optional[str] = None  # the vector column of parquet/arrow
    header: bool = False  # csv/tsv/txt: the first line names the columns
    id_column: Optional[str] = None  # csv/tsv/txt/parquet/arrow: a column of ids


class Embeddings(NamedTuple):
    """A batch read from a file: the rows, their number and their width, and
    the ids of the rows when the file has them (words, an id column)."""

    data: Any  # a 2-D float32 numpy array, or a list of rows (buffers of floats)
    rows: int
    dimensions: int
    ids: Optional[List[str]] = None


class Block(NamedTuple):
    """Rows as a reader hands them on: ``values`` holds ``rows * width``
    binary32 values row after row, as an ``array('f')`` or as a float32
    numpy array of shape (rows, width); ``first`` is the 1-based number of
    the block's first row in the file."""

    values: Any
    rows: int
    width: int
    first: int
    ids: Optional[List[str]]


def format_of(path: str, fmt: Optional[str] = None) -> Tuple[str, bool]:
    """The format of ``path`` and whether it is gzip-compressed."""
    name = os.path.basename(path)
    gz = name.lower().endswith(".gz")
    if gz:
        name = name[:-3]
    if fmt is not None:
        if fmt not in FORMATS:
            raise InputError(f"unknown format {quote(fmt)}; expected one of " + ", ".join(FORMATS))
        return fmt, gz
    if path == "-":
        raise InputError("<stdin>: give the format of standard input with --format")
    suffix = os.path.splitext(name)[1].lower()
    if suffix not in _SUFFIX_FORMAT:
        what = quote(suffix) if suffix else "no suffix"
        raise InputError(
            f"{shown(path)}: unsupported file type ({what[1:-1] if suffix.isprintable() and suffix else what}); "
            "expected one of " + ", ".join(EMBEDDING_SUFFIXES) + " (optionally .gz), or --format"
        )
    return _SUFFIX_FORMAT[suffix], gz


# ------------------------------------------------------------ opening


_BLOCK_BYTES = 1 << 20
_MAX_LINE = 64 << 20
_BLOCK_VALUES = 1 << 18  # values per block handed on by the row readers


class _Counting(io.RawIOBase):
    """Counts the bytes read from a stream, for progress on reading."""

    def __init__(self, stream: BinaryIO) -> None:
        super().__init__()
        self.stream = stream
        self.count = 0

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        data = self.stream.read(len(buffer))
        size = len(data)
        buffer[:size] = data
        self.count += size
        return size


class _Source:
    """An opened input: a buffered binary stream, its display name, its size
    when known (a regular file read uncompressed) and a byte counter."""

    def __init__(self, path: str, gz: bool) -> None:
        self.path = path
        self.name = shown(path)
        self.size: Optional[int] = None
        self.consumed = 0  # bytes known to be read, where the counter cannot see them
        self.gz = gz
        self._owned: List[Any] = []
        raw: BinaryIO
        if path == "-":
            raw = sys.stdin.buffer
        else:
            check_regular(path)
            try:
                raw = open(path, "rb")
            except OSError as exc:
                raise InputError(f"{self.name}: cannot read: {exc.strerror or exc}") from None
            self._owned.append(raw)
            self.size = os.fstat(raw.fileno()).st_size
        self.counter = _Counting(raw)
        stream: Any = io.BufferedReader(self.counter, _BLOCK_BYTES)
        if not gz and path == "-" and stream.peek(2)[:2] == b"\x1f\x8b":
            gz = True  # compressed standard input is recognised by its magic number
        if gz:
            stream = gzip.GzipFile(fileobj=stream, mode="rb")
            self.gz = True
        self.stream = stream
        self._owned.append(stream)

    @property
    def seekable_file(self) -> bool:
        return self.path != "-" and not self.gz

    def close(self) -> None:
        for handle in reversed(self._owned):
            try:
                handle.close()
            except Exception:  # noqa: BLE001 - closing after an error must not mask it
                pass


def check_regular(path: str) -> None:
    """Refuse what is not a regular file: reading a FIFO, a terminal or a
    device could block for ever.  ``-`` (standard input) is read on purpose
    and is not checked."""
    if path == "-":
        return
    try:
        mode = os.stat(path).st_mode
    except OSError as exc:
        what = "no such file" if isinstance(exc, FileNotFoundError) else (exc.strerror or str(exc))
        raise InputError(f"{shown(path)}: cannot read: {what}") from None
    if stat.S_ISDIR(mode):
        raise InputError(f"{shown(path)}: cannot read: is a directory")
    if not stat.S_ISREG(mode):
        kind = "a FIFO" if stat.S_ISFIFO(mode) else "not a regular file"
        raise InputError(
            f"{shown(path)}: refusing to read {kind} (it could block); "
            "pipe it to standard input and give '-' instead"
        )


def _spool(source: _Source) -> str:
    """Copy a stream that must be read with random access (a .npz, parquet
    or arrow file from standard input or gzip) into a temporary file."""
    handle, name = tempfile.mkstemp(prefix="zovudaveviv-", suffix=".spool")
    with os.fdopen(handle, "wb") as out:
        shutil.copyfileobj(source.stream, out, _BLOCK_BYTES)
    return name


# -------------------------------------------------------------- text


def _text_lines(source: _Source, skip_comments: bool = True) -> Iterator[Tuple[int, str]]:
    """Numbered lines of UTF-8 text, read in blocks; blank lines (and, with
    ``skip_comments``, lines starting with '#') are skipped.  A NUL byte or a
    line longer than 64 MiB ends the read: such a file is not text."""
    stream, name = source.stream, source.name
    parts: List[bytes] = []
    pending = 0
    number = 0
    first = True

    def decode(raw: bytes) -> str:
        nonlocal first
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError:
            raise InputError(f"{name}:{number}: not UTF-8 text") from None
        if first:
            first = False
            if text.startswith("\ufeff"):
                text = text[1:]
        return text

    while True:
        block = stream.read(_BLOCK_BYTES)
        if not block:
            break
        nul = block.find(b"\0")
        if nul >= 0:
            line = number + 1 + block.count(b"\n", 0, nul)
            raise InputError(f"{name}:{line}: NUL byte; this is binary data, not a text file")
        pieces = block.split(b"\n")
        tail = pieces.pop()
        for piece in pieces:
            if parts:
                parts.append(piece)
                piece = b"".join(parts)
                parts, pending = [], 0
            number += 1
            text = decode(piece).strip()
            if text and not (skip_comments and text.startswith("#")):
                yield number, text
        if tail:
            parts.append(tail)
            pending += len(tail)
            if pending > _MAX_LINE:
                raise InputError(f"{name}:{number + 1}: line longer than 64 MiB; not a text file of vectors")
    if parts:
        number += 1
        text = decode(b"".join(parts)).strip()
        if text and not (skip_comments and text.startswith("#")):
            yield number, text


_FLT_MAX = 3.4028234663852886e38


def _not_finite(name: str, where: str, text: str) -> InputError:
    try:
        value = float(text)
    except (ValueError, OverflowError):
        value = math.inf
    if math.isfinite(value):
        return InputError(
            f"{name}{where}: value {quote(text)} overflows binary32 (beyond 3.4028235e+38)"
        )
    return InputError(f"{name}{where}: non-finite value {quote(text)}")


class _Rows:
    """Collects checked rows into blocks of binary32 values.

    Every row must have the width of the first; every value must be a number
    that stays finite when narrowed to binary32.  Errors name the file and
    the line (text formats) or the row (binary formats).
    """

    def __init__(self, name: str, unit: str, want_ids: bool = False) -> None:
        self.name = name
        self.unit = unit  # "line": "file:3: ..."; "row": "file: row 3: ..."
        self.width = 0
        self.first_where = 0
        self.count = 0
        self.values = array.array("f")
        self.block_rows = 0
        self.block_first = 1
        self.want_ids = want_ids
        self.ids: List[str] = []

    def where(self, number: int) -> str:
        return f":{number}" if self.unit == "line" else f": row {number}"

    def error(self, number: int, message: str) -> InputError:
        return InputError(f"{self.name}{self.where(number)}: {message}")

    def add(self, number: int, row: Sequence[Any], ident: Optional[str] = None,
            texts: Optional[Sequence[str]] = None) -> None:
        """Add one row; ``texts`` are the fields as written, for messages."""
        size = len(row)
        if size != self.width:
            if size == 0:
                raise self.error(number, "empty vector")
            if self.count:
                raise self.error(
                    number,
                    f"row has {size} values, expected {self.width} like "
                    f"{self.unit} {self.first_where}",
                )
            self.width, self.first_where = size, number
        values = self.values
        start = len(values)
        try:
            values.extend(row)
        except OverflowError:
            del values[start:]
            bad = next(x for x in row if isinstance(x, int) and abs(x) > 2**1023)
            digits = len(str(abs(bad)))
            raise self.error(number, f"an integer of {digits} digits is too large for binary32") from None
        if not math.isfinite(sum(values[start:])):
            narrowed = values[start:]
            del values[start:]
            for index, value in enumerate(narrowed):
                if not math.isfinite(value):
                    text = texts[index] if texts is not None else repr(row[index])
                    raise _not_finite(self.name, self.where(number), text)
        self.count += 1
        self.block_rows += 1
        if self.want_ids:
            self.ids.append(ident if ident is not None else str(self.count))

    def full(self) -> bool:
        return len(self.values) >= _BLOCK_VALUES

    def take(self) -> Block:
        block = Block(self.values, self.block_rows, self.width, self.block_first,
                      self.ids if self.want_ids else None)
        self.values = array.array("f")
        self.ids = []
        self.block_first += self.block_rows
        self.block_rows = 0
        return block


def _fields_of(text: str, separator: Optional[str]) -> List[str]:
    if separator is None:
        return [field for field in _TXT_SEPARATOR.split(text) if field]
    if '"' in text:
        return [field.strip() for field in next(csv.reader([text], delimiter=separator))]
    return [field.strip() for field in text.split(separator)]


def _floats(rows: _Rows, number: int, fields: List[str]) -> List[float]:
    try:
        return list(map(float, fields))
    except ValueError:
        for field in fields:
            try:
                float(field)
            except ValueError:
                shown_field = quote(field) if field else "(an empty field)"
                raise rows.error(number, f"malformed number {shown_field}") from None
        raise


_TXT_SEPARATOR = re.compile(r"[\s,]+")


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def _id_index(source: _Source, opts: ReadOptions, names: Optional[List[str]]) -> Optional[int]:
    """The 0-based index of the id column: a 1-based number, or a name of
    the header line."""
    spec = opts.id_column
    if spec is None:
        return None
    if names is not None and spec in names:
        return names.index(spec)
    if spec.isdigit() and int(spec) >= 1:
        return int(spec) - 1
    if names is None:
        raise InputError(
            f"{source.name}: --id-column {quote(spec)} is neither a column number "
            "nor, without --header, a column name"
        )
    raise InputError(f"{source.name}: no column named {quote(spec)} in the header line")


def _read_delimited(source: _Source, separator: Optional[str], opts: ReadOptions) -> Iterator[Block]:
    lines = _text_lines(source)
    names: Optional[List[str]] = None
    if opts.header:
        first = next(lines, None)
        if first is not None:
            names = _fields_of(first[1], separator)
    id_index = _id_index(source, opts, names)
    rows = _Rows(source.name, "line", want_ids=id_index is not None)
    for number, text in lines:
        fields = _fields_of(text, separator)
        ident = None
        if id_index is not None:
            if id_index >= len(fields):
                raise rows.error(number, f"no id column {id_index + 1}: the line has {len(fields)} fields")
            ident = fields.pop(id_index)
        rows.add(number, _floats(rows, number, fields), ident, fields)
        if rows.full():
            yield rows.take()
    yield from _finish(rows)


def _finish(rows: _Rows) -> Iterator[Block]:
    if rows.block_rows:
        yield rows.take()
    if not rows.count:
        raise InputError(f"{rows.name}: empty file, no vectors")


def _read_txt(source: _Source, opts: ReadOptions) -> Iterator[Block]:
    # A .txt file is numbers unless its first line starts with a word (GloVe)
    # or is a 'count dims' header followed by such a line (word2vec).
    head = source.stream.peek(1 << 16)[: 1 << 16]
    lines = [line.strip() for line in head.split(b"\n")
             if line.strip() and not line.strip().startswith(b"#")][:2]
    if lines and not opts.header and opts.id_column is None:
        first = lines[0].split()
        wordy = bool(first) and not _is_number(first[0].decode("utf-8", "replace"))
        header = len(first) == 2 and all(field.isdigit() for field in first)
        if wordy or (header and len(lines) == 2 and not _is_number(
                lines[1].split()[0].decode("utf-8", "replace"))):
            return _read_word2vec(source)
    return _read_delimited(source, None, opts)


def _read_word2vec(source: _Source) -> Iterator[Block]:
    rows = _Rows(source.name, "line", want_ids=True)
    declared: Optional[Tuple[int, int, int]] = None
    for number, text in _text_lines(source, skip_comments=False):
        fields = text.split()
        if declared is None and rows.count == 0 and len(fields) == 2 and all(
                field.isdigit() for field in fields):
            declared = (int(fields[0]), int(fields[1]), number)
            continue
        word = fields.pop(0)
        if declared is not None and len(fields) != declared[1]:
            raise rows.error(number, f"row has {len(fields)} values, the header (line {declared[2]}) says {declared[1]}")
        rows.add(number, _floats(rows, number, fields), word, fields)
        if rows.full():
            yield rows.take()
    if declared is not None and rows.count != declared[0]:
        raise InputError(f"{source.name}: the header says {declared[0]} vectors, the file holds {rows.count}")
    yield from _finish(rows)


def _read_word2vec_binary(source: _Source) -> Iterator[Block]:
    stream, name = source.stream, source.name
    header = stream.readline(256)
    fields = header.split()
    if len(fields) != 2 or not all(field.isdigit() for field in fields):
        raise InputError(f"{name}:1: expected a word2vec header 'count dims', got {quote(header.decode('latin-1'), 40)}")
    count, dims = int(fields[0]), int(fields[1])
    if count == 0 or dims == 0:
        raise InputError(f"{name}: empty file, no vectors (header {count} {dims})")
    rows = _Rows(name, "row", want_ids=True)
    record = 4 * dims
    buffer, at = b"", 0  # unread bytes are buffer[at:]
    for index in range(1, count + 1):
        # A word, a blank, then dims little-endian float32; writers put a
        # newline after each vector, which is skipped with the next word.
        while True:
            space = buffer.find(b" ", at)
            if space >= 0 and len(buffer) >= space + 1 + record:
                break
            if space < 0 and len(buffer) - at > 1 << 16:
                raise InputError(f"{name}: row {index}: no word (a word longer than 64 KiB)")
            more = stream.read(max(_BLOCK_BYTES, record + 1))
            if not more:
                raise InputError(f"{name}: row {index}: file ends inside vector {index} of {count}")
            buffer, at = buffer[at:] + more, 0
        word = buffer[at:space].lstrip(b"\n").decode("utf-8", "replace")
        values = array.array("f")
        values.frombytes(buffer[space + 1: space + 1 + record])
        if sys.byteorder != "little":
            values.byteswap()
        at = space + 1 + record
        rows.add(index, values, word)
        if rows.full():
            yield rows.take()
    yield from _finish(rows)


def _read_vecs(source: _Source, kind: str) -> Iterator[Block]:
    # Per vector: a little-endian int32 width d, then d values (float32,
    # uint8 or int32).
    stream, name = source.stream, source.name
    code, size = {"fvecs": ("f", 4), "bvecs": ("B", 1), "ivecs": ("i", 4)}[kind]
    rows = _Rows(name, "row")
    number = 0
    while True:
        head = stream.read(4)
        if not head:
            break
        number += 1
        if len(head) < 4:
            raise rows.error(number, "file ends inside the width of the vector")
        (width,) = struct.unpack("<i", head)
        if width <= 0 or width > 1 << 24:
            raise rows.error(number, f"width {width} is not a plausible vector width")
        if rows.count and width != rows.width:
            raise rows.error(number, f"row has {width} values, expected {rows.width} like row {rows.first_where}")
        raw = stream.read(width * size)
        if len(raw) < width * size:
            raise rows.error(number, f"file ends inside the vector ({len(raw)} of {width * size} bytes)")
        values = array.array(code)
        values.frombytes(raw)
        if sys.byteorder != "little" and size > 1:
            values.byteswap()
        rows.add(number, values if code == "f" else array.array("f", values))
        if rows.full():
            yield rows.take()
    yield from _finish(rows)


def _json_row(rows: _Rows, number: int, value: Any) -> Tuple[List[Any], Optional[str]]:
    ident = None
    if isinstance(value, dict):
        if "id" in value and rows.want_ids:
            raw = value["id"]
            ident = raw if isinstance(raw, str) else json.dumps(raw)
        if "embedding" not in value:
            raise rows.error(number, 'expected an array of numbers or an object with an "embedding" array')
        value = value["embedding"]
    if not isinstance(value, list):
        raise rows.error(number, "expected an array of numbers")
    kinds = set(map(type, value))
    if not kinds <= {float, int}:
        bad = next(item for item in value if type(item) not in (float, int))
        text = json.dumps(bad)
        raise rows.error(number, f"malformed number {text[:40] + '...' if len(text) > 40 else text}")
    return value, ident


def _decode_json(rows: _Rows, number: int, text: str) -> Any:
    try:
        return json.loads(text)
    except RecursionError:
        raise rows.error(number, "malformed JSON (nested too deeply)") from None
    except ValueError as exc:
        message = getattr(exc, "msg", None) or str(exc)
        raise rows.error(number, f"malformed JSON ({quote(message, 60)[1:-1]})") from None


def _read_jsonl(source: _Source) -> Iterator[Block]:
    rows = _Rows(source.name, "line", want_ids=True)
    any_ids = False
    for number, text in _text_lines(source):
        value, ident = _json_row(rows, number, _decode_json(rows, number, text))
        any_ids = any_ids or ident is not None
        rows.add(number, value, ident)
        if rows.full():
            yield _drop_ids(rows.take(), any_ids)
    if rows.block_rows:
        yield _drop_ids(rows.take(), any_ids)
    if not rows.count:
        raise InputError(f"{rows.name}: empty file, no vectors")


def _drop_ids(block: Block, keep: bool) -> Block:
    return block if keep else block._replace(ids=None)


def _read_json(source: _Source) -> Iterator[Block]:
    # The file is one array of rows, decoded row by row from a buffer that is
    # refilled as needed, so that an error names the line the row starts on.
    rows = _Rows(source.name, "line")
    text_stream = io.TextIOWrapper(source.stream, encoding="utf-8-sig")
    decoder = json.JSONDecoder()
    buffer, position, line, eof = "", 0, 1, False

    def fill(amount: int) -> bool:
        nonlocal buffer, position, eof
        if eof:
            return False
        try:
            more = text_stream.read(amount)
        except UnicodeDecodeError:
            raise InputError(f"{rows.name}:{line}: not UTF-8 text") from None
        if not more:
            eof = True
            return False
        buffer = buffer[position:] + more
        position = 0
        return True

    def skip() -> None:
        nonlocal position, line
        while True:
            end = position
            while end < len(buffer) and buffer[end] in " \t\r\n":
                end += 1
            line += buffer.count("\n", position, end)
            position = end
            if position < len(buffer) or not fill(_BLOCK_BYTES):
                return

    def peek() -> str:
        return buffer[position] if position < len(buffer) else ""

    skip()
    if peek() == "":
        raise InputError(f"{rows.name}: empty file, no vectors")
    if peek() != "[":
        raise rows.error(line, "expected a JSON array of vectors")
    position += 1
    skip()
    if peek() == "]":
        position += 1
    else:
        while True:
            row_line = line
            amount = _BLOCK_BYTES
            while True:
                try:
                    value, end = decoder.raw_decode(buffer, position)
                    break
                except RecursionError:
                    raise rows.error(row_line, "malformed JSON (nested too deeply)") from None
                except ValueError as exc:
                    if fill(amount):
                        amount *= 2  # a longer row: read more before trying again
                        continue
                    where = row_line + buffer.count("\n", position, getattr(exc, "pos", position))
                    message = getattr(exc, "msg", str(exc))
                    raise rows.error(where, f"malformed JSON ({message})") from None
            line += buffer.count("\n", position, end)
            position = end
            row, _ = _json_row(rows, row_line, value)
            rows.add(row_line, row)
            if rows.full():
                yield rows.take()
            skip()
            if peek() == ",":
                position += 1
                skip()
            elif peek() == "]":
                position += 1
                break
            else:
                raise rows.error(line, "malformed JSON (expected ',' or ']')")
    skip()
    if peek() != "":
        raise rows.error(line, "malformed JSON (extra data after the array)")
    text_stream.detach()
    yield from _finish(rows)


# ------------------------------------------------------- numpy formats


def _numpy(name: str, what: str) -> Any:
    try:
        import numpy
    except ImportError:
        raise InputError(
            f"{name}: {what} needs numpy (pip install \"zovudaveviv[numpy]\")"
        ) from None
    return numpy


def _npy_header(np: Any, stream: Any, name: str) -> Tuple[Tuple[int, ...], bool, Any]:
    try:
        version = np.lib.format.read_magic(stream)
        if version == (1, 0):
            return tuple(np.lib.format.read_array_header_1_0(stream))
        if version == (2, 0):
            return tuple(np.lib.format.read_array_header_2_0(stream))
        reader = getattr(np.lib.format, "_read_array_header")
        return tuple(reader(stream, version))
    except (ValueError, OSError, EOFError, SyntaxError, TypeError, struct.error) as exc:
        text = str(exc)
        if "EOF" in text and "magic" in text:
            raise InputError(f"{name}: empty or truncated file, not a .npy array") from None
        raise InputError(f"{name}: not a readable .npy array ({quote(text, 60)[1:-1]})") from None


def _numeric_blocks(np: Any, name: str, array_like: Any,
                    source: Optional["_Source"] = None) -> Iterator[Block]:
    """Float32 blocks of a 2-D numeric array (a memory map, an array read
    from a stream), each checked for values that are not finite binary32.
    For a memory map, the share of ``source`` read so far is kept up to date
    for progress."""
    rows, width = array_like.shape
    step = max(1, (8 << 20) // max(1, width * 4))
    for start in range(0, rows, step):
        chunk = np.asarray(array_like[start:start + step])
        if source is not None and source.size:
            source.consumed = source.size * min(rows, start + step) // rows
        yield _checked_block(np, name, chunk, 1 + start)


def _checked_block(np: Any, name: str, chunk: Any, first: int) -> Block:
    with np.errstate(over="ignore", invalid="ignore"):
        narrowed = np.ascontiguousarray(chunk, dtype=np.float32)
    finite = np.isfinite(narrowed)
    if not finite.all():
        row, column = (int(x) for x in np.argwhere(~finite)[0])
        original = chunk[row, column]
        text = repr(float(original)) if np.isfinite(original) or chunk.dtype.kind == "f" else repr(original)
        raise _not_finite(name, f": row {first + row}", text)
    return Block(narrowed, narrowed.shape[0], narrowed.shape[1], first, None)


def _array_blocks(np: Any, name: str, stream: Any, data_bytes: Optional[int],
                  path: Optional[str] = None, source: Optional["_Source"] = None) -> Iterator[Block]:
    shape, fortran, dtype = _npy_header(np, stream, name)
    if len(shape) != 2:
        raise InputError(f"{name}: expected a 2-D array (rows, dimensions), got shape {shape}")
    if dtype.kind not in "iuf" or dtype.hasobject:
        raise InputError(f"{name}: expected a numeric array, got dtype {dtype}")
    rows, width = (int(x) for x in shape)
    if rows == 0 or width == 0:
        raise InputError(f"{name}: empty array of shape {tuple(shape)}, no vectors")
    need = rows * width * dtype.itemsize
    if data_bytes is not None:
        held = data_bytes - stream.tell()
        if held < need:
            raise InputError(
                f"{name}: the header claims shape {tuple(shape)} ({need} bytes of {dtype}) "
                f"but the file holds {held} bytes of data"
            )
    if path is not None and not fortran:
        mapped = np.memmap(path, dtype=dtype, mode="r", offset=stream.tell(), shape=(rows, width))
        yield from _numeric_blocks(np, name, mapped, source)
        return
    if fortran:
        pieces, held = [], 0
        while held < need:
            piece = stream.read(min(need - held, 8 << 20))
            if not piece:
                break
            pieces.append(piece)
            held += len(piece)
        raw = b"".join(pieces)
        if len(raw) < need:
            raise InputError(f"{name}: file ends after {len(raw)} of {need} bytes of data")
        whole = np.frombuffer(raw, dtype=dtype).reshape((rows, width), order="F")
        yield from _numeric_blocks(np, name, whole)
        return
    step = max(1, (8 << 20) // (width * dtype.itemsize))
    done = 0
    while done < rows:
        take = min(step, rows - done)
        raw = stream.read(take * width * dtype.itemsize)
        got = len(raw) // (width * dtype.itemsize)
        if got < take:
            raise InputError(f"{name}: file ends after {done + got} of {rows} rows")
        chunk = np.frombuffer(raw, dtype=dtype).reshape(take, width)
        yield _checked_block(np, name, chunk, done + 1)
        done += take


def _read_npy(source: _Source) -> Iterator[Block]:
    np = _numpy(source.name, "reading .npy files")
    if source.seekable_file:
        # A file on disk is memory-mapped once its header has been checked
        # against its size, so only the blocks being checked are read.
        with open(source.path, "rb") as handle:
            yield from _array_blocks(np, source.name, handle, source.size, source.path, source)
    else:
        yield from _array_blocks(np, source.name, source.stream, None)


class QuantizedFile:
    """The members of an int8 file written by ``quantize``, opened for
    streaming: the headers are checked; :meth:`chunks` yields (codes,
    scales, offsets) of consecutive rows."""

    def __init__(self, np: Any, archive: Any, name: str) -> None:
        self.np, self.archive, self.name = np, archive, name
        names = set(archive.namelist())
        try:
            with archive.open("format_version.npy") as member:
                version = np.lib.format.read_array(member, allow_pickle=False)
        except (KeyError, ValueError) as exc:
            raise InputError(f"{name}: not an int8 file of 'quantize' ({quote(str(exc), 60)[1:-1]})") from None
        if version.shape != () or version.dtype.kind not in "iu" or int(version) != QUANTIZED_FORMAT_VERSION:
            raise InputError(
                f"{name}: int8 file of format version {quote(str(version.tolist()), 20)}, "
                f"this version reads version {QUANTIZED_FORMAT_VERSION}"
            )
        for member in ("codes.npy", "scales.npy", "offsets.npy"):
            if member not in names:
                raise InputError(f"{name}: int8 file without its {member[:-4]!r} array")
        self.streams = [archive.open(member) for member in ("codes.npy", "scales.npy", "offsets.npy")]
        shapes = []
        for member, stream, kind in zip(("codes", "scales", "offsets"), self.streams, ("i1", "f4", "f4")):
            shape, fortran, dtype = _npy_header(np, stream, f"{name} ({member})")
            if dtype != np.dtype(kind) or fortran:
                raise InputError(f"{name}: {member} must be a C-ordered {np.dtype(kind)} array, got {dtype}")
            shapes.append(tuple(int(x) for x in shape))
        codes, scales, offsets = shapes
        if len(codes) != 2 or scales != codes[:1] or offsets != codes[:1]:
            raise InputError(
                f"{name}: codes of shape {codes} need scales and offsets of shape {codes[:1]}, "
                f"got {scales} and {offsets}"
            )
        self.rows, self.width = codes
        self.ids: Optional[List[str]] = None
        if "ids.npy" in names:
            with archive.open("ids.npy") as member:
                ids = np.lib.format.read_array(member, allow_pickle=False)
            if ids.shape != (self.rows,) or ids.dtype.kind != "U":
                raise InputError(f"{name}: ids must be {self.rows} strings")
            self.ids = ids.tolist()

    def chunks(self, rows_per_chunk: int) -> Iterator[Tuple[Any, Any, Any, int]]:
        np = self.np
        codes, scales, offsets = self.streams
        done = 0
        while done < self.rows:
            take = min(rows_per_chunk, self.rows - done)
            parts = []
            for stream, dtype, per_row in ((codes, np.int8, self.width), (scales, np.float32, 1),
                                           (offsets, np.float32, 1)):
                size = take * per_row * np.dtype(dtype).itemsize
                raw = stream.read(size)
                if len(raw) < size:
                    raise InputError(f"{self.name}: file ends after {done} of {self.rows} rows")
                parts.append(np.frombuffer(raw, dtype=dtype))
            yield parts[0].reshape(take, self.width), parts[1], parts[2], done + 1
            done += take

    def close(self) -> None:
        for stream in self.streams:
            stream.close()
        self.archive.close()


def open_quantized(path: str) -> QuantizedFile:
    """Open an int8 ``.npz`` written by ``quantize`` (numpy needed)."""
    name = shown(path)
    np = _numpy(name, "reading .npz files")
    import zipfile

    check_regular(path)
    try:
        archive = zipfile.ZipFile(path)
    except (zipfile.BadZipFile, OSError, EOFError) as exc:
        raise InputError(f"{name}: not a readable .npz archive ({quote(str(exc), 60)[1:-1]})") from None
    try:
        return QuantizedFile(np, archive, name)
    except BaseException:
        archive.close()
        raise


def _dequantized_blocks(np: Any, quantized: QuantizedFile) -> Iterator[Block]:
    from . import _jobs

    step = max(1, (8 << 20) // max(1, quantized.width * 4))
    for codes, scales, offsets, first in quantized.chunks(step):
        values = _jobs.dequantize_chunk(codes, scales, offsets)
        yield _checked_block(np, quantized.name, values, first)._replace(
            ids=quantized.ids[first - 1:first - 1 + len(codes)] if quantized.ids else None
        )


def _read_npz(source: _Source, opts: ReadOptions) -> Iterator[Block]:
    np = _numpy(source.name, "reading .npz files")
    import zipfile

    spooled = None if source.seekable_file else _spool(source)
    try:
        try:
            archive = zipfile.ZipFile(spooled or source.path)
        except (zipfile.BadZipFile, OSError, EOFError) as exc:
            raise InputError(f"{source.name}: not a readable .npz archive ({quote(str(exc), 60)[1:-1]})") from None
        with archive:
            keys = [member[:-4] for member in archive.namelist() if member.endswith(".npy")]
            if opts.key is None and "format_version" in keys and "codes" in keys:
                quantized = QuantizedFile(np, archive, source.name)
                yield from _dequantized_blocks(np, quantized)
                return
            if opts.key is not None:
                key = opts.key
                if key not in keys:
                    raise InputError(f"{source.name}: no array {quote(key)}; it holds " + _listing(keys))
            elif len(keys) == 1:
                key = keys[0]
            elif "embeddings" in keys:
                key = "embeddings"
            else:
                raise InputError(f"{source.name}: holds several arrays, choose one with --key: " + _listing(keys))
            info = archive.getinfo(key + ".npy")
            with archive.open(info) as member:
                yield from _array_blocks(np, source.name, member, info.file_size)
    finally:
        if spooled:
            os.unlink(spooled)


def _listing(keys: List[str]) -> str:
    text = ", ".join(quote(key, 30) for key in keys[:8])
    return text + (f" and {len(keys) - 8} more" if len(keys) > 8 else "") if keys else "no arrays"


# ------------------------------------------------------- arrow formats


def _pyarrow(name: str) -> Any:
    try:
        pyarrow = importlib.import_module("pyarrow")
    except ImportError:
        raise InputError(
            f"{name}: reading parquet and arrow files needs pyarrow "
            "(pip install \"zovudaveviv[parquet]\")"
        ) from None
    return pyarrow


def _read_arrow_like(source: _Source, kind: str, opts: ReadOptions) -> Iterator[Block]:
    np = _numpy(source.name, f"reading {kind} files")
    pa = _pyarrow(source.name)
    spooled = None if source.seekable_file else _spool(source)
    target = spooled or source.path
    try:
        try:
            if kind == "parquet":
                pq = importlib.import_module("pyarrow.parquet")

                handle = pq.ParquetFile(target)
                schema = handle.schema_arrow
            else:
                try:
                    reader = pa.ipc.open_file(target)
                    batches_of: Callable[[], Iterator[Any]] = lambda: (
                        reader.get_batch(i) for i in range(reader.num_record_batches))
                except pa.ArrowInvalid:
                    stream_reader = pa.ipc.open_stream(pa.memory_map(target))
                    reader = stream_reader
                    batches_of = lambda: iter(stream_reader)
                schema = reader.schema
        except (pa.ArrowException, OSError) as exc:
            raise InputError(f"{source.name}: not a readable {kind} file ({quote(str(exc), 60)[1:-1]})") from None
        column = _vector_column(pa, source.name, schema, opts.column)
        columns = [column] + ([opts.id_column] if opts.id_column is not None else [])
        for extra in columns[1:]:
            if schema.get_field_index(extra) < 0:
                raise InputError(f"{source.name}: no column {quote(extra)}")
        if kind == "parquet":
            batches = handle.iter_batches(batch_size=max(1, (1 << 21) // 384), columns=columns)
        else:
            batches = batches_of()
        rows = _Rows(source.name, "row")
        first = 1
        try:
            for batch in batches:
                if batch.num_rows == 0:
                    continue
                vectors = batch.column(batch.schema.get_field_index(column))
                ids = None
                if opts.id_column is not None:
                    raw_ids = batch.column(batch.schema.get_field_index(opts.id_column)).to_pylist()
                    ids = [value if isinstance(value, str) else str(value) for value in raw_ids]
                yield _list_block(np, pa, rows, vectors, first, ids)
                first += batch.num_rows
        except pa.ArrowException as exc:
            raise InputError(f"{source.name}: cannot read: {quote(str(exc), 60)[1:-1]}") from None
        if first == 1:
            raise InputError(f"{source.name}: empty file, no vectors")
    finally:
        if spooled:
            os.unlink(spooled)


def _vector_column(pa: Any, name: str, schema: Any, wanted: Optional[str]) -> str:
    def is_vector(field: Any) -> bool:
        kind = field.type
        if not (pa.types.is_list(kind) or pa.types.is_large_list(kind)
                or pa.types.is_fixed_size_list(kind)):
            return False
        value = kind.value_type
        return bool(pa.types.is_floating(value) or pa.types.is_integer(value))

    if wanted is not None:
        index = schema.get_field_index(wanted)
        if index < 0:
            raise InputError(f"{name}: no column {quote(wanted)}; columns: " + _listing(schema.names))
        if not is_vector(schema.field(index)):
            raise InputError(f"{name}: column {quote(wanted)} is {schema.field(index).type}, not a list of numbers")
        return wanted
    candidates = [field.name for field in schema if is_vector(field)]
    if len(candidates) == 1:
        return str(candidates[0])
    if not candidates:
        raise InputError(f"{name}: no column holds lists of numbers; columns: " + _listing(schema.names))
    raise InputError(f"{name}: several vector columns, choose one with --column: " + _listing(candidates))


def _list_block(np: Any, pa: Any, rows: _Rows, vectors: Any, first: int,
                ids: Optional[List[str]]) -> Block:
    pc = importlib.import_module("pyarrow.compute")

    if vectors.null_count:
        bad = int(np.flatnonzero(np.asarray(vectors.is_null()))[0])
        raise rows.error(first + bad, "missing vector (null)")
    lengths = np.asarray(pc.list_value_length(vectors), dtype=np.int64)
    width = rows.width or int(lengths[0])
    wrong = np.flatnonzero(lengths != width)
    if wrong.size:
        at = int(wrong[0])
        if lengths[at] == 0:
            raise rows.error(first + at, "empty vector")
        where = f"like row {rows.first_where}" if rows.count else "like row 1"
        if not rows.count and at == 0:
            where = ""
        raise rows.error(first + at, f"row has {int(lengths[at])} values, expected {width} {where}".rstrip())
    if width == 0:
        raise rows.error(first, "empty vector")
    if not rows.count:
        rows.width, rows.first_where = width, first
    values = vectors.flatten()
    if values.null_count:
        bad = int(np.flatnonzero(np.asarray(values.is_null()))[0]) // width
        raise rows.error(first + bad, "missing value (null)")
    flat = values.to_numpy(zero_copy_only=False).reshape(len(vectors), width)
    rows.count += len(vectors)
    return _checked_block(np, rows.name, flat, first)._replace(ids=ids)


@contextlib.contextmanager
def _reading(source: _Source) -> Iterator[None]:
    """Turns what can go wrong while reading into one line naming the file,
    and closes the file."""
    name = source.name
    try:
        yield
    except MemoryError:
        raise InputError(f"{name}: not enough memory to read it") from None
    except RecursionError:
        raise InputError(f"{name}: malformed data (nested too deeply)") from None
    except (OSError, EOFError, zlib.error) as exc:
        message = getattr(exc, "strerror", None) or str(exc) or type(exc).__name__
        raise InputError(f"{name}: cannot read: {quote(message, 60)[1:-1]}") from None
    finally:
        source.close()


# ------------------------------------------------------------ candidates


def read_candidates(path: str) -> List[Tuple[str, Dict[str, Any], Any]]:
    """Retrieval candidates, one JSON object a line: ``{"id": ..., "scores":
    {name: number, ...}, "embedding": [numbers]}``; ``.gz`` is decompressed
    and ``-`` reads standard input.  Scores and embeddings are checked to be
    finite in binary32; embeddings come back as buffers of binary32 values."""
    source = _Source(path, path.lower().endswith(".gz"))
    name = source.name
    candidates: List[Tuple[str, Dict[str, Any], Any]] = []
    rows = _Rows(name, "line")
    with _reading(source):
        for number, text in _text_lines(source):
            value = _decode_json(rows, number, text)
            if not isinstance(value, dict):
                raise rows.error(number, 'expected an object {"id", "scores", "embedding"}')
            missing = [key for key in ("id", "scores", "embedding") if key not in value]
            if missing:
                raise rows.error(number, "candidate without " + ", ".join(repr(key) for key in missing))
            ident = value["id"]
            if isinstance(ident, bool) or not isinstance(ident, (str, int)):
                raise rows.error(number, f"id must be a string, got {quote(json.dumps(ident), 40)}")
            scores = value["scores"]
            if not isinstance(scores, dict):
                raise rows.error(number, "scores must be an object of named numbers")
            checked: Dict[str, Any] = {}
            for key, score in scores.items():
                if isinstance(score, bool) or not isinstance(score, (int, float)):
                    raise rows.error(number, f"score {quote(key, 40)} is not a number")
                narrowed = array.array("f")
                try:
                    narrowed.append(score)
                except OverflowError:
                    narrowed.append(math.inf)
                if not math.isfinite(narrowed[0]):
                    raise _not_finite(name, f":{number}", repr(score))
                checked[key] = score
            embedding = value["embedding"]
            if not isinstance(embedding, list) or not embedding:
                raise rows.error(number, "embedding must be a non-empty array of numbers")
            row, _ = _json_row(rows, number, embedding)
            vector = _Rows(name, "line")
            vector.add(number, row)
            candidates.append((ident if isinstance(ident, str) else str(ident), checked, vector.values))
    if not candidates:
        raise InputError(f"{name}: empty file, no candidates")
    return candidates


# ----------------------------------------------------------- front door


def iter_blocks(path: str, opts: ReadOptions = ReadOptions(),
                progress: Optional[Callable[[int, int], None]] = None) -> Iterator[Block]:
    """The checked blocks of rows of an embedding file, in file order.

    ``progress(bytes_read, total_bytes)`` is called after each block when the
    file's size is known.
    """
    fmt, gz = format_of(path, opts.format)
    source = _Source(path, gz)
    name = source.name
    readers: Dict[str, Callable[[], Iterator[Block]]] = {
        "npy": lambda: _read_npy(source),
        "npz": lambda: _read_npz(source, opts),
        "jsonl": lambda: _read_jsonl(source),
        "json": lambda: _read_json(source),
        "csv": lambda: _read_delimited(source, ",", opts),
        "tsv": lambda: _read_delimited(source, "\t", opts),
        "txt": lambda: _read_txt(source, opts),
        "word2vec": lambda: _read_word2vec(source),
        "word2vec-bin": lambda: _read_word2vec_binary(source),
        "fvecs": lambda: _read_vecs(source, "fvecs"),
        "bvecs": lambda: _read_vecs(source, "bvecs"),
        "ivecs": lambda: _read_vecs(source, "ivecs"),
        "parquet": lambda: _read_arrow_like(source, "parquet", opts),
        "arrow": lambda: _read_arrow_like(source, "arrow", opts),
    }
    with _reading(source):
        width = 0
        for block in readers[fmt]():
            if width and block.width != width:
                raise InputError(
                    f"{name}: row {block.first} has {block.width} values, expected {width}"
                )
            width = block.width
            if progress is not None and source.size:
                progress(max(source.counter.count, source.consumed), source.size)
            yield block


def _assemble(blocks: List[Block], rows: int, width: int) -> Any:
    """One batch from blocks: a float32 numpy array when numpy is there,
    else a list of rows (memoryviews of one array of binary32 values)."""
    try:
        import numpy as np
    except ImportError:
        flat = array.array("f")
        for block in blocks:
            flat.extend(block.values)
        view = memoryview(flat)
        return [view[start:start + width] for start in range(0, rows * width, width)]
    if len(blocks) == 1:
        values = blocks[0].values
        return values if isinstance(values, np.ndarray) else np.frombuffer(values, np.float32).reshape(rows, width)
    if all(isinstance(block.values, array.array) for block in blocks):
        flat = blocks[0].values
        for block in blocks[1:]:
            flat.extend(block.values)
            block.values[:] = array.array("f")
        return np.frombuffer(flat, np.float32).reshape(rows, width)
    out = np.empty((rows, width), dtype=np.float32)
    at = 0
    for block in blocks:
        part = np.asarray(block.values, dtype=np.float32).reshape(block.rows, width)
        out[at:at + block.rows] = part
        at += block.rows
    return out


def read_embeddings(path: str, opts: ReadOptions = ReadOptions(),
                    progress: Optional[Callable[[int, int], None]] = None) -> Embeddings:
    """Read a whole batch of embeddings, choosing the format by the file's
    suffix (or ``opts.format``); see :data:`FORMATS`."""
    blocks: List[Block] = []
    rows, width = 0, 0
    ids: Optional[List[str]] = []
    try:
        for block in iter_blocks(path, opts, progress):
            blocks.append(block)
            rows += block.rows
            width = block.width
            if block.ids is None:
                ids = None
            elif ids is not None:
                ids.extend(block.ids)
        data = _assemble(blocks, rows, width)
    except MemoryError:
        raise InputError(f"{shown(path)}: not enough memory to hold its {rows} rows") from None
    return Embeddings(data, rows, width, ids or None)


def sample_embeddings(path: str, size: int, seed: int, opts: ReadOptions = ReadOptions(),
                      progress: Optional[Callable[[int, int], None]] = None,
                      ) -> Tuple[Embeddings, int]:
    """``size`` rows drawn at random (reservoir sampling with a
    ``random.Random(seed)``, so the same seed draws the same rows), kept in
    file order, and the number of rows of the file.  Only the sample is held
    in memory."""
    import random

    rng = random.Random(seed)
    kept: List[Tuple[int, Any, Optional[str]]] = []
    seen, width = 0, 0
    for block in iter_blocks(path, opts, progress):
        width = block.width
        values = block.values
        flat = isinstance(values, array.array)
        for offset in range(block.rows):
            if seen < size:
                slot = len(kept)
                kept.append((0, None, None))
            else:
                slot = rng.randrange(seen + 1)
                if slot >= size:
                    seen += 1
                    continue
            row = values[offset * width:(offset + 1) * width] if flat else values[offset].copy()
            ident = block.ids[offset] if block.ids is not None else None
            kept[slot] = (seen, row, ident)
            seen += 1
    kept.sort(key=lambda item: item[0])
    blocks = []
    for _, row, ident in kept:
        blocks.append(Block(row, 1, width, 0, None if ident is None else [ident]))
    ids = [str(item[2]) for item in kept] if kept and kept[0][2] is not None else None
    data = _assemble(blocks, len(kept), width) if kept else []
    return Embeddings(data, len(kept), width, ids), seen


