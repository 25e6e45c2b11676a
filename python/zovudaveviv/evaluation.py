"""Evaluation of TREC runs against relevance judgements, as trec_eval does it.

``evaluate(qrels, run, measures)`` (judgements first, as trec_eval, pytrec_eval
and ranx take them) takes file paths (plain or gzip, ``"-"`` for standard
input) or dicts shaped like pytrec_eval's (``{qid: {docid: relevance}}`` and
``{qid: {docid: score}}``) and measure strings in pytrec_eval's syntax
(``"P.5,10"``, ``"ndcg_cut.10"``, ``"map"``) or ir-measures' (``"nDCG@10"``,
``"AP(rel=2)"``), and returns ``{qid: {measure: value}}`` keyed as asked
(pytrec_eval's ``"P_5"`` for ``"P.5"``).  ``Evaluator(qrels, measures)``
parses the judgements once for many runs: a drop-in for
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
import stat
import sys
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
from .readers.errors import InputError
from .readers.source import check_regular
from .readers.text import _MAX_LINE as MAX_LINE

__all__ = [
    "DEFAULT_CUTOFFS",
    "Evaluator",
    "FORMATS",
    "GROUPS",
    "MEASURES",
    "SCORES",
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
# (name, defaults, summary, params, groups, formats) entries.  Measures are passed to
# the engine by name, so nothing here depends on how it numbers them.
_TABLE = _engine.trec_measures()

#: Every measure name understood, those with cutoffs marked by DEFAULT_CUTOFFS.
MEASURES: Tuple[str, ...] = tuple(entry[0] for entry in _TABLE)

#: The cutoffs a measure takes when its string gives none (trec_eval's).
DEFAULT_CUTOFFS: Dict[str, Tuple[int, ...]] = {
    name: tuple(int(k) for k in defaults)
    for name, defaults, _, params, _, _ in _TABLE
    if params == "cutoffs"
}

#: The rel_info formats judgements are read in (trec_eval's ``-R``):
#: ``qrels``, ``qrels_jg`` (judgement groups), ``prefs`` (preferences) and
#: ``qrels_prefs`` (qrels read as preferences).
FORMATS: Tuple[str, ...] = tuple(dict.fromkeys(f for entry in _TABLE for f in entry[5]))


def _groups(qrels_format: str) -> Dict[str, Tuple[str, ...]]:
    """The measures each group stands for under one rel_info format."""
    return {
        group: tuple(entry[0] for entry in _TABLE if group in entry[4] and qrels_format in entry[5])
        for group in ("official", "all_trec")
    }


#: The measures each group name stands for, in trec_eval's order: ``official``
#: is trec_eval's default set, ``all_trec`` every measure of its own.
GROUPS: Dict[str, Tuple[str, ...]] = _groups("qrels")

_PARAMS = {name: (params, defaults) for name, defaults, _, params, _, _ in _TABLE}

# The counts: trec_eval's ``all`` line gives their total, not their mean,
# and prints them as integers.
_SUMMED = frozenset(name for name, _, summary, _, _, _ in _TABLE if summary == "sum")

# Per query the logarithm of the value (floored), over the queries the
# exponential of their mean: trec_eval's geometric means.
_GEOMETRIC = frozenset(name for name, _, summary, _, _, _ in _TABLE if summary == "geometric")

_MAX_CUTOFF = 2**63 - 1

#: Not a measure of the table: the run's tag, trec_eval's first output line.
RUNID = "runid"
_CHUNK = 1 << 22

#: How run scores rank: as read (binary64, trec_eval 10.0), or narrowed to
#: binary32 first, as pytrec_eval (and trec_eval before 10.0) store them.
SCORES = ("binary64", "binary32")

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
        cutoffs: List[int] = (
            [_parse_cutoff(measure, part) for part in parts] if dot else [int(k) for k in defaults]
        )
        return [(f"{name}_{k}", name, k) for k in cutoffs]
    if kind == "levels":
        levels: List[float] = (
            [_number(measure, part) for part in parts] if dot else [float(v) for v in defaults]
        )
        return [(_level_key(name, level), name, level) for level in levels]
    if kind == "values":
        values: Tuple[float, ...] = (
            tuple(_number(measure, part) for part in parts)
            if dot
            else tuple(float(v) for v in defaults)
        )
        return [(name, name, values)]
    pairs: List[float] = []
    for part in parts:
        relevance, equals, gain = part.partition("=")
        if not equals:
            raise ValueError(f"measure {measure!r}: gains are rel=gain pairs, got {part!r}")
        pairs += [_number(measure, relevance), _number(measure, gain)]
    return [(name, name, tuple(pairs))]


def _check_format(qrels_format: str) -> str:
    if not isinstance(qrels_format, str):
        raise TypeError(f"qrels_format must be a str, not {type(qrels_format).__name__}")
    if qrels_format not in FORMATS:
        raise ValueError(f"unknown rel_info format {qrels_format!r}; known: {', '.join(FORMATS)}")
    return qrels_format


def parse_measures(
    measures: Union[str, Iterable[str]], qrels_format: str = "qrels"
) -> List[Tuple[str, str, Parameter]]:
    """The (key, name, parameter) triples that measure strings ask for.

    Strings follow pytrec_eval and trec_eval's ``-m``: a name (``"map"``), a
    name with cutoffs (``"P.5,10"``, one key each: ``P_5``, ``P_10``; a
    fractional cutoff counts by its integer part, as trec_eval reads it), a
    name with levels (``"iprec_at_recall.0.1,0.25"``, keys
    ``iprec_at_recall_0.10``, ``iprec_at_recall_0.25``), a name with the
    values of its one result (``"utility.2,-1,0,0"``, ``"set_F.0.5"``,
    ``"11pt_avg.0.2,0.8"``), ``ndcg`` with a gain map (``"ndcg.1=3,2=9"``), a
    name alone for trec_eval's defaults (``"P"``), a key itself (``"P_5"``)
    or a group (``"official"``, ``"all_trec"``: the measures of the group
    computed from ``qrels_format``).  Keys asked for twice are
    given once, in the order of first asking.  Unknown names and bad
    parameters raise ValueError.
    """
    if isinstance(measures, str):
        measures = [measures]
    groups = _groups(_check_format(qrels_format))
    triples: List[Tuple[str, str, Parameter]] = []
    seen = set()
    for measure in measures:
        if not isinstance(measure, str):
            raise TypeError(f"measures must be strings, got {type(measure).__name__}")
        text = measure.strip()
        members = groups.get(text)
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


# ---------------------------------------------------------------------------
# The names of other tools

# ir-measures' names: (trec name without a cutoff, trec name with one).
# "Judged" is no trec_eval measure: it is made from P and the counts at a
# relevance level that every judgement reaches (see _judged).
_IR_NAMES: Dict[str, Tuple[Optional[str], Optional[str]]] = {
    "AP": ("map", "map_cut"),
    "P": (None, "P"),
    "R": (None, "recall"),
    "RR": ("recip_rank", "recip_rank_cut"),
    "nDCG": ("ndcg", "ndcg_cut"),
    "Rprec": ("Rprec", None),
    "Success": (None, "success"),
    "NumQ": ("num_q", None),
    "NumRet": ("num_ret", None),
    "NumRel": ("num_rel", None),
    "NumRelRet": ("num_rel_ret", None),
    "Judged": (None, "Judged"),
}
# Those whose value depends on what counts as relevant take rel=N; NumRet
# with a level counts the relevant retrieved, as ir-measures has it.
_TAKES_REL = frozenset(["AP", "P", "R", "RR", "Rprec", "Success", "NumRel", "NumRet", "NumRelRet"])
_IR_SYNTAX = re.compile(r"([A-Za-z]+)(?:\(([^()]*)\))?(?:@(\S*))?\Z")

# Every relevance is an int32, so at this level every judged document counts.
_EVERY_JUDGED = -(2**31)

# One result value: (relevance level or None for the call's, engine key), or
# for Judged@k ("Judged", k).
_Source = Tuple[Optional[int], str]


def _ir_measure(measure: str) -> Optional[List[Tuple[str, str, int, Optional[int]]]]:
    """(key, trec name, cutoff, level) for an ir-measures string, or None
    when ``measure`` is not one (it is then read as trec_eval's)."""
    text = measure.strip()
    match = _IR_SYNTAX.match(text)
    if match is None or match.group(1) not in _IR_NAMES:
        return None
    name, params, cutoff_text = match.groups()
    if params is None and cutoff_text is None and name in MEASURES:
        return None  # trec_eval's own name (P, Rprec)
    plain, with_cutoff = _IR_NAMES[name]
    level: Optional[int] = None
    for param in params.split(",") if params is not None else ():
        key, equals, value = (part.strip() for part in param.partition("="))
        if key != "rel" or not equals:
            raise ValueError(f"measure {measure!r}: unknown parameter {param.strip()!r}")
        if name not in _TAKES_REL:
            raise ValueError(f"measure {measure!r}: {name} takes no rel")
        if not re.fullmatch(r"[+-]?[0-9]+", value) or not -(2**63) <= int(value) < 2**63:
            raise ValueError(f"measure {measure!r}: rel {value!r} is not an integer")
        level = int(value)
    if name == "NumRet" and level is not None:
        plain = "num_rel_ret"
    if cutoff_text is None:
        if plain is None:
            raise ValueError(f"measure {measure!r}: {name} needs a cutoff ({name}@k)")
        return [(text, plain, 0, level)]
    if with_cutoff is None:
        raise ValueError(f"measure {measure!r}: {name} takes no cutoff")
    return [(text, with_cutoff, _parse_cutoff(measure, cutoff_text), level)]


def _summed(key: str) -> bool:
    """Whether the line over all queries gives the total of this result key
    (a count, by trec_eval's name or ir-measures') rather than the mean."""
    if key in _SUMMED:
        return True
    try:
        asked = _ir_measure(key)
    except ValueError:
        return False
    return asked is not None and asked[0][1] in _SUMMED


class _Plan:
    """What the engine is asked, for the measures a call asks: one engine
    call per relevance level, and where each result key's value comes from."""

    def __init__(
        self,
        measures: Union[str, Iterable[str]],
        relevance_level: int,
        parameters: Optional[List[Tuple[str, str, Parameter]]] = None,
        qrels_format: str = "qrels",
    ) -> None:
        self.qrels_format = _check_format(qrels_format)
        if isinstance(relevance_level, bool) or not isinstance(relevance_level, int):
            raise TypeError("relevance_level must be an int")
        if not -(2**63) <= relevance_level < 2**63:
            raise ValueError(f"relevance_level {relevance_level} is out of range")
        if isinstance(measures, str):
            measures = [measures]
        # level -> [(engine key, name, parameter)], and each result key's source.
        self.calls: Dict[int, List[Tuple[str, str, Parameter]]] = {}
        self.sources: Dict[str, Tuple[int, str, int]] = {}
        trec: List[str] = []
        if parameters is not None:
            # Already parsed (the trec-eval command's, in its own order).
            for key, name, parameter in parameters:
                self._add(key, name, parameter, relevance_level, key)
            measures = []
        self.runid = False
        for measure in measures:
            if not isinstance(measure, str):
                raise TypeError(f"measures must be strings, got {type(measure).__name__}")
            if measure.strip() == RUNID:
                # The run's tag, not the engine's: a count of queries stands
                # in for it, so that a call asking runid alone has queries.
                self.runid = True
                self.sources.setdefault(RUNID, (relevance_level, RUNID, 0))
                self._need(relevance_level, "num_q", 0)
                continue
            asked = _ir_measure(measure)
            if asked is None:
                trec.append(measure)
                for key, name, parameter in parse_measures(measure, qrels_format):
                    self._add(key, name, parameter, relevance_level, key)
                continue
            for key, name, cutoff, level in asked:
                self._add(key, name, cutoff, relevance_level if level is None else level)
        if not self.sources:
            parse_measures(trec)  # the error for none given
        # Only trec_eval's names at one level: the engine's result is the answer.
        self.direct = (
            not self.runid
            and len(self.calls) == 1
            and all(
                key == engine_key and kind == 0
                for key, (_, engine_key, kind) in self.sources.items()
            )
        )

    def _need(self, level: int, name: str, parameter: Parameter, key: Optional[str] = None) -> str:
        """The engine key of one result asked at one level; ``key`` is
        parse_measures' own, else (ir-measures' names, whose parameter is a
        cutoff) the key trec_eval's name with that cutoff has."""
        wanted = self.calls.setdefault(level, [])
        if key is None:
            key = f"{name}_{parameter}" if parameter else name
        if all(key != have for have, _, _ in wanted):
            wanted.append((key, name, parameter))
        return key

    def _add(
        self,
        key: str,
        name: str,
        parameter: Parameter,
        level: int,
        engine_key: Optional[str] = None,
    ) -> None:
        if key in self.sources:
            return
        if name == "Judged":
            assert isinstance(parameter, int)
            self._need(_EVERY_JUDGED, "P", parameter)
            self._need(_EVERY_JUDGED, "num_ret", 0)
            self._need(_EVERY_JUDGED, "num_rel_ret", 0)
            self.sources[key] = (_EVERY_JUDGED, f"P_{parameter}", parameter)
        else:
            self.sources[key] = (level, self._need(level, name, parameter, engine_key), 0)

    def combine(
        self, results: Dict[int, Dict[str, Dict[str, float]]], tag: Optional[str] = None
    ) -> Dict[str, Dict[str, float]]:
        """Each query's values keyed as asked; ``runid`` is ``tag``, the run
        file's, and absent when the run has none (a dict)."""
        if self.direct:
            return next(iter(results.values()))
        first = next(iter(results.values()))
        combined: Dict[str, Dict[str, float]] = {}
        for qid in first:
            values: Dict[str, float] = {}
            for key, (level, engine_key, judged_cutoff) in self.sources.items():
                if engine_key == RUNID:
                    if tag is not None:
                        values[key] = tag  # type: ignore[assignment]
                    continue
                row = results[level][qid]
                values[key] = (
                    _judged(row, engine_key, judged_cutoff) if judged_cutoff else row[engine_key]
                )
            combined[qid] = values
        return combined


def _judged(row: Mapping[str, float], precision_key: str, cutoff: int) -> float:
    """ir-measures' Judged@k: the share of the top min(k, retrieved) documents
    that are judged.  At a level every judgement reaches, P@k is the judged
    of the top k over k, and num_rel_ret the judged retrieved."""
    retrieved = row["num_ret"]
    if retrieved >= cutoff:
        return row[precision_key]
    return row["num_rel_ret"] / retrieved if retrieved else 0.0


# ---------------------------------------------------------------------------
# Reading


def _chunks(
    path: str, stream: BinaryIO, compressed: bool, on_chunk: Optional[ChunkHook]
) -> Iterator[bytes]:
    """The bytes of an open file, decompressed when it is gzip, in chunks;
    a line longer than the text readers' cap ends the read (so /dev/zero or
    a compressed file of one endless line fail instead of filling memory)."""
    raw = stream
    if compressed:
        stream = gzip.GzipFile(fileobj=raw)  # type: ignore[assignment]
    since_newline = 0
    while True:
        try:
            chunk = stream.read(_CHUNK)
        except (EOFError, zlib.error, gzip.BadGzipFile) as exc:
            raise ValueError(f"{path}: corrupt gzip data ({exc})") from None
        if not chunk:
            return
        last = chunk.rfind(b"\n")
        since_newline = since_newline + len(chunk) if last < 0 else len(chunk) - last - 1
        if since_newline > MAX_LINE:
            raise ValueError(f"{path}: a line longer than {MAX_LINE >> 20} MiB; not a TREC file")
        if on_chunk is not None:
            on_chunk(raw.tell())
        yield chunk


def _line_tag(line: bytes) -> Optional[str]:
    """The run tag of a run file's line (its sixth field, "" when it has
    fewer), or None for a line that trec_eval skips (blank, or a comment)."""
    fields = line.split()
    if not fields or fields[0].startswith(b"#"):
        return None
    return fields[5].decode("utf-8", "replace") if len(fields) > 5 else ""


class _Tagged:
    """The chunks of a run file, passed on as they are, noting the tag of
    its first line on the way: trec_eval's runid."""

    def __init__(self, chunks: Iterable[bytes]) -> None:
        self.chunks = iter(chunks)
        self.tag: Optional[str] = None
        # The text read while no line has given the tag yet.
        self._head = b""

    def __iter__(self) -> "_Tagged":
        return self

    def __next__(self) -> bytes:
        chunk = next(self.chunks)
        if self.tag is None:
            self._head += chunk
            while self.tag is None and b"\n" in self._head:
                line, self._head = self._head.split(b"\n", 1)
                self.tag = _line_tag(line)
            if self.tag is not None:
                self._head = b""
        return chunk

    def finish(self) -> str:
        """The tag, once every chunk has passed ("" for a file of no line)."""
        if self.tag is None:
            self.tag = _line_tag(self._head) or ""
        return self.tag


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


def _open(path: str, files: contextlib.ExitStack, reading: Optional[_Reading]) -> Iterator[bytes]:
    if path == "-":
        stdin = sys.stdin.buffer
        peek = getattr(stdin, "peek", None)
        start = peek(2)[:2] if peek is not None else b""
        return _chunks("<stdin>", stdin, start == b"\x1f\x8b", None)
    # A FIFO, a terminal or a device could block for ever: refused with the
    # readers' words, before it is opened (which itself can block).
    if not stat.S_ISREG(os.stat(path).st_mode):
        try:
            check_regular(path)
        except InputError as exc:
            raise ValueError(str(exc)) from None
    raw = files.enter_context(open(path, "rb"))
    compressed = raw.read(2) == b"\x1f\x8b"
    raw.seek(0)
    hook = reading.hook(raw) if reading is not None else None
    return _chunks(path, raw, compressed, hook)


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
        return _open(path, files, reading), path
    raise TypeError(f"expected a file path or a dict of dicts, got {type(value).__name__}")


def _check_scores(scores: str) -> bool:
    """Whether run scores are narrowed to binary32."""
    if scores not in SCORES:
        raise ValueError(f"scores must be one of {', '.join(map(repr, SCORES))}, got {scores!r}")
    return scores == "binary32"


def _check_max_documents(max_documents: Optional[int]) -> None:
    if max_documents is not None and (
        isinstance(max_documents, bool) or not isinstance(max_documents, int)
    ):
        raise TypeError("max_documents must be an int or None")
    if max_documents is not None and not 0 <= max_documents < 2**64:
        raise ValueError(f"max_documents {max_documents} is out of range")


def _run_all(
    plan: _Plan,
    qrels_source: object,
    qrels_name: str,
    run: object,
    files: contextlib.ExitStack,
    reading: Optional[_Reading],
    complete: bool,
    binary32: bool,
    judged_only: bool = False,
    max_documents: Optional[int] = None,
) -> Tuple[Dict[str, Dict[str, float]], List[str], List[str]]:
    """The engine's calls for one run, one per relevance level: the
    judgements parsed once, the run read again for each level after the
    first (standard input kept in memory for that)."""
    if len(plan.calls) > 1 and isinstance(qrels_source, (dict, Iterator)):
        qrels_source = _engine.trec_judgements(
            qrels_source, qrels_name or "qrels", plan.qrels_format
        )
    if len(plan.calls) > 1 and isinstance(run, str) and run == "-":
        run_source, run_name = _source(run, files, None)
        run_source = list(run_source)  # type: ignore[call-overload]
    else:
        run_source, run_name = _source(run, files, reading)
    results: Dict[int, Dict[str, Dict[str, float]]] = {}
    missing: List[str] = []
    ignored: List[str] = []
    tagged: Optional[_Tagged] = None
    for level, wanted in plan.calls.items():
        if results and run_name and not isinstance(run_source, list):
            run_source, _ = _source(run, files, None)
        chunks = iter(run_source) if isinstance(run_source, list) else run_source
        if plan.runid and tagged is None and run_name:
            chunks = tagged = _Tagged(chunks)  # type: ignore[arg-type]
        results[level], missing, ignored = _engine.trec_evaluate(
            chunks,
            qrels_source,
            [_engine_measure(name, parameter) for _, name, parameter in wanted],
            [key for key, _, _ in wanted],
            level,
            bool(complete),
            run_name or "run",
            qrels_name or "qrels",
            binary32,
            max_documents,
            bool(judged_only),
            plan.qrels_format,
        )
    tag = tagged.finish() if tagged is not None else None
    return plan.combine(results, tag), missing, ignored


def _evaluate(
    qrels: object,
    run: object,
    measures: Union[str, Iterable[str]],
    complete: bool,
    relevance_level: int,
    progress: Optional[Progress],
    scores: str = "binary64",
    judged_only: bool = False,
    max_documents: Optional[int] = None,
    parameters: Optional[List[Tuple[str, str, Parameter]]] = None,
    qrels_format: str = "qrels",
) -> Tuple[Dict[str, Dict[str, float]], List[str], List[str]]:
    """evaluate(), with the judged queries missing from the run and the run
    queries without judgements; ``parameters``, when given, are the
    (key, name, parameter) triples already parsed from ``measures``."""
    plan = _Plan(measures, relevance_level, parameters, qrels_format)
    binary32 = _check_scores(scores)
    _check_max_documents(max_documents)
    callback = progress_callback(progress)
    reading = _Reading(callback) if callback is not None else None
    with contextlib.ExitStack() as files:
        qrels_source, qrels_name = _source(qrels, files, reading)
        return _run_all(
            plan,
            qrels_source,
            qrels_name,
            run,
            files,
            reading,
            complete,
            binary32,
            judged_only,
            max_documents,
        )


def evaluate(
    qrels: Union[PathLike, Qrels],
    run: Union[PathLike, Run],
    measures: Union[str, Iterable[str]],
    *,
    complete: bool = False,
    relevance_level: int = 1,
    scores: str = "binary64",
    judged_only: bool = False,
    max_documents: Optional[int] = None,
    qrels_format: str = "qrels",
    progress: Optional[Progress] = None,
) -> Dict[str, Dict[str, float]]:
    """Score a run against relevance judgements with trec_eval's measures.

    The order is trec_eval's: judgements first, then the run.  ``qrels``
    and ``run`` are file paths (TREC format, plain or gzip; ``"-"`` reads
    standard input) or dicts ``{qid: {docid: relevance}}`` (integer
    relevance) and ``{qid: {docid: score}}``.  ``measures`` are pytrec_eval's
    measure strings (``"P.5,10"``, ``"ndcg_cut.10"``, ``"map"``) or
    ir-measures' (``"nDCG@10"``, ``"AP(rel=2)"``, ``"P@5"``, ``"R@100"``,
    ``"RR"``, ``"RR@10"``, ``"Judged@10"``).  Returns ``{qid: {key:
    value}}``, queries sorted by id, for every query of the run that the
    judgements judge (with ``complete``, every judged query, those missing
    from the run scoring 0), keys as pytrec_eval's for trec_eval's names
    (``P_5``, ``ndcg_cut_10``, ``map``) and as asked for ir-measures' ones,
    in the order asked.  Two values are str: ``relstring``'s and
    ``"runid"``'s, the run file's tag (absent for a run given as a dict).

    As trec_eval: documents ranked by score, highest first, ties by document
    id in descending byte order; relevant means relevance >=
    ``relevance_level`` (or an ir-measures string's ``rel``); NDCG gains are
    the relevance values (<= 0 counting as 0).  ``scores="binary32"``
    narrows run scores to binary32 before they rank, as pytrec_eval does
    (trec_eval 10.0 ranks the binary64 values: the default).
    ``max_documents`` keeps the first documents of each ranking (trec_eval's
    ``-M``), then ``judged_only`` drops the unjudged ones (no judgement, or
    one below 0: trec_eval's ``-J``; pytrec_eval's
    ``judged_docs_only_flag``).  ``qrels_format`` is trec_eval's ``-R``:
    ``"qrels"``, ``"qrels_jg"`` (``qid jg docid relevance``, for the
    ``*_avgjg`` measures), ``"prefs"`` (``qid jg docid value``) or
    ``"qrels_prefs"`` (qrels read as preferences), for the ``prefs_*``
    measures; a measure the format does not give raises ValueError, and
    ``qrels_jg`` and ``prefs`` judgements are read from files only.  Unusable input
    raises ValueError (naming the file and line) or TypeError; a file that
    cannot be opened raises OSError.  ``progress`` is a callable
    ``progress(bytes_done, bytes_total)`` over the files given (as they are
    stored, compressed or not) or a tqdm-like bar, like the ``progress`` of
    the batch metrics.
    """
    results, _, _ = _evaluate(
        qrels,
        run,
        measures,
        complete,
        relevance_level,
        progress,
        scores,
        judged_only,
        max_documents,
        qrels_format=qrels_format,
    )
    return results


class Evaluator:
    """Judgements parsed once, to evaluate many runs against them.

    ``Evaluator(qrels, measures).evaluate(run)`` gives what
    ``evaluate(qrels, run, measures)`` gives, with the same options (see
    there), as ``pytrec_eval.RelevanceEvaluator`` does: the judgements (a
    path or a dict) are read when the evaluator is made, each run (a path or
    a dict) when it is evaluated.  One evaluator may serve many threads.
    """

    def __init__(
        self,
        qrels: Union[PathLike, Qrels],
        measures: Union[str, Iterable[str]],
        *,
        complete: bool = False,
        relevance_level: int = 1,
        scores: str = "binary64",
        judged_only: bool = False,
        max_documents: Optional[int] = None,
        qrels_format: str = "qrels",
        progress: Optional[Progress] = None,
    ) -> None:
        self._plan = _Plan(measures, relevance_level, qrels_format=qrels_format)
        self._binary32 = _check_scores(scores)
        _check_max_documents(max_documents)
        self._judged_only = bool(judged_only)
        self._max_documents = max_documents
        self._complete = bool(complete)
        callback = progress_callback(progress)
        reading = _Reading(callback) if callback is not None else None
        with contextlib.ExitStack() as files:
            source, name = _source(qrels, files, reading)
            self._qrels_name = name or "qrels"
            self._judgements = _engine.trec_judgements(
                source, self._qrels_name, self._plan.qrels_format
            )

    def evaluate(
        self, run: Union[PathLike, Run], *, progress: Optional[Progress] = None
    ) -> Dict[str, Dict[str, float]]:
        """The measures of ``run`` per query, as ``evaluate`` gives them."""
        return self._evaluate(run, progress)[0]

    def _evaluate(
        self, run: object, progress: Optional[Progress]
    ) -> Tuple[Dict[str, Dict[str, float]], List[str], List[str]]:
        callback = progress_callback(progress)
        reading = _Reading(callback) if callback is not None else None
        with contextlib.ExitStack() as files:
            return _run_all(
                self._plan,
                self._judgements,
                self._qrels_name,
                run,
                files,
                reading,
                self._complete,
                self._binary32,
                self._judged_only,
                self._max_documents,
            )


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
        first: object = next(iter(results.values()))[key]
        if isinstance(first, str):
            # The run tag stays what it is; relstring has no line over all.
            if key == RUNID:
                means[key] = first  # type: ignore[assignment]
            continue
        total = math.fsum(values[key] for values in results.values())
        if _summed(key):
            means[key] = total
        elif key in _GEOMETRIC:
            means[key] = math.exp(total / count)
        else:
            means[key] = total / count
    return means
