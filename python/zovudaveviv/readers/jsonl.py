"""JSON formats: JSON lines (an array of numbers a line, or an object with
an "embedding" array and an "id") and one JSON array of such rows, decoded
row by row so that an error names the line the row starts on."""

from __future__ import annotations

import io
import json
from typing import Any, Iterator, List, Optional, Tuple

from .errors import InputError, quote
from .formats import ReadOptions
from .rows import Block, Rows, finish
from .source import BLOCK_BYTES, Source
from .text import text_lines

__all__ = ["json_row", "decode_json", "read_jsonl", "read_json"]


def json_row(rows: Rows, number: int, value: Any) -> Tuple[List[Any], Optional[str]]:
    ident = None
    if isinstance(value, dict):
        if "id" in value and rows.want_ids:
            raw = value["id"]
            ident = raw if isinstance(raw, str) else json.dumps(raw)
        if "embedding" not in value:
            raise rows.error(
                number, 'expected an array of numbers or an object with an "embedding" array'
            )
        value = value["embedding"]
    if not isinstance(value, list):
        raise rows.error(number, "expected an array of numbers")
    kinds = set(map(type, value))
    if not kinds <= {float, int}:
        bad = next(item for item in value if type(item) not in (float, int))
        text = json.dumps(bad)
        raise rows.error(
            number, f"malformed number {text[:40] + '...' if len(text) > 40 else text}"
        )
    return value, ident


def decode_json(rows: Rows, number: int, text: str) -> Any:
    try:
        return json.loads(text)
    except RecursionError:
        raise rows.error(number, "malformed JSON (nested too deeply)") from None
    except ValueError as exc:
        message = getattr(exc, "msg", None) or str(exc)
        raise rows.error(number, f"malformed JSON ({quote(message, 60)[1:-1]})") from None


def read_jsonl(source: Source, opts: ReadOptions) -> Iterator[Block]:
    rows = Rows(source.name, "line", want_ids=True)
    any_ids = False
    for number, text in text_lines(source, strict=opts.strict_utf8):
        value, ident = json_row(rows, number, decode_json(rows, number, text))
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


def read_json(source: Source) -> Iterator[Block]:
    # The file is one array of rows, decoded row by row from a buffer that is
    # refilled as needed, so that an error names the line the row starts on.
    rows = Rows(source.name, "line")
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
            if position < len(buffer) or not fill(BLOCK_BYTES):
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
            amount = BLOCK_BYTES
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
            row, _ = json_row(rows, row_line, value)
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
    yield from finish(rows)
