"""Text formats: numbered lines of UTF-8 text, and the delimited formats
read from them (csv, tsv, and numbers separated by blanks or commas)."""
from __future__ import annotations

import csv
import re
from typing import Iterator, List, Optional, Tuple

from .errors import InputError, quote
from .formats import ReadOptions
from .rows import Block, Rows, finish
from .source import BLOCK_BYTES, Source

__all__ = ["text_lines", "floats", "read_delimited"]

_MAX_LINE = 64 << 20


def text_lines(source: Source, skip_comments: bool = True) -> Iterator[Tuple[int, str]]:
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
                raise InputError(f"{name}:{number + 1}: line longer than 64 MiB; not a text file of vectors")
    if parts:
        number += 1
        text = decode(b"".join(parts)).strip()
        if text and not (skip_comments and text.startswith("#")):
            yield number, text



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


def read_delimited(source: Source, separator: Optional[str], opts: ReadOptions) -> Iterator[Block]:
    lines = text_lines(source)
    names: Optional[List[str]] = None
    if opts.header:
        first = next(lines, None)
        if first is not None:
            names = _fields_of(first[1], separator)
    id_index = _id_index(source, opts, names)
    rows = Rows(source.name, "line", want_ids=id_index is not None)
    for number, text in lines:
        fields = _fields_of(text, separator)
        ident = None
        if id_index is not None:
            if id_index >= len(fields):
                raise rows.error(number, f"no id column {id_index + 1}: the line has {len(fields)} fields")
            ident = fields.pop(id_index)
        rows.add(number, floats(rows, number, fields), ident, fields)
        if rows.full():
            yield rows.take()
    yield from finish(rows)
