"""The comparison of several runs for ``evaluate`` (each run's means side by
side, with ``--test`` the runs that differ from the first), and the ``fuse``
command that writes the fusion of runs as a TREC run.  The numbers come
from :mod:`zovudaveviv.comparison` and :mod:`zovudaveviv.fusion`."""

from __future__ import annotations

import argparse
import sys
from typing import Any, List

from .. import comparison, fusion
from ..readers import InputError, check_regular, shown
from .options import integer, para, threads
from .render import Progress, emit_json

__all__ = ["add_test_options", "compare_runs", "register"]


def _alpha(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0.0 < value < 1.0:
        raise argparse.ArgumentTypeError(f"must be between 0 and 1, got {value}")
    return value


def add_test_options(parser: argparse.ArgumentParser) -> None:
    """The options of the significance tests of several runs."""
    parser.add_argument(
        "--test",
        choices=comparison.TESTS,
        default=None,
        help="with several runs: mark those that differ from the first (paired t-test, "
        "randomization test or bootstrap; Holm-Bonferroni corrected over runs and measures)",
    )
    parser.add_argument(
        "--permutations",
        type=lambda text: integer(text, 1, 1 << 24),
        default=10000,
        metavar="N",
        help="permutations (fisher) or resamples (bootstrap) (default 10000)",
    )
    parser.add_argument(
        "--seed",
        type=lambda text: integer(text, 0, 2**64 - 1),
        default=0,
        metavar="S",
        help="seed of the permutations or resamples (default 0)",
    )
    parser.add_argument(
        "--alpha", type=_alpha, default=0.05, metavar="A", help="significance level (default 0.05)"
    )
    parser.add_argument(
        "--threads",
        type=threads,
        default=None,
        metavar="N",
        help="native threads of the tests (default: as the work warrants)",
    )


def compare_runs(args: argparse.Namespace, qrels: str, runs: List[str], measures: List[str]) -> int:
    """``evaluate QRELS RUN1 RUN2 ...``: the table of means, or its JSON."""
    if args.per_query or args.trec:
        raise InputError("--per-query and --trec take one run; several runs print a table")
    for path in [qrels] + runs:
        check_regular(path)  # a FIFO could block for ever
    try:
        with Progress(f"testing {len(runs)} runs", unit="draws") as bar:
            result = comparison.compare(
                qrels,
                {shown(path): path for path in runs},
                measures,
                test=args.test,
                permutations=args.permutations,
                seed=args.seed,
                alpha=args.alpha,
                complete=args.complete,
                relevance_level=args.relevance_level,
                threads=args.threads,
                progress=bar.shown,
            )
    except OSError as exc:
        where = exc.filename if exc.filename is not None else qrels
        raise InputError(f"{where}: cannot read: {exc.strerror or exc}") from None
    except ValueError as exc:
        raise InputError(str(exc)) from None
    if args.json:
        emit_json(result.to_dict())
        return 0
    print(f"{len(runs)} runs against {qrels}")
    print(result)
    return 0


def _fuse(args: argparse.Namespace) -> int:
    weights = None
    if args.weights is not None:
        try:
            weights = [float(w) for w in args.weights.split(",")]
        except ValueError:
            raise InputError(f"--weights: not a list of numbers: {args.weights!r}") from None
    for path in args.runs:
        check_regular(path)
    try:
        fused = fusion.fuse(
            args.runs, method=args.method, norm=args.norm, weights=weights, k=args.k
        )
    except OSError as exc:
        where = exc.filename if exc.filename is not None else args.runs[0]
        raise InputError(f"{shown(where)}: cannot read: {exc.strerror or exc}") from None
    except ValueError as exc:
        raise InputError(str(exc)) from None
    fusion.write_run(fused, args.tag, sys.stdout)
    return 0


def _norm(text: str) -> Any:
    if text == "none":
        return None
    if text not in fusion.NORMS:
        raise argparse.ArgumentTypeError(
            f"must be one of {', '.join(fusion.NORMS)} or none, got {text!r}"
        )
    return text


def register(commands: Any, shared: Any) -> None:
    fuse = commands.add_parser(
        "fuse",
        help="fuse TREC runs into one TREC run",
        description=para(
            "Fuse TREC runs into one, as ranx's fusion methods do: each run's scores "
            "normalized per query (--norm), then every document's scores combined "
            "(--method). Writes a TREC run on standard output, each query's documents "
            "ranked by fused score (equal scores by document id, descending)."
        ),
    )
    fuse.add_argument("runs", metavar="RUN", nargs="+", help="TREC run files (plain or gzip)")
    fuse.add_argument(
        "--method", choices=fusion.METHODS, default="rrf", help="how to combine (default rrf)"
    )
    fuse.add_argument(
        "--norm",
        type=_norm,
        default="min-max",
        metavar="NORM",
        help=f"per-query normalization: {', '.join(fusion.NORMS)} or none (default min-max)",
    )
    fuse.add_argument(
        "--weights", default=None, metavar="W1,W2,...", help="one weight per run (wsum, wmnz)"
    )
    fuse.add_argument(
        "-k",
        type=lambda text: integer(text, 0, 2**31),
        default=60,
        help="rrf's k (default 60)",
    )
    fuse.add_argument("--tag", default="fused", help="run tag of the lines written (default fused)")
    fuse.set_defaults(handler=_fuse)
