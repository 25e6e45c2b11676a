"""``evaluate QRELS RUN [RUN ...]``: trec_eval's measures of TREC runs
against TREC qrels, per query and their mean, as a table, JSON or
trec_eval's own layout (each run's block after the other's).  The
files are read and evaluated natively, by :mod:`zovudaveviv.evaluation`."""

from __future__ import annotations

import argparse
import itertools
from typing import Any, Dict, List

from .. import evaluation
from ..readers import InputError, check_regular, shown
from . import compare
from .options import SharedOptions, integer, para
from .render import Progress, count, emit_json, emit_lines, table

__all__ = ["register"]


_DEFAULT_MEASURES = ("P.{k}", "recall.{k}", "ndcg_cut.{k}", "recip_rank", "map")


def _trec_value(key: str, value: float) -> str:
    # trec_eval prints counts as integers and every other measure as %6.4f.
    return str(int(value)) if evaluation._summed(key) else f"{value:6.4f}"


def _evaluate(args: argparse.Namespace) -> int:
    if args.measure and args.k is not None:
        raise InputError(
            "-k sets the cutoff of the default measures; with -m give the cutoffs "
            "in the measure (e.g. -m P.5,10)"
        )
    k = 10 if args.k is None else args.k
    measures = args.measure or [name.format(k=k) for name in _DEFAULT_MEASURES]
    paths = [args.qrels] + args.runs
    if paths.count("-") > 1:
        raise InputError("standard input ('-') can be read once: give it for one file only")
    if len(args.runs) > 1:
        return compare.compare_runs(args, args.qrels, args.runs, measures)
    if args.test is not None:
        raise InputError("--test compares several runs: QRELS RUN1 RUN2 ...")
    for path in paths:
        check_regular(path)  # a FIFO could block for ever
    run = args.runs[0]
    try:
        with Progress(f"reading {shown(args.qrels)} and {shown(run)}", unit="B") as bar:
            per_query, missing, ignored = evaluation._evaluate(
                args.qrels,
                run,
                measures,
                args.complete,
                args.relevance_level,
                bar.shown,
                args.scores,
            )
    except OSError as exc:
        where = exc.filename if exc.filename is not None else run
        raise InputError(f"{where}: cannot read: {exc.strerror or exc}") from None
    except ValueError as exc:
        raise InputError(str(exc)) from None
    if not per_query:
        raise InputError(f"{run}: no query of the run is judged in {args.qrels}")
    _show(args, run, per_query, missing, ignored)
    return 0


def _show(
    args: argparse.Namespace,
    run: str,
    per_query: Dict[str, Dict[str, float]],
    missing: List[str],
    ignored: List[str],
) -> None:
    """One run's block, in the layout asked."""
    mean = evaluation.mean_measures(per_query)
    keys = list(mean)
    if args.json:
        document: Dict[str, Any] = {
            "run": run,
            "qrels": args.qrels,
            "relevance_level": args.relevance_level,
            "complete": args.complete,
            "scores": args.scores,
            "queries": len(per_query),
            "missing_from_run": missing,
            "ignored_run_queries": ignored,
            "mean": mean,
        }
        if args.per_query:
            document["per_query"] = per_query
        emit_json(document)
        return
    if args.trec:
        per_query_lines = (
            f"{key:<22}\t{qid}\t{_trec_value(key, values[key])}"
            for qid, values in (per_query.items() if args.per_query else ())
            for key in keys
        )
        emit_lines(
            itertools.chain(
                per_query_lines,
                (f"{key:<22}\tall\t{_trec_value(key, mean[key])}" for key in keys),
            )
        )
        return
    rows: List[List[Any]] = []
    if args.per_query:
        rows += [[qid] + [values[key] for key in keys] for qid, values in per_query.items()]
    rows.append(["all"] + [mean[key] for key in keys])
    print(f"{shown(run)} against {shown(args.qrels)}")
    print(table(["query"] + keys, rows))
    notes = [count(len(per_query), "query", "queries") + " evaluated"]
    if missing:
        what = "counted as 0 (-c)" if args.complete else "not evaluated (-c counts them as 0)"
        notes.append(f"{len(missing)} judged missing from the run {what}")
    if ignored:
        notes.append(
            count(len(ignored), "run query", "run queries") + " without judgements ignored"
        )
    print("; ".join(notes))


