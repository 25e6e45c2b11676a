"""Fusion of retrieval runs into one run, by the methods ranx offers.

``fuse(runs, method, norm, weights)`` normalizes each run's scores per query
(``norm``), then combines every document's scores over the runs
(``method``); the result is a run dict, each query's documents ranked by
fused score, highest first, equal scores by document id in descending byte
order (trec_eval's order, which also ranks the inputs for ``rrf`` and
``norm="rank"``).  Every value is binary64, every sum taken over the runs in
the order given from 0.0, so the same runs give the same bits.  Queries are
those of any run.
"""

from __future__ import annotations

import gzip
import math
import os
from typing import Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

__all__ = ["METHODS", "NORMS", "fuse", "read_run", "write_run"]

Run = Mapping[str, Mapping[str, float]]
RunLike = Union[str, "os.PathLike[str]", Run]

METHODS = ("rrf", "combsum", "combmnz", "combmax", "combmin", "combanz", "combmed", "wsum", "wmnz")
NORMS = ("min-max", "z", "sum", "max", "rank")

# The smallest denominator of a normalization, ranx's, so that a query whose
# scores are all equal normalizes to 0 instead of failing.
_FLOOR = 1e-9


def read_run(path: Union[str, "os.PathLike[str]"]) -> Dict[str, Dict[str, float]]:
    """A TREC run file (plain or gzip) as ``{qid: {docid: score}}``:
    'qid Q0 docid rank score tag' a line, fields after the tag ignored."""
    name = os.fspath(path)
    with open(name, "rb") as raw:
        gzipped = raw.read(2) == b"\x1f\x8b"
    opened = gzip.open(name, "rt", encoding="utf-8") if gzipped else open(name, encoding="utf-8")
    run: Dict[str, Dict[str, float]] = {}
    with opened as lines:
        for number, line in enumerate(lines, 1):
            fields = line.split()
            if not fields:
                continue
            if len(fields) < 6:
                raise ValueError(f"{name}:{number}: expected 6 fields, got {len(fields)}")
            try:
                score = float(fields[4])
            except ValueError:
                raise ValueError(
                    f"{name}:{number}: the score {fields[4]!r} is not a number"
                ) from None
            if not math.isfinite(score):
                raise ValueError(f"{name}:{number}: the score {fields[4]!r} is not finite")
            docs = run.setdefault(fields[0], {})
            if fields[2] in docs:
                raise ValueError(f"{name}:{number}: document {fields[2]} is listed twice")
            docs[fields[2]] = score
    return run


def _ranked(docs: Mapping[str, float]) -> List[Tuple[str, float]]:
    """Highest score first, equal scores by document id in descending byte
    order."""
    return sorted(docs.items(), key=lambda item: (item[1], item[0].encode()), reverse=True)


def write_run(run: Run, tag: str, out: "object") -> None:
    """``run`` as TREC run lines on ``out`` (a text stream), ranked."""
    write = getattr(out, "write")
    for qid, docs in run.items():
        for rank, (doc, score) in enumerate(_ranked(docs), 1):
            write(f"{qid} Q0 {doc} {rank} {score!r} {tag}\n")


def _normalized(docs: Mapping[str, float], norm: Optional[str]) -> Dict[str, float]:
    if norm is None or not docs:
        return dict(docs)
    scores = list(docs.values())
    if norm == "rank":
        count = len(docs)
        return {doc: 1 - (i / count) for i, (doc, _) in enumerate(_ranked(docs))}
    if norm == "min-max":
        low, high = min(scores), max(scores)
        denominator = max(high - low, _FLOOR)
        return {doc: (s - low) / denominator for doc, s in docs.items()}
    if norm == "max":
        denominator = max(max(scores), _FLOOR)
        return {doc: s / denominator for doc, s in docs.items()}
    if norm == "sum":
        low = min(scores)
        total = 0.0
        for s in scores:
            total += s
        denominator = max(total - low * len(scores), _FLOOR)
        return {doc: (s - low) / denominator for doc, s in docs.items()}
    # z: the mean and the population standard deviation, sums in order
    total = 0.0
    for s in scores:
        total += s
    mean = total / len(scores)
    squares = 0.0
    for s in scores:
        squares += (s - mean) * (s - mean)
    denominator = max(math.sqrt(squares / len(scores)), _FLOOR)
    return {doc: (s - mean) / denominator for doc, s in docs.items()}


