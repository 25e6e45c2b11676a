"""The front door of the embedding readers: the checked blocks of a file in
the format its suffix (or ``format=``) names, a whole batch assembled from
them, or a seeded random sample of its rows."""

from __future__ import annotations

import array
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

from .arrow import read_arrow
from .errors import InputError, shown
from .formats import Embeddings, ReadOptions, format_of
from .jsonl import read_json, read_jsonl
from .npy import read_npy, read_npz
from .rows import Block
from .source import Source, reading
from .text import read_delimited
from .vecs import read_vecs
from .word2vec import read_txt, read_word2vec, read_word2vec_binary

__all__ = ["iter_blocks", "read_embeddings", "sample_embeddings"]


def iter_blocks(
    path: str,
    opts: ReadOptions = ReadOptions(),
    progress: Optional[Callable[[int, int], None]] = None,
) -> Iterator[Block]:
    """The checked blocks of rows of an embedding file, in file order.

    ``progress(bytes_read, total_bytes)`` is called after each block when the
    file's size is known.
    """
    fmt, gz = format_of(path, opts.format)
    source = Source(path, gz)
    name = source.name
    readers: Dict[str, Callable[[], Iterator[Block]]] = {
        "npy": lambda: read_npy(source),
        "npz": lambda: read_npz(source, opts),
        "jsonl": lambda: read_jsonl(source, opts),
        "json": lambda: read_json(source),
        "csv": lambda: read_delimited(source, ",", opts),
        "tsv": lambda: read_delimited(source, "\t", opts),
        "txt": lambda: read_txt(source, opts),
        "word2vec": lambda: read_word2vec(source, opts),
        "word2vec-bin": lambda: read_word2vec_binary(source, opts),
        "fvecs": lambda: read_vecs(source, "fvecs"),
        "bvecs": lambda: read_vecs(source, "bvecs"),
        "ivecs": lambda: read_vecs(source, "ivecs"),
        "parquet": lambda: read_arrow(source, "parquet", opts),
        "arrow": lambda: read_arrow(source, "arrow", opts),
    }
    with reading(source):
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
        return [view[start : start + width] for start in range(0, rows * width, width)]
    if len(blocks) == 1:
        values = blocks[0].values
        return (
            values
            if isinstance(values, np.ndarray)
            else np.frombuffer(values, np.float32).reshape(rows, width)
        )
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
        out[at : at + block.rows] = part
        at += block.rows
    return out


def read_embeddings(
    path: str,
    opts: ReadOptions = ReadOptions(),
    progress: Optional[Callable[[int, int], None]] = None,
) -> Embeddings:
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


def sample_embeddings(
    path: str,
    size: int,
    seed: int,
    opts: ReadOptions = ReadOptions(),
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
            row = values[offset * width : (offset + 1) * width] if flat else values[offset].copy()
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
