"""Readers for the embedding files the command-line tool takes (TREC runs
and qrels are read natively, by zovudaveviv.evaluation).

Every problem with a file is raised as :class:`InputError`, whose message
names the file and, where there is one, the line ("data.csv:3: ...").  The
readers check everything the native module would otherwise trip over (rows
of different widths, non-numbers, non-finite values), so a batch they return
can be handed to it as it stands.
"""
from __future__ import annotations

import json
import math
import os
import re
from typing import Any, Dict, List, NamedTuple, Optional, Tuple

__all__ = [
    "InputError",
    "Embeddings",
    "EMBEDDING_SUFFIXES",
    "read_embeddings",
]


class InputError(Exception):
    """A file the tool cannot use; the message names the file and line."""


class Embeddings(NamedTuple):
    """A batch read from a file: the rows, their number and their width."""

    data: Any  # a list of lists of floats, or a 2-D numpy array
    rows: int
    dimensions: int


EMBEDDING_SUFFIXES = (".npy", ".json", ".jsonl", ".csv", ".tsv", ".txt")

_WHITESPACE = re.compile(r"\s*")
_TXT_SEPARATOR = re.compile(r"[\s,]+")


def _read_text(path: str) -> str:
    try:
        with open(path, "rb") as handle:
            raw = handle.read()
    except OSError as exc:
        raise InputError(f"{path}: cannot read: {exc.strerror or exc}") from None
    try:
        return raw.decode("utf-8-sig")
    except UnicodeDecodeError as exc:
        line = raw.count(b"\n", 0, exc.start) + 1
        raise InputError(f"{path}:{line}: not UTF-8 text") from None


def _lines(text: str) -> List[Tuple[int, str]]:
    """Numbered lines that hold something other than blanks or a # comment."""
    numbered = []
    for number, line in enumerate(text.split("\n"), start=1):
        stripped = line.strip()
        if stripped and not stripped.startswith("#"):
            numbered.append((number, stripped))
    return numbered


def _number(path: str, line: int, text: str, what: str = "number") -> float:
    try:
        value = float(text)
    except ValueError:
        shown = repr(text) if text else "(an empty field)"
        raise InputError(f"{path}:{line}: malformed {what} {shown}") from None
    if not math.isfinite(value):
        raise InputError(f"{path}:{line}: non-finite value {text!r}")
    return value


