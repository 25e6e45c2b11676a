"""``trec-eval``: trec_eval's own command line and output, so that
``alias trec_eval='zovudaveviv trec-eval'`` keeps scripts working.

Owns the reading of trec_eval's options (joined or separate: ``-l2``,
``-M100``, ``-mP.5``, ``-m all_trec``), the order of its output lines (the
measure table's, parameters ascending within a measure), their layout
(``%-22s\\t%s\\t%6.4f``, counts as integers, ``runid`` first), the
per-query lines of ``-q`` before the ``all`` lines, and ``-Z``'s z-scores.
The evaluation itself is :mod:`zovudaveviv.evaluation`'s."""

from __future__ import annotations

import argparse
import gzip
import itertools
import os
import sys
from typing import IO, Any, Dict, Iterator, List, NoReturn, Optional, Sequence, Tuple, cast

from .. import __version__, evaluation
from ..readers import InputError, check_regular
from .render import emit_lines

__all__ = ["register", "trec_eval"]

NAME = "trec_eval"
# trec_eval's exit status on a bad command line or unusable input.
EXIT_FAILURE = 1
EXIT_INTERRUPTED = 130
_RUNID = evaluation.RUNID


class _Failure(Exception):
    """Stops the command with one line on standard error and trec_eval's status."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise _Failure(message)


def _parser() -> _Parser:
    parser = _Parser(
        prog=f"{NAME}",
        add_help=False,
        description="trec_eval's command line: evaluate RESULTS against REL_INFO.",
    )
    flag = parser.add_argument
    flag("-h", "--help", action="store_true")
    flag("-v", "--version", action="store_true")
    flag("-q", "--query_eval_wanted", dest="per_query", action="store_true")
    flag("-m", "--measure", action="append", default=[])
    flag("-c", "--complete_rel_info_wanted", dest="complete", action="store_true")
    flag("-n", "--nosummary", dest="no_summary", action="store_true")
    flag("-l", "--level_for_rel", dest="level", type=int, default=1)
    flag("-D", "--Debug_level", dest="debug", type=int, default=0)
    flag("-N", "--num_docs_in_coll", dest="documents", type=int, default=None)
    flag("-M", "--Max_retrieved_per_topic", dest="max_documents", type=int, default=None)
    flag("-J", "--Judged_docs_only", dest="judged_only", action="store_true")
    flag("-R", "--Rel_info_format", dest="rel_format", default="qrels")
    flag("-T", "--Results_format", dest="results_format", default="trec_results")
    flag("-Z", "--Zscore", dest="zscores", default=None)
    flag("files", nargs="*")
    return parser


USAGE = (
    "Usage: trec_eval [-h] [-q] [-m measure[.params] [-c] [-n] [-l <num>]\n"
    "   [-D debug_level] [-N <num>] [-M <num>] [-R rel_format] [-T results_format]\n"
    "   [-Z zscore_file] [-J] rel_info_file  results_file\n"
)

HELP = (
    USAGE
    + """
Evaluates a TREC results file against a qrels file as trec_eval does, with
its measures, their parameters and its output layout.  Without -m: the
'official' measures.  Groups: 'official', 'all_trec'.  Measures:
  """
    + " ".join((_RUNID,) + evaluation.MEASURES)
    + """
