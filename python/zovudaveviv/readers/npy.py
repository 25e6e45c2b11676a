"""numpy's formats: a .npy array (memory-mapped when it is a file on disk,
else streamed) and an array of a .npz archive, which may be an int8 file of
'quantize', read back to float32.  Needs numpy."""

from __future__ import annotations

import os
from typing import Any, Iterator, List, Optional

from .._extras import need
from ..api import dequantize_array
from .errors import InputError, quote
from .formats import ReadOptions
from .npy_header import read_npy_header
from .rows import Block, checked_block
from .source import Source, spool

__all__ = ["array_blocks", "read_npy", "read_npz", "listing"]


def _numeric_blocks(
    np: Any, name: str, array_like: Any, source: Optional[Source] = None
) -> Iterator[Block]:
    """Float32 blocks of a 2-D numeric array (a memory map, an array read
    from a stream), each checked for values that are not finite binary32.
    For a memory map, the share of ``source`` read so far is kept up to date
    for progress."""
    rows, width = array_like.shape
    step = max(1, (8 << 20) // max(1, width * 4))
    for start in range(0, rows, step):
        chunk = np.asarray(array_like[start : start + step])
        if source is not None and source.size:
            source.consumed = source.size * min(rows, start + step) // rows
        yield checked_block(np, name, chunk, 1 + start)


def array_blocks(
    np: Any,
    name: str,
    stream: Any,
    data_bytes: Optional[int],
    path: Optional[str] = None,
    source: Optional[Source] = None,
) -> Iterator[Block]:
    shape, fortran, dtype = read_npy_header(np, stream, name)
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
        yield checked_block(np, name, chunk, done + 1)
        done += take


def read_npy(source: Source) -> Iterator[Block]:
    np = need("numpy", f"{source.name}: reading .npy files", InputError)
    if source.seekable_file:
        # A file on disk is memory-mapped once its header has been checked
        # against its size, so only the blocks being checked are read.
        with open(source.path, "rb") as handle:
            yield from array_blocks(np, source.name, handle, source.size, source.path, source)
    else:
        yield from array_blocks(np, source.name, source.stream, None)


def _dequantized_blocks(np: Any, quantized: Any) -> Iterator[Block]:
    step = max(1, (8 << 20) // max(1, quantized.width * 4))
    for codes, scales, offsets, first in quantized.chunks(step):
        values = dequantize_array(codes, scales, offsets)
        yield checked_block(np, quantized.name, values, first)._replace(
            ids=quantized.ids[first - 1 : first - 1 + len(codes)] if quantized.ids else None
        )


def read_npz(source: Source, opts: ReadOptions) -> Iterator[Block]:
    np = need("numpy", f"{source.name}: reading .npz files", InputError)
    import zipfile

    spooled = None if source.seekable_file else spool(source)
    try:
        try:
            archive = zipfile.ZipFile(spooled or source.path)
        except (zipfile.BadZipFile, OSError, EOFError) as exc:
            raise InputError(
                f"{source.name}: not a readable .npz archive ({quote(str(exc), 60)[1:-1]})"
            ) from None
        with archive:
            keys = [member[:-4] for member in archive.namelist() if member.endswith(".npy")]
            if opts.key is None and "format_version" in keys and "codes" in keys:
                from .._int8file import QuantizedFile

                quantized = QuantizedFile(np, archive, source.name)
                yield from _dequantized_blocks(np, quantized)
                return
            if opts.key is not None:
                key = opts.key
                if key not in keys:
                    raise InputError(
                        f"{source.name}: no array {quote(key)}; it holds " + listing(keys)
                    )
            elif len(keys) == 1:
                key = keys[0]
            elif "embeddings" in keys:
                key = "embeddings"
            else:
                raise InputError(
                    f"{source.name}: holds several arrays, choose one with --key: " + listing(keys)
                )
            info = archive.getinfo(key + ".npy")
            with archive.open(info) as member:
                yield from array_blocks(np, source.name, member, info.file_size)
    finally:
        if spooled:
            os.unlink(spooled)


def listing(keys: List[str]) -> str:
    text = ", ".join(quote(key, 30) for key in keys[:8])
    return text + (f" and {len(keys) - 8} more" if len(keys) > 8 else "") if keys else "no arrays"
