"""Arrow's formats: parquet files and Arrow IPC files or streams (feather
v2), whose vectors are a list or fixed-size-list column of numbers (and
whose ids, when asked for, another column).  Needs pyarrow and numpy."""
from __future__ import annotations

import importlib
import os
from typing import Any, Callable, Iterator, List, Optional

from .._extras import need
from .errors import InputError, quote
from .formats import ReadOptions
from .npy import listing
from .rows import Block, Rows, checked_block
from .source import Source, spool

__all__ = ["read_arrow"]


def read_arrow(source: Source, kind: str, opts: ReadOptions) -> Iterator[Block]:
    np = need("numpy", f"{source.name}: reading {kind} files", InputError)
    pa = need("pyarrow", f"{source.name}: reading parquet and arrow files", InputError)
    spooled = None if source.seekable_file else spool(source)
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
        rows = Rows(source.name, "row")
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
            raise InputError(f"{name}: no column {quote(wanted)}; columns: " + listing(schema.names))
        if not is_vector(schema.field(index)):
            raise InputError(f"{name}: column {quote(wanted)} is {schema.field(index).type}, not a list of numbers")
        return wanted
    candidates = [field.name for field in schema if is_vector(field)]
    if len(candidates) == 1:
        return str(candidates[0])
    if not candidates:
        raise InputError(f"{name}: no column holds lists of numbers; columns: " + listing(schema.names))
    raise InputError(f"{name}: several vector columns, choose one with --column: " + listing(candidates))


def _list_block(np: Any, pa: Any, rows: Rows, vectors: Any, first: int,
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
    return checked_block(np, rows.name, flat, first)._replace(ids=ids)