class _RowChecker:
    """Collects rows and insists that they all have the first row's width."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.rows: List[List[float]] = []
        self.width = 0
        self.first_line = 0

    def add(self, line: int, row: List[float]) -> None:
        if not row:
            raise InputError(f"{self.path}:{line}: empty vector")
        if not self.rows:
            self.width, self.first_line = len(row), line
        elif len(row) != self.width:
            raise InputError(
                f"{self.path}:{line}: row has {len(row)} values, expected "
                f"{self.width} like line {self.first_line}"
            )
        self.rows.append(row)

    def result(self) -> Embeddings:
        if not self.rows:
            raise InputError(f"{self.path}: empty file, no vectors")
        return Embeddings(self.rows, len(self.rows), self.width)


def _json_row(path: str, line: int, value: Any) -> List[float]:
    if isinstance(value, dict) and "embedding" in value:
        value = value["embedding"]
    if not isinstance(value, list):
        raise InputError(f"{path}:{line}: expected an array of numbers")
    row = []
    for item in value:
        if isinstance(item, bool) or not isinstance(item, (int, float)):
            raise InputError(f"{path}:{line}: malformed number {json.dumps(item)}")
        number = float(item)
        if not math.isfinite(number):
            raise InputError(f"{path}:{line}: non-finite value {item!r}")
        row.append(number)
    return row


def _read_jsonl(path: str) -> Embeddings:
    checker = _RowChecker(path)
    for line, text in _lines(_read_text(path)):
        try:
            value = json.loads(text)
        except ValueError as exc:
            raise InputError(f"{path}:{line}: malformed JSON ({exc})") from None
        checker.add(line, _json_row(path, line, value))
    return checker.result()


def _read_json(path: str) -> Embeddings:
    # The file is one array of rows.  Each row is decoded on its own so that
    # an error can name the line the row starts on.
    text = _read_text(path)
    decoder = json.JSONDecoder()
    checker = _RowChecker(path)
    line, seen = 1, 0

    def skip(position: int) -> int:
        nonlocal line, seen
        end = _WHITESPACE.match(text, position)
        assert end is not None
        position = end.end()
        line += text.count("\n", seen, position)
        seen = position
        return position

    position = skip(0)
    if position == len(text):
        return checker.result()
    if text[position] != "[":
        raise InputError(f"{path}:{line}: expected a JSON array of vectors")
    position = skip(position + 1)
    if text.startswith("]", position):
        position = skip(position + 1)
    else:
        while True:
            row_line = line
            try:
                value, position = decoder.raw_decode(text, position)
            except ValueError as exc:
                where = getattr(exc, "lineno", row_line)
                message = getattr(exc, "msg", str(exc))
                raise InputError(f"{path}:{where}: malformed JSON ({message})") from None
            line += text.count("\n", seen, position)
            seen = position
            checker.add(row_line, _json_row(path, row_line, value))
            position = skip(position)
            if text.startswith(",", position):
                position = skip(position + 1)
            elif text.startswith("]", position):
                position = skip(position + 1)
                break
            else:
                raise InputError(f"{path}:{line}: malformed JSON (expected ',' or ']')")
    if position != len(text):
        raise InputError(f"{path}:{line}: malformed JSON (extra data after the array)")
    return checker.result()


def _read_delimited(path: str, separator: Optional[str]) -> Embeddings:
    checker = _RowChecker(path)
    for line, text in _lines(_read_text(path)):
        if separator is None:
            fields = [field for field in _TXT_SEPARATOR.split(text) if field]
        else:
            fields = [field.strip() for field in text.split(separator)]
        checker.add(line, [_number(path, line, field) for field in fields])
    return checker.result()


def _read_npy(path: str) -> Embeddings:
    try:
        import numpy
    except ImportError:
        raise InputError(f"{path}: reading .npy files needs numpy (pip install numpy)") from None
    try:
        array = numpy.load(path, allow_pickle=False)
    except OSError as exc:
        raise InputError(f"{path}: cannot read: {exc.strerror or exc}") from None
    except ValueError as exc:
        raise InputError(f"{path}: not a readable .npy array ({exc})") from None
    if not isinstance(array, numpy.ndarray) or array.ndim != 2:
        shape = getattr(array, "shape", None)
        raise InputError(f"{path}: expected a 2-D array (rows, dimensions), got shape {shape}")
    if array.dtype.kind not in "iuf":
        raise InputError(f"{path}: expected a numeric array, got dtype {array.dtype}")
    rows, width = array.shape
    if rows == 0 or width == 0:
        raise InputError(f"{path}: empty array of shape {array.shape}, no vectors")
    if array.dtype.kind == "f":
        bad = numpy.argwhere(~numpy.isfinite(array))
        if len(bad):
            raise InputError(f"{path}: row {int(bad[0][0]) + 1}: non-finite value")
    return Embeddings(array, rows, width)


def read_embeddings(path: str) -> Embeddings:
    """Read a batch of embeddings, choosing the format by the file's suffix.

    ``.npy``: a 2-D numeric array (needs numpy).  ``.jsonl``: one JSON array
    of numbers a line (or an object with an "embedding" array).  ``.json``:
    one JSON array of such rows.  ``.csv``, ``.tsv``, ``.txt``: one vector a
    line, numbers separated by commas, tabs, or blanks and commas.  In the
    text formats blank lines and lines starting with ``#`` are skipped.
    """
    suffix = os.path.splitext(path)[1].lower()
    if suffix not in EMBEDDING_SUFFIXES:
        shown = suffix or "no suffix"
        raise InputError(
            f"{path}: unsupported file type ({shown}); expected one of "
            + ", ".join(EMBEDDING_SUFFIXES)
        )
    if not os.path.exists(path):
        raise InputError(f"{path}: cannot read: no such file")
    if suffix == ".npy":
        return _read_npy(path)
    if suffix == ".jsonl":
        return _read_jsonl(path)
    if suffix == ".json":
        return _read_json(path)
    return _read_delimited(path, {".csv": ",", ".tsv": "\t"}.get(suffix))
