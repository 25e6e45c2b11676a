"""Arrow's formats: parquet files and Arrow IPC files or streams (feather
v2), whose vectors are a list or fixed-size-list column of numbers, or
"wide": one numeric column per dimension, as pandas' ``to_parquet()``
writes a DataFrame (and whose ids, when asked for, another column).
Needs pyarrow and numpy, which the extra ``parquet`` installs together."""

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
    what = f"{source.name}: reading parquet and arrow files"
    pa = need("pyarrow", what, InputError, extra="parquet")
    np = need("numpy", what, InputError, extra="parquet")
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
                        reader.get_batch(i) for i in range(reader.num_record_batches)
                    )
                except pa.ArrowInvalid:
                    stream_reader = pa.ipc.open_stream(pa.memory_map(target))
                    reader = stream_reader
                    batches_of = lambda: iter(stream_reader)
                schema = reader.schema
        except (pa.ArrowException, OSError) as exc:
            raise InputError(
                f"{source.name}: not a readable {kind} file ({quote(str(exc), 60)[1:-1]})"
            ) from None
        wide = _wide_columns(pa, source.name, schema, opts)
        column = wide[0] if wide else _vector_column(pa, source.name, schema, opts.column)
        columns = (wide or [column]) + ([opts.id_column] if opts.id_column is not None else [])
        for extra in columns[len(wide or [column]) :]:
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
                ids = None
                if opts.id_column is not None:
                    raw_ids = batch.column(batch.schema.get_field_index(opts.id_column)).to_pylist()
                    if None in raw_ids:
                        # Not the text 'None': a null names no row.
                        row = first + raw_ids.index(None)
                        raise InputError(
                            f"{source.name}: row {row}: no id (a null in {quote(opts.id_column, 40)})"
                        )
                    ids = [value if isinstance(value, str) else str(value) for value in raw_ids]
                if wide:
                    yield _wide_block(np, rows, batch, wide, first, ids)
                else:
                    vectors = batch.column(batch.schema.get_field_index(column))
                    yield _list_block(np, pa, rows, vectors, first, ids)
                first += batch.num_rows
        except pa.ArrowException as exc:
            raise InputError(f"{source.name}: cannot read: {quote(str(exc), 60)[1:-1]}") from None
        if first == 1:
            raise InputError(f"{source.name}: empty file, no vectors")
    finally:
        if spooled:
            os.unlink(spooled)


def _is_number(pa: Any, kind: Any) -> bool:
    return bool(pa.types.is_floating(kind) or pa.types.is_integer(kind))


def _wide_columns(pa: Any, name: str, schema: Any, opts: ReadOptions) -> Optional[List[str]]:
    """The numeric columns that hold one dimension each, in schema order:
    those of ``--columns``, or, when no column holds lists and none is
    named, every numeric column but the ids and pandas' stored index."""
    if opts.columns is not None:
        for wanted in opts.columns:
            index = schema.get_field_index(wanted)
            if index < 0:
                raise InputError(
                    f"{name}: no column {quote(wanted)}; columns: " + listing(schema.names)
                )
            if not _is_number(pa, schema.field(index).type):
                raise InputError(
                    f"{name}: column {quote(wanted)} is {schema.field(index).type}, not numbers"
                )
        return list(opts.columns)
    if opts.column is not None:
        return None
    if any(
        pa.types.is_list(f.type)
        or pa.types.is_large_list(f.type)
        or pa.types.is_fixed_size_list(f.type)
        for f in schema
    ):
        return None
    numeric = [
        str(f.name)
        for f in schema
        if _is_number(pa, f.type)
        and f.name != opts.id_column
        and not str(f.name).startswith("__index_level_")
    ]
    return numeric or None


def _wide_block(
    np: Any, rows: Rows, batch: Any, columns: List[str], first: int, ids: Optional[List[str]]
) -> Block:
    parts = []
    for column in columns:
        values = batch.column(batch.schema.get_field_index(column))
        if values.null_count:
            bad = int(np.flatnonzero(np.asarray(values.is_null()))[0])
            raise rows.error(first + bad, f"missing value (null) in column {quote(column, 40)}")
        parts.append(values.to_numpy(zero_copy_only=False))
    rows.width, rows.count = len(columns), rows.count + batch.num_rows
    return checked_block(np, rows.name, np.column_stack(parts), first)._replace(ids=ids)


def _vector_column(pa: Any, name: str, schema: Any, wanted: Optional[str]) -> str:
    def is_vector(field: Any) -> bool:
        kind = field.type
        if not (
            pa.types.is_list(kind)
            or pa.types.is_large_list(kind)
            or pa.types.is_fixed_size_list(kind)
        ):
            return False
        value = kind.value_type
        return bool(pa.types.is_floating(value) or pa.types.is_integer(value))

    if wanted is not None:
        index = schema.get_field_index(wanted)
        if index < 0:
            raise InputError(
                f"{name}: no column {quote(wanted)}; columns: " + listing(schema.names)
            )
        if not is_vector(schema.field(index)):
            raise InputError(
                f"{name}: column {quote(wanted)} is {schema.field(index).type}, not a list of numbers"
            )
        return wanted
    candidates = [field.name for field in schema if is_vector(field)]
    if len(candidates) == 1:
        return str(candidates[0])
    if not candidates:
        raise InputError(
            f"{name}: no column holds lists of numbers; columns: " + listing(schema.names)
        )
    raise InputError(
        f"{name}: several vector columns, choose one with --column: " + listing(candidates)
    )


def _list_block(
    np: Any, pa: Any, rows: Rows, vectors: Any, first: int, ids: Optional[List[str]]
) -> Block:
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
        raise rows.error(
            first + at, f"row has {int(lengths[at])} values, expected {width} {where}".rstrip()
        )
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
