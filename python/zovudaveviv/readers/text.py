"""Text formats: numbered lines of UTF-8 text, and the delimited formats
read from them (csv, tsv, and numbers separated by blanks or commas).

Bytes that are not UTF-8 are replaced by U+FFFD, with one warning naming
how many lines held them and the first: the words and ids they can be in
are only names of rows (a number they spoil is refused as malformed), and
word vector files in the wild hold a few words in Latin-1.
``strict_utf8`` refuses such a file instead."""

from __future__ import annotations

import csv
import re
import warnings
from typing import Iterator, List, Optional, Tuple

from .._checks import DataWarning
from .errors import InputError, quote
from .formats import ReadOptions
from .rows import Block, Rows, finish
from .source import BLOCK_BYTES, Source

__all__ = ["text_lines", "floats", "read_delimited", "Replaced"]

_MAX_LINE = 64 << 20


class Replaced:
    """Counts the lines (or words) whose bytes were not UTF-8 and warns once
    about them, naming the first."""

    def __init__(self, name: str, unit: str) -> None:
        self.name, self.unit = name, unit
        self.count = 0
        self.first = 0

    def decode(self, raw: bytes, number: int, strict: bool) -> str:
        try:
            return raw.decode("utf-8")
        except UnicodeDecodeError:
            if strict:
                raise InputError(f"{self.name}:{number}: not UTF-8 text") from None
        self.count += 1
        self.first = self.first or number
        return raw.decode("utf-8", "replace")

    def warn(self) -> None:
        if self.count:
            many = self.count != 1
            where = f"line {self.first}" if self.unit == "line" else f"row {self.first}"
            warnings.warn(
                f"{self.name}: {self.count:,} {self.unit}{'s' if many else ''} "
                f"{'are' if many else 'is'} not UTF-8 (first: {where}): their invalid bytes "
                "read as U+FFFD (--strict-utf8 "
                "refuses such a file)",
                DataWarning,
                stacklevel=2,
            )


def text_lines(
    source: Source, skip_comments: bool = True, strict: bool = False
) -> Iterator[Tuple[int, str]]:
    """Numbered lines of UTF-8 text, read in blocks; blank lines (and, with
    ``skip_comments``, lines starting with '#') are skipped.  A NUL byte or a
    line longer than 64 MiB ends the read: such a file is not text.  Bytes
    that are not UTF-8 are replaced (one warning at the end), or refused
    when ``strict``."""
    stream, name = source.stream, source.name
    parts: List[bytes] = []
    pending = 0
    number = 0
    first = True
    replaced = Replaced(name, "line")

    def decode(raw: bytes) -> str:
        nonlocal first
        text = replaced.decode(raw, number, strict)
        if first:
            first = False
            if text.startswith("\ufeff"):
                text = text[1:]
        return text

    while True:
        block = stream.read(BLOCK_BYTES)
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
                raise InputError(
                    f"{name}:{number + 1}: line longer than 64 MiB; not a text file of vectors"
                )
    if parts:
        number += 1
        text = decode(b"".join(parts)).strip()
        if text and not (skip_comments and text.startswith("#")):
            yield number, text
    replaced.warn()


def _fields_of(text: str, separator: Optional[str]) -> List[str]:
    if separator is None:
        return [field for field in _TXT_SEPARATOR.split(text) if field]
    if '"' in text:
        return [field.strip() for field in next(csv.reader([text], delimiter=separator))]
    return [field.strip() for field in text.split(separator)]


def floats(rows: Rows, number: int, fields: List[str]) -> List[float]:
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


def _id_index(source: Source, opts: ReadOptions, names: Optional[List[str]]) -> Optional[int]:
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


_INDEX_ADVICE = "--id-column 1 to use it as ids, --no-index-check to keep it"
_UNNAMED = re.compile(r"(Unnamed: 0)?")  # how pandas names a nameless index column read back


def read_delimited(source: Source, separator: Optional[str], opts: ReadOptions) -> Iterator[Block]:
    lines = text_lines(source, strict=opts.strict_utf8)
    names: Optional[List[str]] = None
    header_line = 0
    if opts.header:
        first = next(lines, None)
        if first is not None:
            header_line, text = first
            names = _fields_of(text, separator)
    id_index = _id_index(source, opts, names)
    # A first column that pandas' DataFrame.to_csv() wrote as the index:
    # unnamed in the header, or exactly 0, 1, ..., n - 1.
    index_like = opts.index_check and id_index is None
    if index_like and names is not None and len(names) > 1 and _UNNAMED.fullmatch(names[0]):
        raise InputError(
            f"{source.name}:{header_line}: the first column has no name: it looks "
            f"like an index column; {_INDEX_ADVICE}"
        )
    rows = Rows(source.name, "line", want_ids=id_index is not None)
    for number, text in lines:
        fields = _fields_of(text, separator)
        ident = None
        if id_index is not None:
            if id_index >= len(fields):
                raise rows.error(
                    number, f"no id column {id_index + 1}: the line has {len(fields)} fields"
                )
            ident = fields.pop(id_index)
        elif index_like:
            index_like = len(fields) > 1 and fields[0] == str(rows.count)
        rows.add(number, floats(rows, number, fields), ident, fields)
        if rows.full():
            yield rows.take()
    if index_like and rows.count > 1:
        raise InputError(
            f"{source.name}: the first column is 0, 1, ..., {rows.count - 1}: it "
            f"looks like an index column; {_INDEX_ADVICE}"
        )
    yield from finish(rows)
