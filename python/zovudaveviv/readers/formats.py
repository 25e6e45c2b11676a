"""The embedding formats: their names, their suffixes, how a file's format
is chosen, and the options and results of reading one."""

from __future__ import annotations

import os
from typing import Any, Dict, List, NamedTuple, Optional, Tuple

from .errors import InputError, quote, shown

__all__ = [
    "FORMATS",
    "SUFFIX_FORMAT",
    "EMBEDDING_SUFFIXES",
    "ReadOptions",
    "Embeddings",
    "format_of",
]

FORMATS: Dict[str, str] = {
    "npy": "a 2-D numeric array (rows, dimensions); needs numpy",
    "npz": "an array of a .npz archive (--key; needs numpy); also the int8 files of 'quantize'",
    "jsonl": 'one JSON array of numbers a line, or an object with an "embedding" array (and an "id")',
    "json": "one JSON array of such rows",
    "csv": "comma-separated numbers, one vector a line (--header, --id-column)",
    "tsv": "tab-separated numbers, one vector a line (--header, --id-column)",
    "txt": "numbers separated by blanks or commas; a word2vec text file is recognised",
    "word2vec": "word2vec/GloVe text: an optional 'count dims' line, then a word and its numbers a line",
    "word2vec-bin": "word2vec binary: a 'count dims' line, then a word, a blank and dims float32 each",
    "fvecs": "ANN-benchmark vectors: an int32 width then that many float32, per vector",
    "bvecs": "as fvecs with uint8 values",
    "ivecs": "as fvecs with int32 values",
    "parquet": "a list or fixed-size-list column (--column), or one numeric column per "
    "dimension (all of them, or --columns); needs pyarrow",
    "arrow": "Arrow IPC file or stream (feather v2) with such a column (needs pyarrow)",
}

SUFFIX_FORMAT = {
    ".npy": "npy",
    ".npz": "npz",
    ".jsonl": "jsonl",
    ".ndjson": "jsonl",
    ".json": "json",
    ".csv": "csv",
    ".tsv": "tsv",
    ".txt": "txt",
    ".vec": "word2vec",
    ".bin": "word2vec-bin",
    ".fvecs": "fvecs",
    ".bvecs": "bvecs",
    ".ivecs": "ivecs",
    ".parquet": "parquet",
    ".pq": "parquet",
    ".arrow": "arrow",
    ".feather": "arrow",
    ".ipc": "arrow",
}

EMBEDDING_SUFFIXES = tuple(SUFFIX_FORMAT)


class ReadOptions(NamedTuple):
    """How to read an embedding file; every field has a default."""

    format: Optional[str] = None  # a key of FORMATS; None: by suffix
    key: Optional[str] = None  # the array of a .npz
    column: Optional[str] = None  # the vector column of parquet/arrow
    header: bool = False  # csv/tsv/txt: the first line names the columns
    id_column: Optional[str] = None  # csv/tsv/txt/parquet/arrow: a column of ids
    columns: Optional[Tuple[str, ...]] = None  # parquet/arrow: numeric columns, one per dimension
    index_check: bool = True  # csv/tsv/txt: refuse a first column that looks like an index
    strict_utf8: bool = False  # text: refuse bytes that are not UTF-8 instead of replacing them


class Embeddings(NamedTuple):
    """A batch read from a file: the rows, their number and their width, and
    the ids of the rows when the file has them (words, an id column)."""

    data: Any  # a 2-D float32 numpy array, or a list of rows (buffers of floats)
    rows: int
    dimensions: int
    ids: Optional[List[str]] = None


def format_of(path: str, fmt: Optional[str] = None) -> Tuple[str, bool]:
    """The format of ``path`` and whether it is gzip-compressed."""
    name = os.path.basename(path)
    gz = name.lower().endswith(".gz")
    if gz:
        name = name[:-3]
    if fmt is not None:
        if fmt not in FORMATS:
            raise InputError(f"unknown format {quote(fmt)}; expected one of " + ", ".join(FORMATS))
        return fmt, gz
    if path == "-":
        raise InputError("<stdin>: give the format of standard input with --format")
    suffix = os.path.splitext(name)[1].lower()
    if suffix not in SUFFIX_FORMAT:
        what = quote(suffix) if suffix else "no suffix"
        raise InputError(
            f"{shown(path)}: unsupported file type ({what[1:-1] if suffix.isprintable() and suffix else what}); "
            "expected one of " + ", ".join(EMBEDDING_SUFFIXES) + " (optionally .gz), or --format"
        )
    return SUFFIX_FORMAT[suffix], gz