Options: -q per query as well; -c average over every judged query; -n no
summary; -l<num> relevance level; -M<num> first documents of each ranking;
-J judged documents only; -N<num> documents in the collection (utility);
-Z<file> z-scores from 'measure qid mean stddev' lines; -R<format> the
rel_info format: qrels, qrels_jg (judgement groups: map_avgjg, P_avgjg,
Rprec_mult_avgjg), prefs or qrels_prefs (preferences: prefs_*); -T
trec_results.
"""
)


def _first_tag(path: str) -> str:
    """The run tag of the results file's first line, trec_eval's runid."""
    with open(path, "rb") as raw:
        compressed = raw.read(2) == b"\x1f\x8b"
        raw.seek(0)
        stream = cast(IO[bytes], gzip.GzipFile(fileobj=raw) if compressed else raw)
        for line in stream:
            tag = evaluation._line_tag(line)
            if tag is not None:
                return tag
    return ""


Triple = Tuple[str, str, evaluation.Parameter]


def _wanted(
    measures: Sequence[str], documents: Optional[int], qrels_format: str = "qrels"
) -> Tuple[bool, List[Triple]]:
    """Whether runid is asked for, and the (key, name, parameter) triples in
    trec_eval's order: the table's, parameters ascending within a measure."""
    runid = False
    asked: List[str] = []
    for measure in measures or ["official"]:
        text = measure.strip()
        if text in ("official", "all_trec") or text == _RUNID:
            runid = True
        if text != _RUNID:
            asked.append(text)
    triples = evaluation.parse_measures(asked, qrels_format) if asked else []
    order = {name: place for place, name in enumerate(evaluation.MEASURES)}

    def place(triple: Triple) -> Tuple[int, float]:
        _, name, parameter = triple
        return order[name], parameter if isinstance(parameter, (int, float)) else 0

    triples.sort(key=place)
    if documents is not None:
        # utility's fourth coefficient counts over the collection's size.
        triples = [
            (key, name, parameter + (float(documents),))
            if name == "utility" and isinstance(parameter, tuple) and len(parameter) == 4
            else (key, name, parameter)
            for key, name, parameter in triples
        ]
    return runid, triples


def _zscores(path: str) -> Dict[Tuple[str, str], Tuple[float, float]]:
    table: Dict[Tuple[str, str], Tuple[float, float]] = {}
    with open(path, encoding="utf-8", errors="replace") as lines:
        for number, line in enumerate(lines, 1):
            fields = line.split()
            if not fields or fields[0].startswith("#"):
                continue
            try:
                measure, qid, mean, deviation = fields
                table[(measure, qid)] = (float(mean), float(deviation))
            except ValueError:
                raise _Failure(f"{path}:{number}: expected 'measure qid mean stddev'") from None
    return table


def _value(key: str, value: object) -> str:
    if isinstance(value, str):
        return f"'{value}'"  # relstring's, quoted as trec_eval prints it
    assert isinstance(value, float)
    return str(int(value)) if key in evaluation._SUMMED else f"{value:6.4f}"


def _lines(args: argparse.Namespace) -> Iterator[str]:
    if args.rel_format not in evaluation.FORMATS:
        raise _Failure(
            f"rel_info format '{args.rel_format}' is not supported"
            f" ({', '.join(evaluation.FORMATS)})"
        )
    if args.results_format != "trec_results":
        raise _Failure(f"results format '{args.results_format}' is not supported")
    if len(args.files) != 2:
        raise _Failure("expected rel_info_file and results_file\n" + USAGE.rstrip("\n"))
    qrels, run = args.files
    if args.max_documents is not None and args.max_documents < 0:
        raise _Failure("-M needs a number of documents >= 0")
    runid, triples = _wanted(args.measure, args.documents, args.rel_format)
    for path in (qrels, run):
        check_regular(path)
    engine_measures = triples or [("num_q", "num_q", 0)]
    per_query, missing, _ = evaluation._evaluate(
        qrels,
        run,
        [key for key, _, _ in engine_measures],
        args.complete,
        args.level,
        None,
        judged_only=args.judged_only,
        max_documents=args.max_documents,
        parameters=engine_measures,
        qrels_format=args.rel_format,
    )
    if not per_query:
        raise _Failure(f"no query of {run} has judgements in {qrels}")
    keys = [key for key, _, _ in triples]
    if args.zscores is not None:
        table = _zscores(args.zscores)
        for qid, values in per_query.items():
            for key in keys:
                if isinstance(values[key], str):
                    continue
                found = table.get((key, qid))
                if found is None:
                    raise _Failure(f"{args.zscores}: no mean and deviation of {key} for {qid}")
                centre, deviation = found
                values[key] = (values[key] - centre) / deviation if deviation else 0.0
    summary: List[str] = []
    if not args.no_summary:
        if runid:
            summary.append(f"{_RUNID:<22}\tall\t{_first_tag(run)}")
        mean = evaluation.mean_measures(per_query)
        summary += [f"{key:<22}\tall\t{_value(key, mean[key])}" for key in keys if key in mean]
    # Whatever can fail is done: the per-query lines are made as they are
    # written, since with -q they are many times the size of the results.
    skipped = set(missing) if args.per_query else set()
    per_query_lines = (
        f"{key:<22}\t{qid}\t{_value(key, values[key])}"
        for qid, values in (per_query.items() if args.per_query else ())
        if qid not in skipped
        for key in keys
        if key != "num_q"
    )
    return itertools.chain(per_query_lines, summary)


def trec_eval(argv: Sequence[str], out: Any = None) -> int:
    """Run trec_eval's command line ``argv``; returns its exit status."""
    out = sys.stdout if out is None else out
    try:
        args = _parser().parse_args(list(argv))
        if args.help:
            out.write(HELP)
            return 0
        if args.version:
            out.write(f"{NAME} version 10.0 (zovudaveviv {__version__})\n")
            return 0
        lines = _lines(args)
    except _Failure as exc:
        print(f"{NAME}: {exc}", file=sys.stderr)
        return EXIT_FAILURE
    except (InputError, ValueError) as exc:
        print(f"{NAME}: {exc}", file=sys.stderr)
        return EXIT_FAILURE
    except OSError as exc:
        if exc.filename is None:
            raise
        print(f"{NAME}: {exc.filename}: {exc.strerror or exc}", file=sys.stderr)
        return EXIT_FAILURE
    except MemoryError:
        print(f"{NAME}: not enough memory", file=sys.stderr)
        return EXIT_FAILURE
    except KeyboardInterrupt:
        print(f"{NAME}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    try:
        emit_lines(lines, out)
    except BrokenPipeError:
        # The reader went away (as with '| head'); stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    return 0


def _run(args: argparse.Namespace) -> int:
    return trec_eval(args.arguments)


def register(commands: Any, shared: Any) -> None:
    command = commands.add_parser(
        "trec-eval",
        add_help=False,
        help="trec_eval's own command line and output layout",
        description="trec_eval's own command line: 'trec-eval -h' lists it.",
    )
    command.add_argument("arguments", nargs=argparse.REMAINDER)
    command.set_defaults(handler=_run)