def _combined(scores: Sequence[Optional[float]], weights: Sequence[float], method: str) -> float:
    """One document's fused score from its score in each run (None where a
    run lacks it)."""
    present = [s for s in scores if s is not None]
    if method in ("combsum", "rrf"):
        total = 0.0
        for s in scores:
            total += 0.0 if s is None else s
        return total
    if method == "wsum":
        total = 0.0
        for s, w in zip(scores, weights):
            total += w * (0.0 if s is None else s)
        return total
    if method in ("combmnz", "combanz", "wmnz"):
        total = 0.0
        for s in present:
            total += s
        if method == "combmnz":
            return total * len(present)
        if method == "combanz":
            return total / len(present)
        weight = 0.0
        for s, w in zip(scores, weights):
            if s is not None:
                weight += w
        return total * weight
    if method == "combmax":
        return max(present)
    if method == "combmin":
        return min(present)
    ordered = sorted(present)  # combmed
    middle = len(ordered) // 2
    if len(ordered) % 2:
        return ordered[middle]
    return (ordered[middle - 1] + ordered[middle]) / 2


def fuse(
    runs: Union[Mapping[str, RunLike], Sequence[RunLike]],
    method: str = "rrf",
    norm: Optional[str] = "min-max",
    weights: Optional[Iterable[float]] = None,
    k: int = 60,
) -> Dict[str, Dict[str, float]]:
    """Fuse runs (TREC run files or dicts ``{qid: {docid: score}}``, as a
    sequence or a mapping of names to runs) into one run dict, each query's
    documents ranked by fused score.

    ``norm`` (each run, per query, before fusing): ``"min-max"`` ``(s -
    min) / (max - min)``, ``"max"`` ``s / max``, ``"sum"`` ``(s - min) /
    (sum - min * n)``, ``"z"`` ``(s - mean) / std`` (population), ``"rank"``
    ``1 - (rank - 1) / n``, or ``None``; a denominator below 1e-9 is 1e-9.
    ``method``: ``"rrf"`` the sum of ``1 / (k + rank)`` (the scores only
    rank), ``"combsum"`` the sum, ``"combmnz"`` the sum times the number of
    runs holding the document, ``"combanz"`` the sum over that number,
    ``"combmax"``, ``"combmin"`` and ``"combmed"`` the largest, smallest and
    median score of the runs holding it, ``"wsum"`` the sum of weight times
    score, ``"wmnz"`` the sum of the scores times the sum of the weights of
    the runs holding it.  ``weights`` default to 1 each.
    """
    if method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(METHODS)}, not {method!r}")
    if norm is not None and norm not in NORMS:
        raise ValueError(f"norm must be one of {', '.join(NORMS)} or None, not {norm!r}")
    if isinstance(k, bool) or not isinstance(k, int) or k < 0:
        raise ValueError(f"k must be a non-negative int, got {k!r}")
    values = list(runs.values()) if isinstance(runs, Mapping) else list(runs)
    if not values:
        raise ValueError("fuse needs at least one run")
    loaded = [read_run(run) if isinstance(run, (str, os.PathLike)) else run for run in values]
    if weights is None:
        weighting = [1.0] * len(loaded)
    else:
        weighting = [float(w) for w in weights]
        if len(weighting) != len(loaded):
            raise ValueError(f"{len(weighting)} weights for {len(loaded)} runs")
    fused: Dict[str, Dict[str, float]] = {}
    for qid in sorted(set().union(*loaded)):
        prepared: List[Dict[str, float]] = []
        for run in loaded:
            docs = run.get(qid, {})
            if method == "rrf":
                prepared.append(
                    {doc: 1 / (k + rank) for rank, (doc, _) in enumerate(_ranked(docs), 1)}
                )
            else:
                prepared.append(_normalized(docs, norm))
        documents = dict.fromkeys(doc for docs in prepared for doc in docs)
        scores = {
            doc: _combined([docs.get(doc) for docs in prepared], weighting, method)
            for doc in documents
        }
        fused[qid] = dict(_ranked(scores))
    return fused
