"""``quantize`` and ``dequantize``: embedding files to the int8 file of
:mod:`zovudaveviv._int8file` and back, streamed in chunks so that a file
larger than memory can be converted; the output appears only when
complete.  Both need numpy."""

from __future__ import annotations

import argparse
import json
import os
import zipfile
from typing import Any, List, Optional

from .. import _engine, api
from .._extras import need
from .._int8file import VERSION, QuantizedWriter, open_quantized
from .._output import NpyStream, atomic_output, check_target, writing
from ..readers import InputError, iter_blocks, shown
from .options import FORMATS_EPILOG, SharedOptions, check_output, para, read_options
from .render import Progress, count, emit_json, warn

__all__ = ["register"]


_CHUNK_VALUES = 1 << 22  # values quantized per call


def _quantize(args: argparse.Namespace) -> int:
    np = need("numpy", "quantize", InputError)
    # A device or a FIFO takes the .npz whatever its name.
    if not args.output.lower().endswith(".npz") and not check_target(args.output):
        raise InputError(f"{shown(args.output)}: the int8 file must be a .npz")
    check_output(args.output)
    writer: Optional[QuantizedWriter] = None
    try:
        with writing(args.output), Progress(f"quantizing {shown(args.input)}", unit="B") as bar:
            for block in iter_blocks(args.input, read_options(args), bar):
                values = block.values
                if not isinstance(values, np.ndarray):
                    values = np.frombuffer(values, dtype=np.float32).reshape(
                        block.rows, block.width
                    )
                if writer is None:
                    writer = QuantizedWriter(args.output, block.width)
                step = max(1, _CHUNK_VALUES // block.width)
                for start in range(0, block.rows, step):
                    codes, scales, offsets = api.quantize_array(values[start : start + step])
                    ids = block.ids[start : start + step] if block.ids is not None else None
                    writer.write(codes, scales, offsets, ids)
        assert writer is not None  # the readers refuse a file without rows
        with writing(args.output):
            size = writer.commit()
        rows, width = writer.rows, writer.members["codes"].width or 0
    finally:
        if writer is not None:
            writer.close()
    if args.json:
        emit_json(
            {
                "input": args.input,
                "output": args.output,
                "rows": rows,
                "dimensions": width,
                "bytes": size,
                "format_version": VERSION,
            }
        )
        return 0
    print(
        f"{shown(args.input)}: {count(rows, 'vector', 'vectors')} of "
        f"{count(width, 'dimension', 'dimensions')} -> {shown(args.output)}"
    )
    print(
        f"{rows * width:,} bytes of int8 codes and {8 * rows:,} of scales and offsets "
        f"({rows * width * 4:,} bytes as float32); file of {size:,} bytes"
    )
    return 0


_DEQUANTIZED_SUFFIXES = (".npy", ".npz", ".csv", ".tsv", ".txt", ".jsonl", ".vec")


def _write_text_rows(
    handle: Any, kind: str, values: Any, ids: Optional[List[str]], first: int
) -> None:
    # Each value in the shortest text that reads back to the same binary32
    # value (at most 9 digits, not the 17 of a binary64 repr).
    separator = {".csv": ",", ".tsv": "\t", ".jsonl": ","}.get(kind, " ")
    texts = _engine.shortest_rows(values, separator)
    if kind == ".jsonl":
        if ids is not None:
            lines = [
                f'{{"id": {json.dumps(ident)}, "embedding": [{text}]}}'
                for ident, text in zip(ids, texts)
            ]
        else:
            lines = [f"[{text}]" for text in texts]
    elif kind == ".vec":
        names = ids if ids is not None else [str(first + offset) for offset in range(len(texts))]
        lines = [f"{ident} {text}" for ident, text in zip(names, texts)]
    else:
        lines = texts
    if lines:
        handle.write("\n".join(lines) + "\n")


def _dequantize(args: argparse.Namespace) -> int:
    np = need("numpy", "dequantize", InputError)
    kind = os.path.splitext(args.output)[1].lower()
    if kind not in _DEQUANTIZED_SUFFIXES:
        raise InputError(f"{shown(args.output)}: write one of " + ", ".join(_DEQUANTIZED_SUFFIXES))
    check_output(args.output)
    quantized = open_quantized(args.input)
    try:
        rows, width, ids = quantized.rows, quantized.width, quantized.ids
        step = max(1, _CHUNK_VALUES // max(1, width))
        if ids is not None and kind in (".csv", ".tsv", ".txt", ".npy"):
            warn(
                f"{shown(args.output)}: the ids of {quantized.name} are not written to a {kind} file "
                "(.jsonl, .vec and .npz keep them)"
            )
        with (
            Progress(f"dequantizing {quantized.name}", unit="rows") as bar,
            atomic_output(args.output) as temporary,
        ):
            if kind in (".npy", ".npz"):
                # A .npz gets its member written next to it first.
                target = temporary if kind == ".npy" else temporary + ".npy"
                try:
                    stream = NpyStream(target, "<f4", width)
                    try:
                        for codes, scales, offsets, first in quantized.chunks(step):
                            stream.write(api.dequantize_array(codes, scales, offsets).astype("<f4"))
                            bar(first - 1 + len(codes), rows)
                    finally:
                        stream.close()
                    if kind == ".npz":
                        with zipfile.ZipFile(
                            temporary, "w", zipfile.ZIP_STORED, allowZip64=True
                        ) as archive:
                            archive.write(target, "embeddings.npy")
                            if ids is not None:
                                with archive.open("ids.npy", "w", force_zip64=True) as out:
                                    np.lib.format.write_array(
                                        out, np.array(ids, dtype=str), allow_pickle=False
                                    )
                finally:
                    if target != temporary and os.path.exists(target):
                        os.unlink(target)
            else:
                with open(temporary, "w", encoding="utf-8") as handle:
                    if kind == ".vec":
                        handle.write(f"{rows} {width}\n")
                    for codes, scales, offsets, first in quantized.chunks(step):
                        values = api.dequantize_array(codes, scales, offsets)
                        part = ids[first - 1 : first - 1 + len(codes)] if ids is not None else None
                        _write_text_rows(handle, kind, values, part, first)
                        bar(first - 1 + len(codes), rows)
    finally:
        quantized.close()
    if args.json:
        emit_json({"input": args.input, "output": args.output, "rows": rows, "dimensions": width})
        return 0
    print(
        f"{quantized.name}: {count(rows, 'vector', 'vectors')} of "
        f"{count(width, 'dimension', 'dimensions')} -> {shown(args.output)}"
    )
    return 0


def register(commands: Any, shared: SharedOptions) -> None:
    output, formatter = shared.output, argparse.RawDescriptionHelpFormatter
    reading = shared.reading

    quantize = commands.add_parser(
        "quantize",
        parents=[output, reading],
        formatter_class=formatter,
        help="embeddings to an int8 .npz file (codes, scales, offsets)",
        description=para(
            "Quantize the embeddings of IN to int8, each vector with its own "
            "scale and offset, and write them to OUT, a .npz file that numpy "
            "alone reads: 'codes' (int8, rows x dimensions), 'scales' and "
            "'offsets' (float32, one per row; value j of row i is "
            "offsets[i] + scales[i] * codes[i, j]), 'format_version' (1) and, "
            "when IN has them, 'ids'. Rows are read and written in chunks, so "
            "IN may be larger than memory; OUT appears only when complete. "
            "Needs numpy."
        ),
        epilog=FORMATS_EPILOG,
    )
    quantize.add_argument("input", metavar="IN", help="embedding file")
    quantize.add_argument("output", metavar="OUT", help="int8 file to write (.npz)")
    quantize.set_defaults(handler=_quantize)

    dequantize = commands.add_parser(
        "dequantize",
        parents=[output],
        formatter_class=formatter,
        help="an int8 .npz file of 'quantize' back to float32 embeddings",
        description=para(
            "Turn the int8 file IN written by 'quantize' back into float32 "
            "embeddings, written to OUT in the format of its suffix: "
            + ", ".join(_DEQUANTIZED_SUFFIXES)
            + " (.jsonl, .vec and .npz keep "
            "the ids). Streams in chunks; OUT appears only when complete. Needs numpy."
        ),
    )
    dequantize.add_argument("input", metavar="IN", help="int8 .npz file of 'quantize'")
    dequantize.add_argument("output", metavar="OUT", help="embedding file to write")
    dequantize.set_defaults(handler=_dequantize)
