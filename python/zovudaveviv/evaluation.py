"""Evaluation of TREC runs against relevance judgements, as trec_eval does it.

``evaluate(run, qrels, measures)`` takes file paths (plain or gzip) or dicts
shaped like pytrec_eval's (``{qid: {docid: score}}`` and ``{qid: {docid:
relevance}}``) and measure strings in pytrec_eval's syntax (``"P.5,10"``,
``"ndcg_cut.10"``, ``"map"``), and returns ``{qid: {measure: value}}`` with
pytrec_eval's keys (``"P_5"``, ``"ndcg_cut_10"``): a drop-in for
``pytrec_eval.RelevanceEvaluator(qrels, measures).evaluate(run)``.
``mean_measures(results)`` gives the line trec_eval prints as ``all``.

Reading and scoring are native (``zovudaveviv._engine``): ids are interned
once each, and every query is scored on its own with trec_eval's
definitions, in binary64.
"""

from __future__ import annotations

import contextlib
import gzip
import math
import os
import re
import zlib
from typing import (
    BinaryIO,
    Callable,
    Dict,
    Iterable,
    Iterator,
    List,
    Mapping,
    Optional,
    Tuple,
    Union,
)

from . import _engine
from ._progress import Progress, progress_callback

__all__ = [
    "DEFAULT_CUTOFFS",
    "GROUPS",
    "MEASURES",
    "Qrels",
    "Run",
    "evaluate",
    "mean_measures",
    "parse_measures",
]

Run = Mapping[str, Mapping[str, float]]
Qrels = Mapping[str, Mapping[str, int]]
PathLike = Union[str, "os.PathLike[str]"]

# The native measure table, in the order trec_eval lists the measures:
# (name, defaults, summary, params, groups) entries.  Measures are passed to
# the engine by name, so nothing here depends on how it numbers them.
_TABLE = _engine.trec_measures()

#: Every measure name understood, those with cutoffs marked by DEFAULT_CUTOFFS.
MEASURES: Tuple[str, ...] = tuple(entry[0] for entry in _TABLE)

#: The cutoffs a measure takes when its string gives none (trec_eval's).
DEFAULT_CUTOFFS: Dict[str, Tuple[int, ...]] = {
    name: tuple(int(k) for k in defaults)
    for name, defaults, _, params, _ in _TABLE
    if params == "cutoffs"
}

#: The measures each group name stands for, in trec_eval's order: ``official``
#: is trec_eval's default set, ``all_trec`` every measure of its own.
GROUPS: Dict[str, Tuple[str, ...]] = {
    group: tuple(entry[0] for entry in _TABLE if group in entry[4])
    for group in ("official", "all_trec")
}

_PARAMS = {name: (params, defaults) for name, defaults, _, params, _ in _TABLE}

# The counts: trec_eval's ``all`` line gives their total, not their mean,
# and prints them as integers.
_SUMMED = frozenset(name for name, _, summary, _, _ in _TABLE if summary == "sum")

# Per query the logarithm of the value (floored), over the queries the
# exponential of their mean: trec_eval's geometric means.
_GEOMETRIC = frozenset(name for name, _, summary, _, _ in _TABLE if summary == "geometric")

_MAX_CUTOFF = 2**63 - 1
_CHUNK = 1 << 22

ChunkHook = Callable[[int], None]

#: What a measure string asks of one result: a cutoff (int), a level
#: (float), the values or gain pairs of one result (a tuple), or 0.
Parameter = Union[int, float, Tuple[float, ...]]

_NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\Z")


def _number(measure: str, text: str) -> float:
    text = text.strip()
    if not _NUMBER.match(text):
        raise ValueError(f"measure {measure!r}: parameter {text!r} is not a number")
    return float(text)


def _parse_cutoff(measure: str, text: str) -> int:
    # As trec_eval reads a cutoff: the integer part of a decimal number.
    text = text.strip()
    whole, _, fraction = text.partition(".")
    if not whole.isdigit() or not whole.isascii() or not (fraction == "" or fraction.isdigit()):
        raise ValueError(f"measure {measure!r}: cutoff {text!r} is not a positive integer")
    value = int(whole)
    if value < 1 or value > _MAX_CUTOFF:
        raise ValueError(f"measure {measure!r}: cutoff {text} is out of range 1..{_MAX_CUTOFF}")
    return value


def _level_key(name: str, level: float) -> str:
    # trec_eval names a fractional parameter with %3.2f.
    return f"{name}_{level:3.2f}"