def _cutoff(text: str) -> int:
    return integer(text, 1, 2**63 - 1)


def _level(text: str) -> int:
    return integer(text, -(2**63), 2**63 - 1)


def register(commands: Any, shared: SharedOptions) -> None:
    output, formatter = shared.output, argparse.RawDescriptionHelpFormatter

    evaluate = commands.add_parser(
        "evaluate",
        parents=[output],
        formatter_class=formatter,
        help="trec_eval's measures of TREC runs against TREC qrels (QRELS RUN, as trec_eval)",
        description=para(
            "Evaluate TREC runs against TREC qrels with trec_eval's measures, "
            "definitions and conventions: the measures of each query "
            "(--per-query) and their mean over queries ('all').  The order is "
            "trec_eval's: QRELS first, then one or more RUNs ('-' reads one "
            "of the files from standard input)."
        ),
        epilog="""\
files (plain or gzip), read as trec_eval reads them (any blanks between
fields, '#' comment lines and a UTF-8 byte-order mark skipped):
  QRELS  'qid iteration docid relevance' a line, integer relevance; a
         document judged twice for a query keeps its last judgement
  RUN    'qid Q0 docid rank score tag' a line, fields after the tag
         ignored; the score as strtod reads it (hex floats too); a document
         listed twice for a query is an error

measures (-m, repeatable; cutoffs after a dot, trec_eval's defaults without):
  P recall map_cut ndcg_cut recip_rank_cut   cutoffs 5,10,15,20,30,100,200,500,1000
  success                                    cutoffs 1,5,10
  map Rprec recip_rank ndcg num_q num_ret num_rel num_rel_ret
  and the rest of trec_eval's (gm_map bpref infAP iprec_at_recall ...), the
  groups official and all_trec: docs/evaluation.md lists them
  ir-measures' names too: nDCG@10 AP AP@100 P@5 R@100 RR RR@10 Rprec
  Success@10 Judged@10 NumQ NumRet NumRel NumRelRet, with (rel=N) for a
  relevance level of their own, e.g. AP(rel=2).
  Without -m: P, recall and ndcg_cut at -k (default 10), recip_rank and map.

conventions, as trec_eval's:
  Documents are ranked by score, highest first, equal scores by document id
  in descending byte order (the rank column is not used).  Relevant means
  relevance >= the level (-l, default 1).  NDCG gains are the relevance
  values (<= 0 counting as 0); the ideal ranking is the query's judgements.
  The queries evaluated are those of RUN with judgements in QRELS; with -c
  every judged query is, one missing from RUN counting as 0.  Counts
  (num_*) are summed for 'all'; other measures are averaged.  Scores rank
  by their binary64 value, as trec_eval 10.0; --scores binary32 narrows them
  first, as pytrec_eval does.
""",
    )
    evaluate.add_argument("qrels", metavar="QRELS", help="TREC qrels file ('-': standard input)")
    evaluate.add_argument(
        "runs", metavar="RUN", nargs="+", help="TREC run file ('-': standard input)"
    )
    evaluate.add_argument(
        "-m",
        "--measure",
        action="append",
        metavar="MEASURE",
        help="a measure, as trec_eval's -m (e.g. ndcg_cut.5,10 or map); repeatable",
    )
    evaluate.add_argument(
        "-k",
        type=_cutoff,
        default=None,
        metavar="K",
        help="cutoff of the default measures (default 10)",
    )
    evaluate.add_argument(
        "-l",
        "--relevance-level",
        type=_level,
        default=1,
        metavar="LEVEL",
        help="smallest relevance that counts as relevant (default 1)",
    )
    evaluate.add_argument(
        "-c",
        "--complete",
        action="store_true",
        help="average over every judged query, those missing from RUN counting as 0",
    )
    evaluate.add_argument(
        "--scores",
        choices=evaluation.SCORES,
        default="binary64",
        help="how scores rank: as read (binary64, trec_eval 10.0's; the default) or "
        "narrowed to binary32 first, as pytrec_eval",
    )
    evaluate.add_argument(
        "-q", "--per-query", action="store_true", help="also show the measures of each query"
    )
    evaluate.add_argument(
        "--trec",
        action="store_true",
        help="print trec_eval's layout: 'measure<TAB>qid<TAB>value', 'all' for the mean",
    )
    compare.add_test_options(evaluate)
    evaluate.set_defaults(handler=_evaluate)
