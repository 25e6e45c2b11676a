"""Readers for the files the command-line tool takes: embeddings in the
common formats, and retrieval candidates.

Every problem with a file is raised as :class:`InputError`, whose message
names the file and, where there is one, the line ("data.csv:3: ...") or the
row ("vectors.npy: row 7: ...").  The embedding readers stream: they read a
file in blocks of rows, check each row as it arrives (one width for all
rows, numbers only, every value finite once narrowed to binary32) and hand
the blocks on, so a reader never holds more than one block of its own and a
failure names the first bad line.  A batch they return can be handed to the
native module as it stands.

Formats are chosen by suffix (a trailing ``.gz`` is decompressed first), or
by name with ``format=``; ``-`` reads standard input and needs ``format=``.
numpy is needed for ``.npy``/``.npz`` and pyarrow for parquet and arrow; the
text formats and the ``*vecs`` and word2vec formats need neither.  TREC
runs and qrels are read natively, by ``zovudaveviv.evaluation``.

The modules: ``errors`` (the error type and the wording of what it shows),
``source`` (paths, gzip, standard input, the refusal of FIFOs), ``rows``
(the row checker), ``formats`` (names, suffixes, options), one module per
family of formats (``text``, ``jsonl``, ``word2vec``, ``npy``, ``vecs``,
``arrow``), ``candidates``, and ``embeddings``, the front door.
"""

from __future__ import annotations

from .candidates import read_candidates
from .embeddings import iter_blocks, read_embeddings, sample_embeddings
from .errors import InputError, quote, shown
from .formats import EMBEDDING_SUFFIXES, FORMATS, Embeddings, ReadOptions, format_of
from .rows import Block
from .source import check_regular

__all__ = [
    "InputError",
    "Embeddings",
    "Block",
    "ReadOptions",
    "EMBEDDING_SUFFIXES",
    "FORMATS",
    "shown",
    "quote",
    "format_of",
    "iter_blocks",
    "read_embeddings",
    "sample_embeddings",
    "check_regular",
    "read_candidates",
]
