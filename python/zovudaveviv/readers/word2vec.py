"""word2vec and GloVe files: the text form (an optional 'count dims' line,
then a word and its numbers a line) and the binary form (a 'count dims'
line, then a word, a blank and dims little-endian float32 each); the words
become the ids of the rows.  A .txt file is word2vec text when it starts
with a word (or a 'count dims' line and a word), else delimited numbers."""

from __future__ import annotations

import array
import sys
from typing import Iterator, Optional, Tuple

from .errors import InputError, quote
from .formats import ReadOptions
from .rows import Block, Rows, finish
from .source import BLOCK_BYTES, Source
from .text import Replaced, floats, read_delimited, text_lines

__all__ = ["read_txt", "read_word2vec", "read_word2vec_binary"]


def read_word2vec(source: Source, opts: ReadOptions) -> Iterator[Block]:
    rows = Rows(source.name, "line", want_ids=True)
    declared: Optional[Tuple[int, int, int]] = None
    for number, text in text_lines(source, skip_comments=False, strict=opts.strict_utf8):
        fields = text.split()
        if (
            declared is None
            and rows.count == 0
            and len(fields) == 2
            and all(field.isdigit() for field in fields)
        ):
            declared = (int(fields[0]), int(fields[1]), number)
            continue
        word = fields.pop(0)
        if declared is not None and len(fields) != declared[1]:
            raise rows.error(
                number,
                f"row has {len(fields)} values, the header (line {declared[2]}) says {declared[1]}",
            )
        rows.add(number, floats(rows, number, fields), word, fields)
        if rows.full():
            yield rows.take()
    if declared is not None and rows.count != declared[0]:
        raise InputError(
            f"{source.name}: the header says {declared[0]} vectors, the file holds {rows.count}"
        )
    yield from finish(rows)


# The first four bytes of a fastText model (its int32 magic number, little-endian).
_FASTTEXT_MAGIC = b"\xba\x16\x4f\x2f"


def read_word2vec_binary(source: Source, opts: ReadOptions) -> Iterator[Block]:
    stream, name = source.stream, source.name
    if stream.peek(4)[:4] == _FASTTEXT_MAGIC:
        raise InputError(
            f"{name}: a fastText model, not word2vec vectors: read the .vec file fastText "
            "writes beside it (or load the model with gensim and save its vectors)"
        )
    header = stream.readline(256)
    fields = header.split()
    if len(fields) != 2 or not all(field.isdigit() for field in fields):
        raise InputError(
            f"{name}:1: expected a word2vec header 'count dims', got {quote(header.decode('latin-1'), 40)}"
        )
    count, dims = int(fields[0]), int(fields[1])
    if count == 0 or dims == 0:
        raise InputError(f"{name}: empty file, no vectors (header {count} {dims})")
    record = 4 * dims
    # A count no file of this size could hold is refused before any row
    # (a short file is told where it ends, as it is read).
    if source.size is not None and count > source.size - len(header):
        raise InputError(
            f"{name}: the header says {count} vectors of {dims} dimensions, more than "
            f"its {source.size:,} bytes hold"
        )
    rows = Rows(name, "row", want_ids=True)
    replaced = Replaced(name, "word")
    buffer, at = b"", 0  # unread bytes are buffer[at:]
    newline: Optional[bool] = None  # whether the writer ends each vector with one
    for index in range(1, count + 1):
        # A word, a blank, then dims little-endian float32; writers put a
        # newline after each vector, which is skipped with the next word.
        while True:
            space = buffer.find(b" ", at)
            if space >= 0 and len(buffer) >= space + 1 + record:
                break
            if space < 0 and len(buffer) - at > 1 << 16:
                raise InputError(f"{name}: row {index}: no word (a word longer than 64 KiB)")
            more = stream.read(max(BLOCK_BYTES, record + 1))
            if not more:
                raise InputError(f"{name}: row {index}: file ends inside vector {index} of {count}")
            buffer, at = buffer[at:] + more, 0
        raw = buffer[at:space]
        if index > 1:
            # A vector ends where the next word begins, after the newline
            # the writer puts after each vector or after none: else the
            # dimension count does not fit the records, and floats would
            # be read as words and words as floats.
            ended = raw[:1] == b"\n"
            newline = ended if newline is None else newline
            if ended != newline or b"\n" in raw[1:]:
                raise InputError(
                    f"{name}: row {index - 1}: the vector does not end where a word begins "
                    f"(does the header's {dims} dimensions fit the records?)"
                )
        word = replaced.decode(raw.lstrip(b"\n"), index, opts.strict_utf8)
        values = array.array("f")
        values.frombytes(buffer[space + 1 : space + 1 + record])
        if sys.byteorder != "little":
            values.byteswap()
        at = space + 1 + record
        rows.add(index, values, word)
        if rows.full():
            yield rows.take()
    rest = buffer[at:]
    while len(rest) < 2:
        more = stream.read(2)
        if not more:
            break
        rest += more
    if rest not in (b"", b"\n"):
        raise InputError(
            f"{name}: bytes left after the {count} vectors the header declares "
            f"(do its count and {dims} dimensions fit the file?)"
        )
    replaced.warn()
    yield from finish(rows)


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def read_txt(source: Source, opts: ReadOptions) -> Iterator[Block]:
    # A .txt file is numbers unless its first line starts with a word (GloVe)
    # or is a 'count dims' header followed by such a line (word2vec).
    head = source.stream.peek(1 << 16)[: 1 << 16]
    lines = [
        line.strip()
        for line in head.split(b"\n")
        if line.strip() and not line.strip().startswith(b"#")
    ][:2]
    if lines and not opts.header and opts.id_column is None:
        first = lines[0].split()
        wordy = bool(first) and not _is_number(first[0].decode("utf-8", "replace"))
        header = len(first) == 2 and all(field.isdigit() for field in first)
        if wordy or (
            header
            and len(lines) == 2
            and not _is_number(lines[1].split()[0].decode("utf-8", "replace"))
        ):
            return read_word2vec(source, opts)
    return read_delimited(source, None, opts)