def _results(measure: str, name: str, dot: str, rest: str) -> List[Tuple[str, str, Parameter]]:
    """The (key, name, parameter) of each result one measure string asks for."""
    kind, defaults = _PARAMS[name]
    if kind == "none":
        if dot:
            raise ValueError(f"measure {measure!r}: {name} takes no cutoff")
        return [(name, name, 0)]
    parts = rest.split(",") if dot else []
    if kind == "cutoffs":
        cutoffs = [_parse_cutoff(measure, part) for part in parts] if dot else list(defaults)
        return [(f"{name}_{k}", name, int(k)) for k in cutoffs]
    if kind == "levels":
        levels = [_number(measure, part) for part in parts] if dot else list(defaults)
        return [(_level_key(name, level), name, float(level)) for level in levels]
    if kind == "values":
        values = tuple(_number(measure, part) for part in parts) if dot else tuple(defaults)
        return [(name, name, values)]
    pairs: List[float] = []
    for part in parts:
        relevance, equals, gain = part.partition("=")
        if not equals:
            raise ValueError(f"measure {measure!r}: gains are rel=gain pairs, got {part!r}")
        pairs += [_number(measure, relevance), _number(measure, gain)]
    return [(name, name, tuple(pairs))]


def parse_measures(measures: Union[str, Iterable[str]]) -> List[Tuple[str, str, Parameter]]:
    """The (key, name, parameter) triples that measure strings ask for.

    Strings follow pytrec_eval and trec_eval's ``-m``: a name (``"map"``), a
    name with cutoffs (``"P.5,10"``, one key each: ``P_5``, ``P_10``; a
    fractional cutoff counts by its integer part, as trec_eval reads it), a
    name with levels (``"iprec_at_recall.0.1,0.25"``, keys
    ``iprec_at_recall_0.10``, ``iprec_at_recall_0.25``), a name with the
    values of its one result (``"utility.2,-1,0,0"``, ``"set_F.0.5"``,
    ``"11pt_avg.0.2,0.8"``), ``ndcg`` with a gain map (``"ndcg.1=3,2=9"``), a
    name alone for trec_eval's defaults (``"P"``), a key itself (``"P_5"``)
    or a group (``"official"``, ``"all_trec"``).  Keys asked for twice are
    given once, in the order of first asking.  Unknown names and bad
    parameters raise ValueError.
    """
    if isinstance(measures, str):
        measures = [measures]
    triples: List[Tuple[str, str, Parameter]] = []
    seen = set()
    for measure in measures:
        if not isinstance(measure, str):
            raise TypeError(f"measures must be strings, got {type(measure).__name__}")
        text = measure.strip()
        members = GROUPS.get(text)
        asked = [(name, "", "") for name in members] if members else [text.partition(".")]
        for name, dot, rest in asked:
            if name not in MEASURES:
                # A key itself: P_5, iprec_at_recall_0.10.
                stem, underscore, tail = text.rpartition("_")
                if underscore and _PARAMS.get(stem, ("",))[0] in ("cutoffs", "levels"):
                    name, rest, dot = stem, tail, "."
            if name not in MEASURES:
                raise ValueError(f"unknown measure {measure!r}; known: {', '.join(MEASURES)}")
            for triple in _results(measure, name, dot, rest):
                if triple[0] not in seen:
                    seen.add(triple[0])
                    triples.append(triple)
    if not triples:
        raise ValueError("no measure given")
    return triples


def _engine_measure(name: str, parameter: Parameter) -> Tuple[object, ...]:
    if isinstance(parameter, int):
        return (name, parameter)
    if isinstance(parameter, float):
        return (name, 0, (parameter,))
    return (name, 0, parameter)


def _chunks(path: str, raw: BinaryIO, on_chunk: Optional[ChunkHook]) -> Iterator[bytes]:
    """The bytes of an open file, decompressed when it is gzip (told by its magic)."""
    compressed = raw.read(2) == b"\x1f\x8b"
    raw.seek(0)
    stream: BinaryIO = gzip.GzipFile(fileobj=raw) if compressed else raw  # type: ignore[assignment]
    while True:
        try:
            chunk = stream.read(_CHUNK)
        except (EOFError, zlib.error, gzip.BadGzipFile) as exc:
            raise ValueError(f"{path}: corrupt gzip data ({exc})") from None
        if not chunk:
            return
        if on_chunk is not None:
            on_chunk(raw.tell())
        yield chunk


class _Reading:
    """Progress over the files of one evaluation: ``progress(done, total)``
    in bytes of all of them, their sizes known before the engine reads."""

    def __init__(self, progress: Callable[[int, int], object]) -> None:
        self.progress = progress
        self.total = 0
        self.done: List[int] = []

    def hook(self, raw: BinaryIO) -> ChunkHook:
        self.total += os.fstat(raw.fileno()).st_size
        slot = len(self.done)
        self.done.append(0)

        def report(done: int) -> None:
            self.done[slot] = done
            self.progress(sum(self.done), self.total)

        return report


def _source(
    value: object,
    files: contextlib.ExitStack,
    reading: Optional[_Reading],
) -> Tuple[object, str]:
    """What the engine reads: a dict of dicts, or the chunks of an opened file."""
    if isinstance(value, dict):
        return value, ""
    if isinstance(value, Mapping):
        return {qid: dict(docs) for qid, docs in value.items()}, ""
    if isinstance(value, (str, os.PathLike)):
        path = os.fspath(value)
        if not isinstance(path, str):
            raise TypeError("file paths must be str, not bytes")
        raw = files.enter_context(open(path, "rb"))
        hook = reading.hook(raw) if reading is not None else None
        return _chunks(path, raw, hook), path
    raise TypeError(f"expected a file path or a dict of dicts, got {type(value).__name__}")


