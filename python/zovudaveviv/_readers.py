"""Readers for the TREC files the command-line tool takes (run files and
qrels), and the error type of every reader (the embedding readers live in
``_embeddings``).

Every problem with a file is raised as :class:`InputError`, whose message
names the file and, where there is one, the line ("data.csv:3: ...").
"""
from __future__ import annotations

import json
import math
import os
import re
from typing import Any, Dict, List, NamedTuple, Optional, Tuple

__all__ = [
    "InputError",
    "read_run",
    "read_qrels",
]


class InputError(Exception):
    """A file the tool cannot use; the message names the file and line."""


def _read_text(path: str) -> str:
    from ._embeddings import check_regular

    check_regular(path)  # a FIFO or a device could block for ever
    try:
        with open(path, "rb") as handle:
            raw = handle.read()
    except OSError as exc:
        raise InputError(f"{path}: cannot read: {exc.strerror or exc}") from None
    try:
        return raw.decode("utf-8-sig")
    except UnicodeDecodeError as exc:
        line = raw.count(b"\n", 0, exc.start) + 1
        raise InputError(f"{path}:{line}: not UTF-8 text") from None


def _lines(text: str) -> List[Tuple[int, str]]:
    """Numbered lines that hold something other than blanks or a # comment."""
    numbered = []
    for number, line in enumerate(text.split("\n"), start=1):
        stripped = line.strip()
        if stripped and not stripped.startswith("#"):
            numbered.append((number, stripped))
    return numbered


def _number(path: str, line: int, text: str, what: str = "number") -> float:
    try:
        value = float(text)
    except ValueError:
        shown = repr(text) if text else "(an empty field)"
        raise InputError(f"{path}:{line}: malformed {what} {shown}") from None
    if not math.isfinite(value):
        raise InputError(f"{path}:{line}: non-finite value {text!r}")
    return value


def read_run(path: str) -> Dict[str, List[str]]:
    """Read a TREC run file, ``qid Q0 docid rank score tag`` a line.

    Returns each query's document ids sorted by score, highest first; equal
    scores are ordered by the rank column, then by their order in the file.
    """
    entries: Dict[str, List[Tuple[float, int, int, str]]] = {}
    first_seen: Dict[Tuple[str, str], int] = {}
    for line, text in _lines(_read_text(path)):
        fields = text.split()
        if len(fields) != 6:
            raise InputError(
                f"{path}:{line}: expected 6 fields 'qid Q0 docid rank score tag', "
                f"got {len(fields)}"
            )
        qid, _, docid, rank_text, score_text, _ = fields
        try:
            rank = int(rank_text)
        except ValueError:
            raise InputError(f"{path}:{line}: malformed rank {rank_text!r}") from None
        score = _number(path, line, score_text, "score")
        earlier = first_seen.setdefault((qid, docid), line)
        if earlier != line:
            raise InputError(
                f"{path}:{line}: document {docid!r} listed again for query "
                f"{qid!r} (first at line {earlier})"
            )
        entries.setdefault(qid, []).append((-score, rank, line, docid))
    if not entries:
        raise InputError(f"{path}: empty file, no run lines")
    return {qid: [docid for *_, docid in sorted(ranked)] for qid, ranked in entries.items()}


def read_qrels(path: str) -> Dict[str, Dict[str, float]]:
    """Read TREC qrels, ``qid iteration docid relevance`` a line.

    Returns each query's judged documents with their relevance; a document
    judged twice keeps its last judgement.
    """
    judged: Dict[str, Dict[str, float]] = {}
    for line, text in _lines(_read_text(path)):
        fields = text.split()
        if len(fields) != 4:
            raise InputError(
                f"{path}:{line}: expected 4 fields 'qid 0 docid relevance', "
                f"got {len(fields)}"
            )
        qid, _, docid, relevance = fields
        judged.setdefault(qid, {})[docid] = _number(path, line, relevance, "relevance")
    if not judged:
        raise InputError(f"{path}: empty file, no judgements")
    return judged