def _evaluate(
    run: object,
    qrels: object,
    measures: Union[str, Iterable[str]],
    complete: bool,
    relevance_level: int,
    progress: Optional[Progress],
    judged_only: bool = False,
    max_documents: Optional[int] = None,
    parameters: Optional[List[Tuple[str, str, Parameter]]] = None,
) -> Tuple[Dict[str, Dict[str, float]], List[str], List[str]]:
    """evaluate(), with the judged queries missing from the run and the run
    queries without judgements; ``parameters``, when given, are the
    (key, name, parameter) triples already parsed from ``measures``."""
    if isinstance(relevance_level, bool) or not isinstance(relevance_level, int):
        raise TypeError("relevance_level must be an int")
    if not -(2**63) <= relevance_level < 2**63:
        raise ValueError(f"relevance_level {relevance_level} is out of range")
    if max_documents is not None and (
        isinstance(max_documents, bool) or not isinstance(max_documents, int)
    ):
        raise TypeError("max_documents must be an int or None")
    if max_documents is not None and not 0 <= max_documents < 2**64:
        raise ValueError(f"max_documents {max_documents} is out of range")
    triples = parse_measures(measures) if parameters is None else parameters
    callback = progress_callback(progress)
    reading = _Reading(callback) if callback is not None else None
    with contextlib.ExitStack() as files:
        qrels_source, qrels_name = _source(qrels, files, reading)
        run_source, run_name = _source(run, files, reading)
        return _engine.trec_evaluate(
            run_source,
            qrels_source,
            [_engine_measure(name, parameter) for _, name, parameter in triples],
            [key for key, _, _ in triples],
            relevance_level,
            bool(complete),
            run_name or "run",
            qrels_name or "qrels",
            max_documents,
            bool(judged_only),
        )


def evaluate(
    run: Union[PathLike, Run],
    qrels: Union[PathLike, Qrels],
    measures: Union[str, Iterable[str]],
    *,
    complete: bool = False,
    relevance_level: int = 1,
    judged_only: bool = False,
    max_documents: Optional[int] = None,
    progress: Optional[Progress] = None,
) -> Dict[str, Dict[str, float]]:
    """Score a run against relevance judgements with trec_eval's measures.

    ``run`` and ``qrels`` are file paths (TREC format, plain or gzip) or dicts
    ``{qid: {docid: score}}`` and ``{qid: {docid: relevance}}`` (integer
    relevance).  ``measures`` are pytrec_eval's measure strings.  Returns
    ``{qid: {key: value}}``, queries sorted by id, for every query of the run
    that the judgements judge (with ``complete``, every judged query, those
    missing from the run scoring 0), keys as pytrec_eval's (``P_5``,
    ``ndcg_cut_10``, ``map``) in the order asked.

    As trec_eval: documents ranked by score, highest first, ties by document
    id in descending byte order; relevant means relevance >=
    ``relevance_level``; NDCG gains are the relevance values (<= 0 counting
    as 0).  ``max_documents`` keeps the first documents of each ranking
    (trec_eval's ``-M``), then ``judged_only`` drops the unjudged ones (no
    judgement, or one below 0: trec_eval's ``-J``).  Unusable input raises ValueError (naming the file and line) or
    TypeError; a file that cannot be opened raises OSError.  ``progress`` is
    a callable ``progress(bytes_done, bytes_total)`` over the files given
    (as they are stored, compressed or not) or a tqdm-like bar, like the
    ``progress`` of the batch metrics.
    """
    results, _, _ = _evaluate(
        run, qrels, measures, complete, relevance_level, progress, judged_only, max_documents
    )
    return results


def mean_measures(results: Mapping[str, Mapping[str, float]]) -> Dict[str, float]:
    """The mean of every measure over the queries of ``results``.

    Like trec_eval's ``all`` line: counts (``num_q``, ``num_ret``,
    ``num_rel``, ``num_rel_ret``, ``num_nonrel_judged_ret``) are totals, the
    geometric means (``gm_map``, ``gm_bpref``, whose per-query values are
    logarithms of the value floored at 1e-5) the exponential of the mean,
    every other measure the mean over the queries (each sum taken exactly,
    then divided once).  Pass the
    results of ``evaluate(..., complete=True)`` to average over every judged
    query.  Empty results give an empty dict.
    """
    keys: List[str] = []
    for values in results.values():
        for key in values:
            if key not in keys:
                keys.append(key)
        break
    count = len(results)
    means: Dict[str, float] = {}
    for key in keys:
        total = math.fsum(values[key] for values in results.values())
        if key in _SUMMED:
            means[key] = total
        elif key in _GEOMETRIC:
            means[key] = math.exp(total / count)
        else:
            means[key] = total / count
    return means
